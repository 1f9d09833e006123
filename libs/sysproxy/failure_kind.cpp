/*
 * Gives each system-proxy failure kind its name, its stable code and its texts, and carries the
 * kind inside a Failure as an error code of a category of its own. make_failure writes that code,
 * and find_system_proxy_failure_kind walks the chain and turns it back into the kind. Table, enum
 * and code values hang together: a kind's position is its row, and its code value is that position
 * plus one.
 */
#include "libs/sysproxy/failure_kind.hpp"

#include <fmt/format.h>

#include <array>

namespace norvane::sysproxy {

namespace {

struct KindInfo {
    std::string_view name;
    std::string_view code;
};

// Rows are found by the kind's numeric value, so they must stay in the order of the enum. A new
// kind needs its row at the same position and a larger array size.
constexpr std::array<KindInfo, 6> kKinds = {{
    {"PrivilegeRequired", "SYSPROXY_PRIVILEGE_REQUIRED"},
    {"DirectFallback", "SYSPROXY_DIRECT_FALLBACK"},
    {"SidecarWhileServiceReady", "SYSPROXY_SIDECAR_WHILE_SERVICE_READY"},
    {"GuardStopped", "SYSPROXY_GUARD_STOPPED"},
    {"CoreNotReady", "SYSPROXY_CORE_NOT_READY"},
    {"SystemCallFailed", "SYSPROXY_SYSTEM_CALL_FAILED"},
}};

const KindInfo& info(SystemProxyFailureKind kind) {
    // at() throws std::out_of_range for a value beyond the table instead of reading past its end.
    return kKinds.at(static_cast<std::size_t>(kind));
}

// Error code values are the kind's position plus one: 0 means "no error".
int to_code_value(SystemProxyFailureKind kind) {
    return static_cast<int>(kind) + 1;
}

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "system proxy"; }
    std::string message(int value) const override {
        // Values run from 1 to 6 here; 0 and anything else outside the table get a general text,
        // since this function takes any int.
        if (value < 1 || value > static_cast<int>(kKinds.size())) return "unknown system proxy failure";
        return std::string(kKinds[static_cast<std::size_t>(value - 1)].code);
    }
};

}  // namespace

const std::error_category& system_proxy_failure_category() {
    // Categories compare by address, so this single object has to serve both for marking a layer
    // and for finding it.
    static const Category category;
    return category;
}

std::string_view system_proxy_failure_code(SystemProxyFailureKind kind) {
    return info(kind).code;
}

std::string_view system_proxy_failure_kind_name(SystemProxyFailureKind kind) {
    return info(kind).name;
}

std::string display_text(const SystemProxyFailure& failure) {
    switch (failure.kind) {
        case SystemProxyFailureKind::PrivilegeRequired:
            return "system proxy write requires elevated privileges";
        case SystemProxyFailureKind::DirectFallback:
            return fmt::format("system proxy failed and fell back to direct: {}", failure.detail);
        case SystemProxyFailureKind::SidecarWhileServiceReady:
            return "system proxy write was refused locally while the service was ready";
        case SystemProxyFailureKind::GuardStopped:
            return fmt::format("system proxy guard stopped after repeated failures: {}", failure.detail);
        case SystemProxyFailureKind::CoreNotReady:
            return "the core is not ready, so the system proxy was not enabled";
        case SystemProxyFailureKind::SystemCallFailed:
            return "a Windows system call failed while writing the system proxy";
    }
    return std::string(info(failure.kind).name);
}

std::string debug_text(const SystemProxyFailure& failure) {
    std::string_view name = info(failure.kind).name;
    // These two kinds are the ones with a payload; for the others the name alone is the whole
    // text.
    if (failure.kind == SystemProxyFailureKind::DirectFallback ||
        failure.kind == SystemProxyFailureKind::GuardStopped) {
        std::string quoted;
        for (char c : failure.detail) {
            // Quotes and backslashes are escaped so that the end of the detail stays clear: pac
            // "down" is written as pac \"down\".
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        return fmt::format("{} {{ detail: \"{}\" }}", name, quoted);
    }
    return std::string(name);
}

Failure make_failure(const SystemProxyFailure& failure) {
    Failure f(display_text(failure));
    f.with_code(std::error_code(to_code_value(failure.kind), system_proxy_failure_category()));
    return f;
}

// The code goes on the new outer layer, so this kind is met before one that the cause may carry:
// GuardStopped over CoreNotReady is found as GuardStopped.
Failure make_failure(const SystemProxyFailure& failure, Failure cause) {
    Failure f(display_text(failure), std::move(cause));
    f.with_code(std::error_code(to_code_value(failure.kind), system_proxy_failure_category()));
    return f;
}

std::optional<SystemProxyFailureKind> find_system_proxy_failure_kind(const Failure& failure) {
    // code() of a layer is the code of the nearest layer at or below it that
    // has one, so the outermost marked layer is met first.
    for (const Failure* layer = &failure; layer; layer = layer->cause()) {
        std::error_code code = layer->code();
        if (!code) return std::nullopt;
        // A code of another category, such as an OS error, does not end the walk, because a marked
        // layer may lie beneath it.
        if (code.category() == system_proxy_failure_category()) {
            int value = code.value();
            // The range is checked before the plus one is undone: value 5 becomes position 4,
            // CoreNotReady, while a value outside the table is passed over.
            if (value >= 1 && value <= static_cast<int>(kKinds.size()))
                return static_cast<SystemProxyFailureKind>(value - 1);
        }
    }
    return std::nullopt;
}

}  // namespace norvane::sysproxy
