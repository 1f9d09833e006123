#pragma once
// Notices the service code leaves for the front-end, each taken at most
// once: why the core went on as a sidecar, and that the service asked for a
// repair. The service code writes them; the front-end takes them through
// take_service_fallback_notice and take_service_repair_notice.

#include <optional>
#include <string>
#include <string_view>

namespace norvane::ipc {

// The service code's side.
void store_service_fallback_reason(std::string reason);
void clear_service_fallback_reason();
void set_service_repair_pending(bool pending);

// Why the core runs as a sidecar, as the front-end is told.
struct ServiceFallbackNotice {
    enum class Kind { Unavailable, CoreRejected, NotAutoStarted };
    Kind kind = Kind::Unavailable;
    // CoreRejected only: the whole stored text.
    std::string reason;

    friend bool operator==(const ServiceFallbackNotice&, const ServiceFallbackNotice&) = default;
};

inline constexpr std::string_view kCoreRejectedPrefix = "approved core was rejected: ";
inline constexpr std::string_view kNotAutoStartedSentence =
    "the Windows service is stopped and no longer starts with Windows";

// "approved core was rejected: ..." is CoreRejected; a text holding the
// not-auto-started sentence is NotAutoStarted; anything else Unavailable.
ServiceFallbackNotice classify_service_fallback_reason(std::string text);

// Takes the stored reason, leaving none; nothing when none was stored.
std::optional<ServiceFallbackNotice> take_service_fallback_notice();
// Takes the repair flag, leaving it false; of two callers at most one sees true.
bool take_service_repair_notice();

// {"kind":"unavailable"}, {"kind":"coreRejected","reason":...}, {"kind":"notAutoStarted"}
void write_json(std::string& out, const ServiceFallbackNotice& notice);

}  // namespace norvane::ipc
