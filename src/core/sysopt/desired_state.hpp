#pragma once
// What the Windows proxy settings should be, worked out from the settings:
// a fixed proxy at the core's mixed port, the PAC script of the embedded
// server, or direct access, and what the guard is to enforce.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/sysproxy/guard.hpp"
#include "libs/sysproxy/settings.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::sysopt {

// The built-in exception list in the Windows form.
inline constexpr std::string_view kDefaultBypass =
    "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;*.local;<local>";

// An empty user list gives the built-in list; with use_default_bypass the
// built-in list comes first, then ";" and the user's list.
std::string default_windows_bypass(bool use_default_bypass, std::string_view user_list);

struct DesiredState {
    sysproxy::Sysproxy sysproxy;
    sysproxy::Autoproxy autoproxy;
    sysproxy::GuardType guard_type;
};

// `first` gives the mode, the guard flag and the host; `second` the
// exception list (the settings are read once before and once after the
// mixed port is awaited). The PAC address names 127.0.0.1, where the
// embedded server listens. Turning the proxy on fails on a proxy host that
// is not a host name or IP literal, and PAC mode on embedded port 0.
Result<DesiredState> desired_state(const config::IPallow& first, const config::IPallow& second,
                                   std::uint16_t mixed_port, std::uint16_t server_port);

}  // namespace norvane::sysopt
