#pragma once
// The Windows per-user proxy settings as values, and their reads from the
// Internet Settings key.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::sysproxy {

// A fixed proxy server. Compared field by field, texts byte for byte.
struct Sysproxy {
    std::string host;
    std::string bypass;  // the exception list as stored, ';'-separated
    std::uint16_t port = 0;
    bool enable = false;
    friend bool operator==(const Sysproxy&, const Sysproxy&) = default;
};

// A proxy auto-configuration address.
struct Autoproxy {
    std::string url;
    bool enable = false;
    friend bool operator==(const Autoproxy&, const Autoproxy&) = default;
};

// Sysproxy { host: "127.0.0.1", bypass: "", port: 7897, enable: true }
std::string debug_text(const Sysproxy& proxy);
std::string debug_text(const Autoproxy& proxy);
// {"enable","server","bypass"} and {"enable","url"}, for the front-end.
std::string sysproxy_json(const Sysproxy& proxy);
std::string autoproxy_json(const Autoproxy& proxy);

inline constexpr std::string_view kInternetSettingsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Only a failure to open the key is reported (an Io error); single values
// that are missing or unreadable fall back to their defaults.
Result<Sysproxy> read_system_proxy();
Result<Autoproxy> read_auto_proxy();

// True when the settings read back as `actual` are the ones `expected` wrote:
// equal records, the exception lists compared in the form the installed
// layer keeps them.
bool same_stored_proxy(const Sysproxy& expected, const Sysproxy& actual);

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};
// "host:port", "[v6]:port", or a bare host (port 80); never fails.
HostPort parse_proxy_server(std::string_view text);

// The server part of a "ProxyServer" value: the whole text, or the http=
// entry of a per-protocol list.
std::string proxy_server_part(std::string_view value);

}  // namespace norvane::sysproxy
