#pragma once
// The page side of the command bridge, and the texts the native side uses to
// reach it. A backend injects bridge_script() into every page of its windows
// before the page's own scripts run.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/shell/command.hpp"

namespace norvane::shell {

// Name of the page's message handler for calls
// (window.webkit.messageHandlers.norvane in the desktop web view).
inline constexpr std::string_view kBridgeHandlerName = "norvane";
// Name of the handler that receives the page's console output when that is forwarded.
inline constexpr std::string_view kConsoleHandlerName = "norvane_console";

// Defines window.__NORVANE_IPC__: invoke(cmd, args) -> Promise, Channel,
// listen(event, callback) -> unlisten.
std::string_view bridge_script();
// Forwards console.* calls and uncaught errors of the page to kConsoleHandlerName.
std::string_view console_forwarding_script();

// The text a call's promise receives: {"ok":true,"value":V} or {"ok":false,"error":E}.
std::string reply_envelope(const CommandReply& reply);

// Scripts that hand an event or a channel message to the page.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);
std::string channel_delivery_script(std::uint32_t channel_id, std::string_view message_json);

}  // namespace norvane::shell
