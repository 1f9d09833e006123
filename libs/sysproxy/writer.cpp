/*
 * Writes proxy settings to the default connection and to the named RAS entries through the
 * installed Windows layer. The public setters pick a kind of write, and write builds one option
 * list for it, applies that list connection by connection and then sends the two notifications.
 * The first failing call ends the operation, and nothing here undoes the writes made before it.
 * list_ras_entry_names supplies the further connections and can also be called alone.
 */
#include "libs/sysproxy/writer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/sysproxy/error.hpp"
#include "libs/sysproxy/host.hpp"
#include "libs/sysproxy/package_log.hpp"
#include "libs/sysproxy/windows_calls.hpp"

namespace norvane::sysproxy {

namespace {

// Global needs the proxy record and Auto the address; Unset uses neither.
enum class WriteKind { Global, Auto, Unset };

// The proxy pointer is read for Global alone and must not be null there. The connection stays
// unset, so the list first addresses the default connection.
PerConnOptionList option_list(WriteKind kind, const Sysproxy* proxy, std::string_view url) {
    PerConnOptionList list;
    switch (kind) {
        case WriteKind::Global:
            list.options.push_back({kPerConnFlags, kProxyTypeDirect | kProxyTypeProxy, {}});
            // An IPv6 host goes in brackets, so the text reads back as the
            // same host and port.
            list.options.push_back({kPerConnProxyServer, 0, host_port_text(proxy->host, proxy->port)});
            list.options.push_back({kPerConnProxyBypass, 0, proxy->bypass});
            break;
        case WriteKind::Auto:
            list.options.push_back(
                {kPerConnFlags, kProxyTypeDirect | kProxyTypeAutoProxyUrl | kProxyTypeAutoDetect, {}});
            list.options.push_back({kPerConnAutoconfigUrl, 0, std::string(url)});
            break;
        case WriteKind::Unset:
            // Just the flags are listed: the server, exception list and address texts are not part
            // of this write.
            list.options.push_back({kPerConnFlags, kProxyTypeDirect, {}});
            break;
    }
    return list;
}

// Each text must hold exactly one placeholder, for the entry name: it is used through
// fmt::runtime, which skips the compile-time check of the format.
std::string_view entry_log_format(WriteKind kind) {
    switch (kind) {
        case WriteKind::Global:
            return "set RAS[{}] global proxy success";
        case WriteKind::Auto:
            return "set RAS[{}] auto proxy success";
        case WriteKind::Unset:
            break;
    }
    return "unset RAS[{}] proxy success";
}

// A cause supplied by the layer is passed along with the code; otherwise the code alone describes
// the failure.
Failure call_failure(CallAnswer answer) {
    if (answer.cause) return system_call_error(answer.code, std::move(*answer.cause));
    return system_call_error(answer.code);
}

// With two RAS entries a full run makes five option calls: the default connection, both entries,
// then the two notifications. If the second entry fails, the default connection and the first
// entry already hold the new settings and no notification is sent.
Status write(WriteKind kind, const Sysproxy* proxy, std::string_view url) {
    auto calls = windows_calls();
    if (!calls) return fail(not_support_error());
    if (auto reason = calls->unsupported_reason()) return fail(not_support_error(std::move(*reason)));
    PerConnOptionList list = option_list(kind, proxy, url);
    if (auto answer = calls->internet_set_option(kOptionPerConnectionOption, &list); answer.code != 0)
        return fail(call_failure(std::move(answer)));
    auto entries = list_ras_entry_names();
    if (!entries) return fail(entries.error());
    for (const std::string& name : *entries) {
        // The same list is reused and just its connection name changes, so the entries get the
        // options the default connection got.
        list.connection = name;
        if (auto answer = calls->internet_set_option(kOptionPerConnectionOption, &list); answer.code != 0)
            return fail(call_failure(std::move(answer)));
        NV_SYSPROXY_LOG(Debug, kWindowsTarget, fmt::runtime(entry_log_format(kind)), name);
    }
    // The notifications come after the last write, so a program that rereads its settings on them
    // finds the connections already updated.
    if (auto answer = calls->internet_set_option(kOptionProxySettingsChanged, nullptr); answer.code != 0)
        return fail(call_failure(std::move(answer)));
    if (auto answer = calls->internet_set_option(kOptionRefresh, nullptr); answer.code != 0)
        return fail(call_failure(std::move(answer)));
    return {};
}

std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("\"{}\"", names[i]);
    }
    return out + "]";
}

}  // namespace

Status set_system_proxy(const Sysproxy& proxy) {
    // A disabled record clears the proxy; its host, port and exception list are then not written.
    if (!proxy.enable) return unset_system_proxy();
    return write(WriteKind::Global, &proxy, {});
}

Status set_auto_proxy(std::string_view url) {
    return write(WriteKind::Auto, nullptr, url);
}

Status unset_system_proxy() {
    return write(WriteKind::Unset, nullptr, {});
}

Status apply_autoproxy(const Autoproxy& proxy) {
    // A disabled record's address is ignored, and the same reset as for a fixed proxy runs.
    if (proxy.enable) return set_auto_proxy(proxy.url);
    return unset_system_proxy();
}

// Enumerates in two calls, the first with no buffer to learn the size and the second with that
// many bytes. Failed enumeration or allocation gives an empty list rather than a failure, so write
// still goes on to the notifications; a missing layer and failing heap calls are reported.
Result<std::vector<std::string>> list_ras_entry_names() {
    auto calls = windows_calls();
    if (!calls) return fail(not_support_error());
    if (auto reason = calls->unsupported_reason()) return fail(not_support_error(std::move(*reason)));
    NV_SYSPROXY_LOG(Debug, kWindowsTarget, "start get RAS connections...");
    RasEnumAnswer sizing = calls->ras_enum_entries(0);
    NV_SYSPROXY_LOG(Debug, kWindowsTarget, "get allocate buffer size result code: {}", sizing.code);
    // Too small a buffer is the expected answer when there are entries to fetch; another code
    // means there is nothing to size, and the reported entry count just decides which line is
    // logged.
    if (sizing.code != kErrorBufferTooSmall) {
        if (sizing.entries != 0) {
            NV_SYSPROXY_LOG(Error, kWindowsTarget, "The operation failed to acquire the buffer size");
        } else {
            NV_SYSPROXY_LOG(Debug, kWindowsTarget, "There were no RAS entry names found");
        }
        return std::vector<std::string>{};
    }
    if (auto code = calls->get_process_heap(); code != 0) return fail(system_call_error(code));
    if (!calls->heap_alloc(sizing.bytes)) {
        NV_SYSPROXY_LOG(Error, kWindowsTarget, "HeapAlloc failed!");
        return std::vector<std::string>{};
    }
    RasEnumAnswer filled = calls->ras_enum_entries(sizing.bytes);
    NV_SYSPROXY_LOG(Debug, kWindowsTarget, "get RAS entries result code: {}", filled.code);
    std::vector<std::string> names;
    // Names are taken only from a successful call that reports entries, so after an error the list
    // stays empty.
    if (filled.code == 0 && filled.entries != 0) {
        names = std::move(filled.names);
        NV_SYSPROXY_LOG(Debug, kWindowsTarget, "找到 {} 个拨号连接/VPN, {}", names.size(), debug_list(names));
    }
    // Reached whether or not the second call succeeded, so the buffer is released in both cases.
    // If the release fails, that failure is returned and the collected names are dropped.
    if (auto code = calls->heap_free(); code != 0) return fail(system_call_error(code));
    return names;
}

}  // namespace norvane::sysproxy
