#pragma once
// SysproxyError: the failure of a Windows proxy operation, carried as an
// ordinary Failure whose layer code tells the variant, so that callers can
// find it again beneath added context.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "libs/runtime/failure.hpp"

namespace norvane::sysproxy {

enum class SysproxyErrorKind : std::uint8_t {
    ParseStr,
    Io,
    NetworkInterface,
    NotSupport,
    RequiresAdminPrivileges,
    ProxyWrite,
    SystemCall,
};

struct WriteProgress {
    std::uint8_t completed = 0;
    std::uint8_t total = 0;
};

// HRESULT_FROM_WIN32: a code of 0 or below stays unchanged.
std::int32_t hresult_from_win32(std::int32_t code);
// The system's message for the HRESULT, a blank and "(0xXXXXXXXX)"; the code
// alone when there is no message.
std::string hresult_text(std::int32_t hresult);

Failure parse_str_error(std::string text);
Failure io_error(std::error_code ec);
Failure network_interface_error();
Failure not_support_error();
// The same, over the reason the layer gave.
Failure not_support_error(Failure reason);
Failure requires_admin_error();
// "proxy write failed (1 of 3 writes completed)" over `source`.
Failure proxy_write_error(WriteProgress progress, Failure source);
// "Windows system call failed: <HRESULT text>" over the HRESULT error, from
// the last Windows error code of the failing call.
Failure system_call_error(std::uint32_t last_error);
// A failed call of a layer that named its own cause: that cause, as the
// SystemCall variant callers match on.
Failure system_call_error(std::uint32_t last_error, Failure cause);

// The variant of the failure's outermost layer when it is a SysproxyError.
std::optional<SysproxyErrorKind> sysproxy_error_kind(const Failure& failure);
// True when any layer of the chain is a SystemCall error.
bool chain_has_system_call(const Failure& failure);
// The progress of the outermost ProxyWrite layer, if any.
std::optional<WriteProgress> proxy_write_progress(const Failure& failure);
// "Io(...)", "SystemCall(...)", "ProxyWrite { progress: WriteProgress { completed: 1, total: 3 }, source: ...
// }", "NotSupport", ...; other failures as their rendered text.
std::string debug_text(const Failure& failure);

}  // namespace norvane::sysproxy
