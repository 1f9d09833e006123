/*
 * Runs both plugins in an app on the headless backend, calling commands as the page in window
 * "main" would and comparing the replies as JSON text. The fixture starts without desktop
 * services, so the test can check the answers before and after they are set. A table of calls then
 * covers good, malformed and ungranted commands, and the notifications recorded along the way are
 * compared at the end.
 */
#include "libs/shell/desktop_plugins.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/shell/headless.hpp"
#include "libs/shell/headless_services.hpp"

namespace norvane::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// `backend` is a borrowed pointer: ownership goes to build(), and the fixture keeps the pointer
// only to invoke commands and run the loop.
struct Page {
    HeadlessBackend* backend = nullptr;
    std::shared_ptr<App> app;
    std::shared_ptr<HeadlessNotifications> notifications = std::make_shared<HeadlessNotifications>();
    std::shared_ptr<HeadlessShortcuts> shortcuts = std::make_shared<HeadlessShortcuts>();

    Page() {
        auto owned = std::make_unique<HeadlessBackend>();
        // Taken before the move below, which leaves `owned` empty.
        backend = owned.get();
        AppContext context;
        context.capabilities = {desktop_plugins_capability()};
        app = *Builder()
                   .plugin(notification_plugin())
                   .plugin(global_shortcut_plugin())
                   .build(std::move(owned), std::move(context));
        // The label has to be "main": the capability grants its commands to that window alone, and
        // call() invokes under the same name.
        WindowSettings main;
        main.label = "main";
        EXPECT_TRUE(app->create_window(main));
    }

    CommandReply call(std::string_view key, const json& args) {
        auto reply = backend->invoke("main", key, args);
        // Waiting 0 s only polls the future, so the backend keeps running between checks until the
        // reply is there, for at most 5 s.
        EXPECT_TRUE(backend->run_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 5s));
        return reply.get().reply;
    }
};

TEST(DesktopPlugins, NotificationsAndShortcutQueriesReachTheDesktopServices) {
    Page page;
    // Before the services exist the page is told so.
    EXPECT_EQ(page.call("plugin:notification|is_permission_granted", json::object()).json, "false");
    // A string reply keeps its JSON quotes, hence the escaped ones here and in the table.
    EXPECT_EQ(page.call("plugin:notification|request_permission", json::object()).json, "\"denied\"");
    page.app->set_notifications(page.notifications);
    page.app->set_global_shortcuts(page.shortcuts);
    // Only "<Control>q" is registered, so the table expects true for it and false for
    // "<Control>w".
    ASSERT_TRUE(page.shortcuts->register_shortcut("<Control>q", [](ShortcutState) {}));

    struct Case {
        const char* key;
        json args;
        bool ok;
        std::string answer;
    };
    // The last row names a command the capability does not list, so its error comes from the
    // access check and not from the plugin. Of the four "notify" rows, two lack a valid title or
    // body and are rejected before the service is called, which leaves two notifications to be
    // recorded.
    const Case cases[] = {
        {"plugin:notification|is_permission_granted", json::object(), true, "true"},
        {"plugin:notification|request_permission", json::object(), true, "\"granted\""},
        {"plugin:notification|notify", {{"options", {{"title", "<b>T</b>"}, {"body", "B"}}}}, true, "null"},
        {"plugin:notification|notify", {{"options", {{"title", "Only"}}}}, true, "null"},
        {"plugin:notification|notify", {{"options", {{"body", "B"}}}}, false, "\"missing field `title`\""},
        {"plugin:notification|notify",
         {{"options", {{"title", "T"}, {"body", 5}}}},
         false,
         "\"invalid type for `body`, expected a string\""},
        {"plugin:global-shortcut|is_registered", {{"shortcut", "<Control>q"}}, true, "true"},
        {"plugin:global-shortcut|is_registered", {{"shortcut", "<Control>w"}}, true, "false"},
        {"plugin:global-shortcut|is_registered", json::object(), false, "\"missing field `shortcut`\""},
        {"plugin:global-shortcut|register",
         {{"shortcut", "<Control>w"}},
         false,
         "\"Command plugin:global-shortcut|register not allowed by ACL\""},
    };
    for (const Case& c : cases) {
        auto reply = page.call(c.key, c.args);
        EXPECT_EQ(reply.ok, c.ok) << c.key << " " << c.args.dump();
        EXPECT_EQ(reply.json, c.answer) << c.key << " " << c.args.dump();
    }
    // Titles and bodies pass as they are, markup included.
    EXPECT_EQ(page.notifications->shown(),
              (std::vector<HeadlessNotifications::Shown>{{"<b>T</b>", "B"}, {"Only", ""}}));

    // The call is well formed and the service is set, so the refusal expected here comes from the
    // service's own failed outcome, passed on by the "notify" callback.
    page.notifications->set_failing(true);
    EXPECT_FALSE(page.call("plugin:notification|notify", {{"options", {{"title", "T"}}}}).ok);
}

}  // namespace
}  // namespace norvane::shell
