#pragma once
// The Windows calls the system-proxy package makes: the Internet Settings
// key, WinINet's per-connection options and notifications, the phonebook
// enumeration and the heap around it. The program installs one layer at
// start; without one every operation fails as unsupported.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::sysproxy {

// Registry value types the reads accept.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegMultiSz = 7;

// A value as the registry returns it: texts as UTF-8 (multi-texts with NUL
// separators, trailing NULs kept), numbers as their raw bytes.
struct RegistryValue {
    std::uint32_t type = 0;
    std::string data;
};

class SettingsKey {
public:
    virtual ~SettingsKey() = default;
    // Nothing when the value is missing or cannot be read.
    virtual std::optional<RegistryValue> query(std::string_view name) = 0;
};

// WinINet option numbers and proxy flags.
inline constexpr std::uint32_t kPerConnFlags = 1;
inline constexpr std::uint32_t kPerConnProxyServer = 2;
inline constexpr std::uint32_t kPerConnProxyBypass = 3;
inline constexpr std::uint32_t kPerConnAutoconfigUrl = 4;
inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;
inline constexpr std::uint32_t kProxyTypeAutoProxyUrl = 4;
inline constexpr std::uint32_t kProxyTypeAutoDetect = 8;
inline constexpr std::uint32_t kOptionPerConnectionOption = 75;
inline constexpr std::uint32_t kOptionProxySettingsChanged = 95;
inline constexpr std::uint32_t kOptionRefresh = 37;
// RasEnumEntries' answer when the buffer is too small.
inline constexpr std::uint32_t kErrorBufferTooSmall = 603;
// Size of one phonebook entry record on 64-bit Windows.
inline constexpr std::uint32_t kRasEntryNameSize = 1048;

// One per-connection option: the flags as a number, the others as text.
struct PerConnOption {
    std::uint32_t option = 0;
    std::uint32_t number = 0;
    std::string text;
};

// An option list; no connection name means the default (LAN) connection.
struct PerConnOptionList {
    std::optional<std::string> connection;
    std::vector<PerConnOption> options;
};

struct RasEnumAnswer {
    std::uint32_t code = 0;
    std::uint32_t bytes = 0;    // the byte count the call reports
    std::uint32_t entries = 0;  // the entry count the call reports
    std::vector<std::string> names;
};

// The answer of a call: 0 or the Windows error code; a layer that knows why
// a call failed gives its own cause too, which then names the failure.
struct CallAnswer {
    std::uint32_t code = 0;
    std::optional<Failure> cause;
    CallAnswer(std::uint32_t c = 0) : code(c) {}  // NOLINT: a bare code is an answer
    CallAnswer(std::uint32_t c, Failure why) : code(c), cause(std::move(why)) {}
};

class WindowsCalls {
public:
    virtual ~WindowsCalls() = default;
    // Why this layer cannot reach any proxy settings on this machine, asked
    // before every operation; nothing while it can.
    virtual std::optional<Failure> unsupported_reason() { return std::nullopt; }
    // Opens the current user's Internet Settings key for queries; the failure
    // carries the operating-system error.
    virtual Result<std::unique_ptr<SettingsKey>> open_internet_settings_key() = 0;
    // InternetSetOption without a handle: 0, or the thread's last error code.
    // `list` is null for the two notifications.
    virtual CallAnswer internet_set_option(std::uint32_t option, const PerConnOptionList* list) = 0;
    // The exception list as this layer keeps it and reads it back; a layer
    // that stores entries in a form of its own changes them the same way.
    virtual std::string stored_bypass(std::string_view bypass) { return std::string(bypass); }
    // RasEnumEntries on the default phonebooks; `buffer_bytes` 0 is the sizing call.
    virtual RasEnumAnswer ras_enum_entries(std::uint32_t buffer_bytes) = 0;
    // 0, or the last error code.
    virtual std::uint32_t get_process_heap() = 0;
    virtual bool heap_alloc(std::uint32_t bytes) = 0;
    virtual std::uint32_t heap_free() = 0;
};

void install_windows_calls(std::shared_ptr<WindowsCalls> calls);
// The installed layer, or nothing.
std::shared_ptr<WindowsCalls> windows_calls();

}  // namespace norvane::sysproxy
