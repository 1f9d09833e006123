/*
 * Checks events and channel messages, then passes them on to the window's page. emit writes its
 * payload as text and goes through emit_json_text, which like send_channel_message refuses bad
 * input before any delivery. The deliver functions are virtual and by default build a script for
 * evaluate_script, so a subclass can replace the transport while the checks stay in force.
 */
#include "libs/shell/window.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/shell/bridge.hpp"

namespace norvane::shell {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Status Window::emit(std::string_view event, const nlohmann::json& payload) {
    // Invalid UTF-8 in a string becomes the replacement character; with dump's default handler it
    // would throw.
    return emit_json_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Status Window::emit_json_text(std::string_view event, std::string_view payload_json) {
    if (!valid_event_name(event)) {
        return fail(fmt::format(
            "invalid event name `{}`: only letters, digits and the characters - / : _ are allowed", event));
    }
    // accept reports bad JSON by its result, without throwing; empty text is refused too.
    if (!nlohmann::json::accept(payload_json))
        return fail(fmt::format("payload of event {} is not JSON", event));
    return deliver_event(event, payload_json);
}

Status Window::send_channel_message(std::uint32_t channel_id, std::string_view message_json) {
    if (!nlohmann::json::accept(message_json)) {
        return fail(fmt::format("message for channel {} is not JSON", channel_id));
    }
    return deliver_channel_message(channel_id, message_json);
}

Status Window::deliver_event(std::string_view event, std::string_view payload_json) {
    return evaluate_script(event_delivery_script(event, payload_json));
}

Status Window::deliver_channel_message(std::uint32_t channel_id, std::string_view message_json) {
    return evaluate_script(channel_delivery_script(channel_id, message_json));
}

}  // namespace norvane::shell
