#pragma once
// The first-run settings document: what a new "pallow.yaml" holds, and what
// stands in for a settings file that cannot be read.

#include <string>
#include <string_view>

#include "src/config/settings/ipallow.hpp"

namespace norvane::config {

// The built-in proxy auto-configuration script; "%mixed-port%" is replaced by
// the mixed port when the script is served.
inline constexpr std::string_view kDefaultPacScript =
    "function FindProxyForURL(url, host) {\n"
    "  return \"PROXY 127.0.0.1:%mixed-port%; SOCKS5 127.0.0.1:%mixed-port%; DIRECT;\";\n"
    "}\n";

// The first-run document with the given interface language.
IPallow pallow_settings_template_with_language(std::string language);

// The first-run document; its language is the system's locale mapped to a
// supported code, or "zh" when there is none.
IPallow pallow_settings_template();

}  // namespace norvane::config
