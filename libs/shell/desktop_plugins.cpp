/*
 * Answers the page's notification and shortcut commands from the app's desktop services. Each
 * plugin's handler returns false for a command name it does not know; otherwise it answers through
 * the request's responder and returns true. Services are looked up anew on each call, so one set
 * after start-up counts from the next command on. The capability at the end repeats the handlers'
 * command names and has to stay in step with them.
 */
#include "libs/shell/desktop_plugins.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "libs/shell/command.hpp"
#include "libs/shell/seams.hpp"

namespace norvane::shell {

namespace {

// Null stands for both a missing key and a parent that is not an object, so lookups can be
// chained: with {"options": 5}, "options" is found and "title" inside it is null. The pointer
// leads into `object` and must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void answer_notification(CommandRequest& request) {
    const Responder& responder = request.responder();
    auto app = request.app();
    auto service = app ? app->notifications() : nullptr;
    std::string_view command = request.command();
    // Nobody is asked for permission: having a service is the permission.
    if (command == "is_permission_granted") {
        responder.resolve(service != nullptr);
        return;
    }
    if (command == "request_permission") {
        responder.resolve(service ? "granted" : "denied");
        return;
    }
    const nlohmann::json* options = member(request.args(), "options");
    const nlohmann::json* title = options ? member(*options, "title") : nullptr;
    const nlohmann::json* body = options ? member(*options, "body") : nullptr;
    // Arguments are checked before the service, so a malformed call gets its field error even when
    // no service is set. A null body counts as absent, a null title as missing.
    if (!title || !title->is_string()) {
        responder.reject_message("missing field `title`");
    } else if (body && !body->is_null() && !body->is_string()) {
        responder.reject_message("invalid type for `body`, expected a string");
    } else if (!service) {
        responder.reject_message("desktop notifications are not available");
    } else {
        // Answered when the desktop has answered, or has not within its
        // limit; the main loop goes on meanwhile.
        service->show(title->get<std::string>(),
                      body && body->is_string() ? body->get<std::string>() : std::string(),
                      [responder](Status shown) {
                          // May run after the handler has returned, hence the captured copy of the
                          // responder.
                          if (shown) {
                              responder.resolve(nullptr);
                          } else {
                              responder.reject_message(shown.error().render());
                          }
                      });
    }
}

// Filters the names first because answer_notification treats whatever is not a permission command
// as "notify".
bool notification_command(CommandRequest& request) {
    std::string_view command = request.command();
    if (command != "is_permission_granted" && command != "request_permission" && command != "notify")
        return false;
    answer_notification(request);
    return true;
}

bool global_shortcut_command(CommandRequest& request) {
    if (request.command() != "is_registered") return false;
    const Responder& responder = request.responder();
    const nlohmann::json* shortcut = member(request.args(), "shortcut");
    if (!shortcut || !shortcut->is_string()) {
        responder.reject_message("missing field `shortcut`");
        return true;
    }
    auto app = request.app();
    auto service = app ? app->global_shortcuts() : nullptr;
    // Without an app or a service the answer is false, not an error.
    responder.resolve(service && service->is_registered(shortcut->get<std::string>()));
    return true;
}

// key("notification", "notify") gives "plugin:notification|notify", the form in which grants are
// written.
std::string key(std::string_view plugin, std::string_view command) {
    return fmt::format("plugin:{}|{}", plugin, command);
}

}  // namespace

Plugin notification_plugin() {
    return Plugin{std::string(kNotificationPluginName), {}, &notification_command};
}

Plugin global_shortcut_plugin() {
    return Plugin{std::string(kGlobalShortcutPluginName), {}, &global_shortcut_command};
}

Capability desktop_plugins_capability() {
    return Capability{
        "desktop-plugins",
        {"main"},
        {key(kNotificationPluginName, "is_permission_granted"),
         key(kNotificationPluginName, "request_permission"), key(kNotificationPluginName, "notify"),
         key(kGlobalShortcutPluginName, "is_registered")}};
}

}  // namespace norvane::shell
