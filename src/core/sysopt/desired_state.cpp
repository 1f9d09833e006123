/*
 * Turns two readings of the settings and two port numbers into the proxy records to write and the
 * guard's target. It only computes values and writes no setting itself.
 */
#include "src/core/sysopt/desired_state.hpp"

#include <fmt/format.h>

#include "libs/sysproxy/host.hpp"

namespace norvane::sysopt {

std::string default_windows_bypass(bool use_default_bypass, std::string_view user_list) {
    // An empty list is tested before the flag, so it gives the built-in list even with the flag
    // false. With "*.lan" the flag decides between the built-in list plus ";*.lan" and "*.lan"
    // alone.
    if (user_list.empty()) return std::string(kDefaultBypass);
    if (use_default_bypass) return fmt::format("{};{}", kDefaultBypass, user_list);
    return std::string(user_list);
}

Result<DesiredState> desired_state(const config::IPallow& first, const config::IPallow& second,
                                   std::uint16_t mixed_port, std::uint16_t server_port) {
    bool enable = first.enable_system_proxy.value_or(false);
    bool pac = first.proxy_auto_config.value_or(false);
    bool guard = first.enable_proxy_guard.value_or(false);
    std::string host_text = first.proxy_host.value_or("127.0.0.1");
    auto host = sysproxy::validate_proxy_host(host_text);
    // Turning the proxy off never writes the host, so a bad one must not stop it.
    if (!host && enable) return fail(std::move(host.error()));
    // Reached with a bad host only when the proxy is off; the raw text is kept so that the record
    // still has a host.
    if (!host) host = host_text;
    if (enable && pac && server_port == 0) return fail("embedded server port 0 cannot serve the PAC script");

    DesiredState out;
    out.sysproxy.host = *host;
    out.sysproxy.port = mixed_port;
    out.sysproxy.bypass = default_windows_bypass(second.use_default_bypass.value_or(false),
                                                 second.system_proxy_bypass.value_or(""));
    // At most one record is enabled: with enable and pac both true this is false and the PAC flag
    // true.
    out.sysproxy.enable = enable && !pac;
    out.autoproxy.url = fmt::format("http://127.0.0.1:{}/commands/pac", server_port);
    out.autoproxy.enable = enable && pac;
    out.guard_type = sysproxy::GuardNone{};
    if (enable && guard) {
        // The guard gets a copy of the enabled record, so both records must be complete by now.
        if (pac) {
            out.guard_type = out.autoproxy;
        } else {
            out.guard_type = out.sysproxy;
        }
    }
    return out;
}

}  // namespace norvane::sysopt
