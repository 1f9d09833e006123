/*
 * Drives the update commands by name through the application's dispatcher and compares the text
 * the page would receive. SetUp installs a process-wide updater that talks to an UpdateServer,
 * then builds a headless page; call sends one command to it. Hooks replace the exit of the
 * process, so the install command can run to its end inside the test. TearDown must put an
 * ordinary updater back, because the installed one refers to the fixture.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/shell/app.hpp"
#include "libs/shell/headless.hpp"
#include "src/core/updater/tests/update_fixture.hpp"
#include "src/ipc/dispatcher.hpp"

namespace norvane::updater {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::UpdateServer;

// The update commands as the page calls them, through the application's own
// command table, against an updater installed for the loopback service.
class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The package is a shell script that succeeds at once, so the installer can really be
        // started. Its 17 bytes are the contentLength expected later.
        server_.publish({.package = "#!/bin/sh\nexit 0\n"});
        UpdaterHooks hooks;
        hooks.settings = []() -> runtime::Task<UpdateSettingsView> {
            co_return UpdateSettingsView{true, "zh"};
        };
        // Only sets a flag, as ending the process would end the test run.
        hooks.exit_process = [this] { exited_ = true; };
        hooks.installer_parent = server_.home();
        install_global_updater(server_.settings(), hooks);

        auto page = shell::build_headless_page(&ipc::dispatch_app_command);
        ASSERT_TRUE(page) << page.error().render();
        // The page is local to SetUp, so the shared pointer kept here is what holds the
        // application afterwards.
        app_ = page->app;
        backend_ = page->backend;
    }
    // Runs before the members are destroyed, so the global updater no longer holds a hook that
    // captures this fixture when exited_ and server_ go away.
    void TearDown() override { install_global_updater(build_updater_settings()); }

    std::string call(std::string_view command, const json& args = json::object()) {
        return backend_->call_text("main", command, args, 20s);
    }

    UpdateServer server_;
    std::atomic<bool> exited_{false};
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

TEST_F(UpdateCommands, LinesChoiceCheckAndInstall) {
    auto lines = call("get_update_lines", {{"force", true}});
    ASSERT_TRUE(lines.starts_with("ok [\"auto\",[{\"id\":\"smart\"")) << lines;
    // Skips the three characters "ok " to leave the JSON, an array of the choice and the list of
    // lines.
    auto parsed = json::parse(lines.substr(3));
    EXPECT_TRUE(parsed[1][0]["latency_ms"].is_number());

    EXPECT_EQ(call("set_update_line", {{"line", "AUTO"}}), R"(err {"detail":"unknown update line AUTO"})");
    EXPECT_EQ(call("set_update_line", {{"line", "smart"}}), "ok null");

    auto info = call("check_app_update");
    ASSERT_TRUE(info.starts_with("ok {\"version\":\"2.6.0\",\"current_version\":\"2.5.10\"")) << info;
    // The language hook says "zh", which selects the Chinese entry of the signed notes.
    EXPECT_NE(info.find("\"notes\":\"中文说明\""), std::string::npos) << info;
    // The release names no minimum version, so the update is optional.
    EXPECT_NE(info.find("\"mandatory\":false"), std::string::npos) << info;

    EXPECT_EQ(call("install_update", {{"version", "2.6.0"}, {"onEvent", "__CHANNEL__:9"}}), "ok true");
    EXPECT_TRUE(exited_);
    std::vector<std::string> messages;
    for (const auto& m : backend_->window("main")->channel_messages()) messages.push_back(m.message_json);
    // At least one Progress message must lie between Started and Finished.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), R"({"event":"Started","data":{"contentLength":17}})");
    EXPECT_EQ(messages.back(), R"({"event":"Finished"})");

    // The download is already over, and cancelling then is still answered as a success.
    EXPECT_EQ(call("cancel_update_download"), "ok null");
    EXPECT_TRUE(call("upgrade_clash_core").starts_with("err {\"detail\":\"invalid argument `force`"));
}

}  // namespace
}  // namespace norvane::updater
