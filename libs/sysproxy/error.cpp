/*
 * Builds the failures of the proxy layer and reads their variant back. The builders store the kind
 * in an error code of a private category through marked(), and the readers recognise a layer by
 * comparing that category, walking the causes from the outermost layer inwards. Windows error
 * codes are first turned into HRESULTs, which sit under a second category on the inner failure of
 * a SystemCall. OS errors keep their own code and count as Io by the absence of a cause.
 * debug_text builds on these readers and recurses through ProxyWrite.
 */
#include "libs/sysproxy/error.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace norvane::sysproxy {

namespace {

// Marks the layer of a SysproxyError; the value is the variant, and for
// ProxyWrite also the progress (completed << 16 | total << 8).
class ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "sysproxy"; }
    std::string message(int value) const override { return fmt::format("sysproxy error {}", value); }
};

// The HRESULT of a SystemCall's inner error.
class HresultCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "hresult"; }
    std::string message(int value) const override { return hresult_text(value); }
};

// Error categories compare by address, so marking and testing must both use this one object. Being
// local to the function, it is built on first use and does not depend on the order of static
// initialisation.
const ErrorCategory& error_category() {
    static const ErrorCategory category;
    return category;
}

const HresultCategory& hresult_category() {
    static const HresultCategory category;
    return category;
}

// The kind takes the low 8 bits and `extra` is OR-ed in above them. `extra` must leave those 8
// bits clear, or it would change the kind.
Failure marked(Failure f, SysproxyErrorKind kind, int extra = 0) {
    f.with_code(std::error_code(static_cast<int>(kind) | extra, error_category()));
    return f;
}

// Messages of the Windows error codes the layers of this program report.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 11> kMessages{{
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {14, "Not enough memory resources are available to complete this operation."},
    {29, "The system cannot write to the specified device."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {1450, "Insufficient system resources exist to complete the requested service."},
    {12009, "The requested option is invalid."},
    {12018, "The type of handle supplied is incorrect for this operation."},
}};

}  // namespace

std::int32_t hresult_from_win32(std::int32_t code) {
    // Zero is success and a negative value is already an HRESULT, so neither is wrapped. For a
    // positive code the low 16 bits go under 0x80070000: 5 becomes 0x80070005.
    if (code <= 0) return code;
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}

// A text is looked up only when the upper half is 0x8007, that is, when the HRESULT wraps a Win32
// code. 0x80070005 gives "Access is denied. (0x80070005)", while 0x80004005 gives just its number.
std::string hresult_text(std::int32_t hresult) {
    // The cast to unsigned matters: a failing HRESULT is negative and would otherwise print with a
    // minus sign.
    std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hresult));
    auto u = static_cast<std::uint32_t>(hresult);
    if ((u & 0xFFFF0000u) == 0x80070000u) {
        for (const auto& [win32, text] : kMessages)
            if (win32 == (u & 0xFFFFu)) return fmt::format("{} ({})", text, code);
    }
    return code;
}

Failure parse_str_error(std::string text) {
    return marked(Failure(fmt::format("failed to parse string `{}`", text)), SysproxyErrorKind::ParseStr);
}

Failure io_error(std::error_code ec) {
    // The OS error is the failure itself; its own code stays with it.
    return Failure::from_error_code(ec);
}

Failure network_interface_error() {
    return marked(Failure("failed to get default network interface"), SysproxyErrorKind::NetworkInterface);
}

Failure not_support_error() {
    return marked(Failure("failed to set proxy for this environment"), SysproxyErrorKind::NotSupport);
}

// The kind marks the new outer layer; the reason stays below it as the cause, with its own text.
Failure not_support_error(Failure reason) {
    return marked(Failure("failed to set proxy for this environment", std::move(reason)),
                  SysproxyErrorKind::NotSupport);
}

Failure requires_admin_error() {
    return marked(Failure("admin privileges required to modify system proxy"),
                  SysproxyErrorKind::RequiresAdminPrivileges);
}

Failure proxy_write_error(WriteProgress progress, Failure source) {
    Failure f(
        fmt::format("proxy write failed ({} of {} writes completed)", progress.completed, progress.total),
        std::move(source));
    // The two counts are promoted to int before the shift, so no bits are lost. One of 3 writes
    // gives 0x010000 | 0x0300 | 5 = 0x010305, with 5 being the position of ProxyWrite in the enum.
    return marked(std::move(f), SysproxyErrorKind::ProxyWrite,
                  (progress.completed << 16) | (progress.total << 8));
}

// Makes two layers: the inner one holds the HRESULT as its code, the outer one the SystemCall
// kind. For 5 the outer text is "Windows system call failed: Access is denied. (0x80070005)" and
// the inner text is the same without the prefix.
Failure system_call_error(std::uint32_t last_error) {
    std::int32_t hr = hresult_from_win32(static_cast<std::int32_t>(last_error));
    Failure inner(hresult_text(hr));
    inner.with_code(std::error_code(hr, hresult_category()));
    return marked(Failure(fmt::format("Windows system call failed: {}", hresult_text(hr)), std::move(inner)),
                  SysproxyErrorKind::SystemCall);
}

// No layer is added: the kind is set on the given failure itself, and the numeric code is not
// used.
Failure system_call_error(std::uint32_t, Failure cause) {
    // The layer's own text says more than the code's Windows message.
    return marked(std::move(cause), SysproxyErrorKind::SystemCall);
}

std::optional<SysproxyErrorKind> sysproxy_error_kind(const Failure& failure) {
    std::error_code code = failure.code();
    if (!code) return std::nullopt;
    // The mask drops the write progress stored above the kind: 0x010305 & 0xFF is 5, ProxyWrite.
    if (code.category() == error_category()) return static_cast<SysproxyErrorKind>(code.value() & 0xFF);
    // An OS error as the failure itself is an Io error.
    if (failure.cause() == nullptr && code.category() != hresult_category()) return SysproxyErrorKind::Io;
    return std::nullopt;
}

bool chain_has_system_call(const Failure& failure) {
    for (const Failure* layer = &failure; layer; layer = layer->cause()) {
        std::error_code code = layer->code();
        // An empty code here means that no deeper layer has one either, so the walk can end.
        if (!code) return false;
        // The HRESULT category is set only on the inner failure of a SystemCall, so meeting it is
        // proof enough.
        if (code.category() == hresult_category()) return true;
        if (code.category() == error_category() &&
            static_cast<SysproxyErrorKind>(code.value() & 0xFF) == SysproxyErrorKind::SystemCall)
            return true;
    }
    return false;
}

std::optional<WriteProgress> proxy_write_progress(const Failure& failure) {
    for (const Failure* layer = &failure; layer; layer = layer->cause()) {
        std::error_code code = layer->code();
        if (!code) return std::nullopt;
        if (code.category() == error_category() &&
            static_cast<SysproxyErrorKind>(code.value() & 0xFF) == SysproxyErrorKind::ProxyWrite) {
            // Undoes the packing of proxy_write_error: 0x010305 gives completed 1 and total 3.
            return WriteProgress{static_cast<std::uint8_t>((code.value() >> 16) & 0xFF),
                                 static_cast<std::uint8_t>((code.value() >> 8) & 0xFF)};
        }
    }
    return std::nullopt;
}

std::string debug_text(const Failure& failure) {
    auto kind = sysproxy_error_kind(failure);
    if (!kind) return failure.render();
    switch (*kind) {
        case SysproxyErrorKind::ParseStr:
            return fmt::format("ParseStr({})", failure.message());
        case SysproxyErrorKind::Io:
            return fmt::format("Io({})", failure.message());
        case SysproxyErrorKind::NetworkInterface:
            return "NetworkInterface";
        case SysproxyErrorKind::NotSupport:
            return "NotSupport";
        case SysproxyErrorKind::RequiresAdminPrivileges:
            return "RequiresAdminPrivileges";
        case SysproxyErrorKind::ProxyWrite: {
            auto progress = proxy_write_progress(failure).value_or(WriteProgress{});
            // Doubled braces are how fmt writes a literal brace. The source is rendered by this
            // same function, so a SystemCall beneath a ProxyWrite shows as "source:
            // SystemCall(...)".
            return fmt::format(
                "ProxyWrite {{ progress: WriteProgress {{ completed: {}, total: {} }}, source: {} }}",
                progress.completed, progress.total,
                failure.cause() ? debug_text(*failure.cause()) : std::string());
        }
        case SysproxyErrorKind::SystemCall:
            // The outer text of a two-layer SystemCall only adds a prefix, so the cause's message
            // is shown. A failure marked directly may have no cause, and then its own message is
            // used.
            return fmt::format("SystemCall({})",
                               failure.cause() ? failure.cause()->message() : failure.message());
    }
    return failure.render();
}

}  // namespace norvane::sysproxy
