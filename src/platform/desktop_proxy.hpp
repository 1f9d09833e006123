#pragma once
// The Linux layer of the Windows proxy calls that the program installs: the
// desktop's own proxy settings. GNOME's "org.gnome.system.proxy" settings
// (through GSettings, so every desktop program that honours them follows)
// carry the mode, the servers of each scheme, the bypass list and the PAC
// address; the Internet Settings reads come back from the same keys, so a
// change made by another program shows. On a KDE Plasma desktop the same
// values also go to the "[Proxy Settings]" group of kioslaverc, and KDE is
// told to reread it. There are no dial-up or VPN entries here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/sysproxy/windows_calls.hpp"

namespace norvane::platform::desktop_proxy {

inline constexpr std::string_view kProxySchema = "org.gnome.system.proxy";

std::shared_ptr<sysproxy::WindowsCalls> make_desktop_calls();

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Servers {
    Endpoint http;
    Endpoint https;
    Endpoint socks;
    friend bool operator==(const Servers&, const Servers&) = default;
};

// The desktop's proxy settings as one record; `mode` is "none", "manual" or "auto".
struct DesktopProxy {
    std::string mode = "none";
    Servers servers;
    std::vector<std::string> ignore_hosts;
    std::string autoconfig_url;
    friend bool operator==(const DesktopProxy&, const DesktopProxy&) = default;
};

// "host:port" sets every scheme; "http=h:p;https=h:p;socks=h:p" sets the
// schemes it names and clears the others.
Servers servers_from_text(std::string_view text);
// The reverse: "host:port" when all schemes agree, else the per-scheme form
// of the schemes that have a host.
std::string text_from_servers(const Servers& servers);

// The loopback names "<local>" stands for.
inline constexpr std::string_view kLocalNames[] = {"localhost", "127.0.0.0/8", "::1"};
// One Windows bypass entry in the form GNOME's ignore-hosts and KDE's
// NoProxyFor match: "a.b.*" as the range "a.b.0.0/16" (and "a.*", "a.b.c.*"
// alike), "*.example.com" and entries without a wildcard as they are;
// nothing for an entry the desktop has no form of.
std::optional<std::string> desktop_bypass_entry(std::string_view entry);
// A ';'-separated bypass list as entries in the desktop's form, "<local>" as
// the loopback names, duplicates and empty entries dropped; an entry with
// no desktop form is logged once and left out.
std::vector<std::string> ignore_hosts_from_bypass(std::string_view bypass);
std::string bypass_from_ignore_hosts(const std::vector<std::string>& hosts);

// How long a proxy read or write waits for the desktop's settings (GSettings,
// dconf, the session bus) before it fails; 5 seconds unless changed.
void set_answer_limit(std::chrono::milliseconds limit);

// True when $XDG_CURRENT_DESKTOP names KDE.
bool on_kde_desktop();
// $XDG_CONFIG_HOME/kioslaverc (or ~/.config/kioslaverc).
Result<std::filesystem::path> kioslaverc_path();
// `existing` with its "[Proxy Settings]" group holding `proxy`; other groups
// and other keys of the group are kept. Fails on values that would break a line.
Result<std::string> kioslaverc_with_proxy(std::string_view existing, const DesktopProxy& proxy);
// The proxy settings of the group; nothing when the file has none.
std::optional<DesktopProxy> proxy_from_kioslaverc(std::string_view text);

}  // namespace norvane::platform::desktop_proxy
