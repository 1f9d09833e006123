#pragma once
// The shell commands that point the proxy environment variables at the
// core's mixed port, in the form the user's shell takes ("bash", "cmd",
// "powershell", "nushell", "fish").

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::feat {

// The text for `env_type` (absent: "powershell"); any other name fails with
// "Invalid environment variable format: <name>". `host` must already be a
// host name or IP literal; an IPv6 host goes in brackets.
Result<std::string> proxy_env_text(std::optional<std::string_view> env_type, std::string_view host,
                                   std::uint16_t port);

// The host of the text: the reverse-IP variable "QUORVEL_REV_IP" when set,
// else the setting `proxy_host`, else "127.0.0.1"; refused unless it is a
// host name or IP literal, so nothing else can reach the shell command.
Result<std::string> proxy_env_host(const std::optional<std::string>& proxy_host);

// Puts the text on the clipboard through the installed writer.
using ClipboardWriter = std::function<runtime::Task<Status>(std::string text)>;
void set_clipboard_writer(ClipboardWriter writer);
runtime::Task<Status> copy_proxy_env_to_clipboard();

}  // namespace norvane::feat
