/*
 * Runs the tray actions to completion against a headless app with a scratch home, then looks at
 * what they left behind: files, opened paths, log records, page events and the tray menu. Tests
 * replace only the calls they need to steer; the others reach the real parts, so a node switch
 * really writes "profiles.yaml". The fixture lays out the home before the app starts and loads it
 * into the global configuration afterwards. The call tables are shared by the whole process, so
 * TearDown empties them. One table test needs no app and checks `tun_usable` on plain facts.
 */
#include "src/app/tray_actions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "libs/logging/capture.hpp"
#include "libs/shell/headless_services.hpp"
#include "src/app/desktop.hpp"
#include "src/config/config.hpp"
#include "src/config/testing/home_documents.hpp"
#include "src/core/notify/headless_fixture.hpp"
#include "src/core/tray/tray.hpp"
#include "src/feat/proxy/clash_mode.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blocks until the task has finished. That is what lets the tests hand over lambdas that capture
// their local variables by reference.
template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, because an ofstream does not, and replaces what the file held.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The level must match exactly, while the text may stand anywhere in the message.
bool logged(const logging::RecordCapture& capture, logging::Level level, std::string_view text) {
    for (const auto& r : capture.records()) {
        if (r.level == level && r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

// A home with one current profile, so that choices have somewhere to go.
class TrayActions : public notify::testing::HeadlessApp {
protected:
    // The order matters: the documents are on disk before the app starts, the tray can be attached
    // only once app() exists, and the configuration is loaded last. `current` names the item by
    // its uid, so the save check in switch_tray_node runs and a choice has a profile to land in.
    void SetUp() override {
        write_file(home() / "profiles.yaml",
                   "current: La\nitems:\n  - uid: La\n    type: local\n    name: Local\n    file: La.yaml\n");
        write_file(home() / "profiles" / "La.yaml", "proxies: []\n");
        HeadlessApp::SetUp();
        tray_ = std::make_shared<shell::HeadlessTray>();
        app()->set_tray(tray_);
        config::testing::load_home_into_global_config();
    }
    // The tables may still hold lambdas that refer to a finished test's locals, so they are
    // emptied before the app is taken down.
    void TearDown() override {
        set_tray_action_calls({});
        feat::set_mode_controller_calls({});
        HeadlessApp::TearDown();
    }
    // Must be the folder the program itself derives from XDG_DATA_HOME, otherwise the documents
    // written here would not be the ones it loads.
    fs::path home() const { return data_.path() / "com.norvane.pallow"; }
    bool has_event(std::string_view text) {
        for (const auto& e : events()) {
            if (e.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Declared ahead of the two environment guards, which read its path when they are built. All
    // three exist before SetUp runs.
    platform::testing::TempDir data_;
    platform::testing::ScopedEnv home_env_{"XDG_DATA_HOME", data_.path().string()};
    platform::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", data_.path().string()};
    std::shared_ptr<shell::HeadlessTray> tray_;
};

// A node chosen in the tray is remembered in the current profile like the
// page's choice; the core is asked once more at once when it refuses.
TEST_F(TrayActions, ANodeSwitchIsRecordedAndRetriedOnce) {
    struct Case {
        std::string name;
        std::vector<bool> answers;  // the core's answers, in order
        bool recorded;
        bool refresh_event;
        int menu_rebuilds;
        std::string record;
    };
    // The middle row traces the retry: one refusal, one consent, so the choice is recorded and the
    // menu rebuilt once, but the page gets no refresh event. In the last row both tries fail and
    // nothing changes.
    const Case cases[] = {
        {"first try", {true}, true, true, 1, ""},
        {"retry", {false, true}, true, false, 1, "代理切换回退成功: Proxy -> n2"},
        {"both refused", {false, false}, false, false, 0, "代理切换最终失败: refused"},
    };
    int node = 0;
    for (const Case& c : cases) {
        // Each case chooses a new node: n1, n2, n3. All share one "profiles.yaml", so finding
        // "now: n3" could only come from the third case, even though n2 is still recorded there.
        // The expected text of the second row relies on this numbering.
        ++node;
        const std::string chosen = "n" + std::to_string(node);
        std::size_t asked = 0;
        int rebuilds = 0;
        TrayActionCalls calls;
        calls.request_select_node = [&](std::string group, std::string n) -> runtime::Task<Status> {
            EXPECT_EQ(group, "Proxy");
            EXPECT_EQ(n, chosen);
            // A call beyond the scripted answers counts as a refusal, and it also pushes `asked`
            // past the list's size, so a third try would fail the check below.
            bool ok = asked < c.answers.size() && c.answers[asked];
            ++asked;
            if (!ok) co_return fail("refused");
            co_return Status{};
        };
        calls.update_tray_menu = [&]() -> runtime::Task<Status> {
            ++rebuilds;
            co_return Status{};
        };
        set_tray_action_calls(calls);
        // Events pile up across the cases, so the first case's refresh would still be found in the
        // later ones. Only events past this mark are counted.
        const std::size_t events_before = events().size();
        logging::RecordCapture capture;
        run(switch_tray_node("Proxy", chosen));
        EXPECT_EQ(asked, c.answers.size()) << c.name;
        EXPECT_EQ(rebuilds, c.menu_rebuilds) << c.name;
        const std::string profiles = read_file(home() / "profiles.yaml");
        EXPECT_EQ(profiles.find("now: " + chosen) != std::string::npos, c.recorded) << c.name << "\n"
                                                                                    << profiles;
        // Both rows with two answers log the first refusal as an error, even when the retry then
        // succeeds.
        if (c.answers.size() > 1)
            EXPECT_TRUE(logged(capture, logging::Level::Error, "切换代理失败: refused")) << c.name;
        if (!c.record.empty())
            EXPECT_TRUE(logged(capture, c.recorded ? logging::Level::Info : logging::Level::Error, c.record))
                << c.name;
        // The page reloads its proxies after a first-try switch only.
        backend().run_until(
            [&] {
                auto all = events();
                return std::any_of(
                    all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end(),
                    [](const std::string& e) { return e.starts_with("pallow://refresh-proxy-config"); });
            },
            c.refresh_event ? 10s : 100ms);
        // The wait above ends early when the event comes. It allows 10 s where one is expected and
        // 100 ms where none is, since absence can be shown only by waiting. Its outcome is not
        // used; the list is read afresh and judged here.
        auto all = events();
        bool refreshed =
            std::any_of(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end(),
                        [](const std::string& e) { return e.starts_with("pallow://refresh-proxy-config"); });
        EXPECT_EQ(refreshed, c.refresh_event) << c.name;
    }
}

// The group and node names are a subscription's: the retry's line carries
// them escaped, so a name cannot forge a line of its own.
TEST_F(TrayActions, ARetriedSwitchLogsTheSubscriptionsNamesEscaped) {
    std::size_t asked = 0;
    TrayActionCalls calls;
    calls.request_select_node = [&](std::string, std::string) -> runtime::Task<Status> {
        // The count is read before it is raised: the first call sees 0 and is refused, the second
        // sees 1 and succeeds. The refusal is needed because the line carrying the names is
        // written on the retry path.
        if (asked++ == 0) co_return fail("refused");
        co_return Status{};
    };
    calls.update_tray_menu = []() -> runtime::Task<Status> { co_return Status{}; };
    set_tray_action_calls(calls);
    logging::RecordCapture capture;
    run(switch_tray_node("G\x1b[2J\xe2\x80\xae", "n\n[Tray] forged\r"));
    EXPECT_EQ(asked, 2u);
    EXPECT_TRUE(logged(capture, logging::Level::Info,
                       "[Tray] 代理切换回退成功: G\\u{1b}[2J\\u{202e} -> n\\n[Tray] forged\\r"));
}

TEST_F(TrayActions, ACoreRestartReportsAFailureToThePageAndRefreshesOnSuccess) {
    bool fails = true;
    TrayActionCalls calls;
    // Captures `fails` by reference, so flipping the variable later changes the installed call
    // without setting the table again.
    calls.restart_core = [&]() -> runtime::Task<Status> {
        if (fails)
            co_return fail(Failure("restart failed", Failure("configuration update is already running")));
        co_return Status{};
    };
    set_tray_action_calls(calls);
    logging::RecordCapture capture;
    run(restart_core_from_tray());
    // Events reach the page on their own time, so the test waits for one before it looks for the
    // notice. The nested failure is rendered as outer text, colon, inner text, which the log check
    // expects in full.
    await_events(1);
    EXPECT_TRUE(has_event("set_config::error"));
    EXPECT_TRUE(has_event("configuration update is already running"));
    EXPECT_TRUE(logged(capture, logging::Level::Error,
                       "restart core failed: restart failed: configuration update is already running"));
    fails = false;
    run(restart_core_from_tray());
    // Other refreshes may arrive before it: wait for this one by name.
    backend().run_until([&] { return has_event("pallow://refresh-clash-config"); }, 10s);
    EXPECT_TRUE(has_event("pallow://refresh-clash-config"));
}

// The log items open a copy: the log being written is never handed to an
// editor, and in service mode the service's copy of the core log comes first.
TEST_F(TrayActions, TheLogItemsOpenASnapshotCopy) {
    std::vector<fs::path> opened;
    runstate::RunningMode mode = runstate::RunningMode::Service;
    TrayActionCalls calls;
    // Notes the path instead of starting a program. The size checks after each action prove that
    // exactly one file was opened.
    calls.open_path = [&](const fs::path& p) -> Status {
        opened.push_back(p);
        return {};
    };
    calls.running_mode = [&] { return mode; };
    calls.fetch_service_core_log = []() -> runtime::Task<Result<std::vector<std::uint8_t>>> {
        co_return std::vector<std::uint8_t>{'A', 'B'};
    };
    set_tray_action_calls(calls);

    const fs::path app_log = dirs::app_log_path().value();
    write_file(app_log, "app log line\n");
    ASSERT_TRUE(run(open_app_log()));
    ASSERT_EQ(opened.size(), 1u);
    // A different path with the same content is what shows that a copy was opened.
    EXPECT_NE(opened[0], app_log);
    EXPECT_EQ(read_file(opened[0]), "app log line\n");

    const fs::path service_log = dirs::service_log_dir().value() / "service_latest.log";
    // Longer than the fetched "AB", so a write that did not cut the old content off would leave a
    // tail and fail the comparison.
    write_file(service_log, "stale");
    ASSERT_TRUE(run(open_core_log()));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(read_file(service_log), "AB");
    EXPECT_NE(opened[1], service_log);
    EXPECT_EQ(read_file(opened[1]), "AB");

    // A fetch that fails opens nothing and leaves the old file alone.
    calls.fetch_service_core_log = []() -> runtime::Task<Result<std::vector<std::uint8_t>>> {
        co_return fail("服务未返回核心日志快照");
    };
    // The table was handed over by value, so the new fetch takes effect only once it is set again.
    set_tray_action_calls(calls);
    auto refused = run(open_core_log());
    // The failed fetch returns before any write or snapshot, which is why "AB" from the earlier
    // run is still there and the count of opened files stays at two.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "服务未返回核心日志快照");
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(read_file(service_log), "AB");
}

TEST(TunUsable, AdministratorOrAReadyServiceThatNoOperationIsChanging) {
    struct Case {
        bool admin;
        notify::ServiceHealthKind service;
        bool in_flight;
        bool usable;
    };
    using H = notify::ServiceHealthKind;
    // An administrator passes whatever the service's state, even while an operation is in flight.
    // Anyone else needs a ready service and no running operation: Ready with one in flight is
    // refused, and so is Unknown without one.
    const Case cases[] = {
        {true, H::Unknown, false, true}, {true, H::Ready, true, true},      {false, H::Ready, false, true},
        {false, H::Ready, true, false},  {false, H::Unknown, false, false},
    };
    for (const Case& c : cases) {
        notify::RunStateFacts facts;
        facts.is_admin = c.admin;
        facts.service = c.service;
        facts.op_in_flight = c.in_flight;
        EXPECT_EQ(tun_usable(facts), c.usable) << c.admin << " " << c.in_flight;
    }
}

// After a mode change the tray's check mark moves to the new mode.
TEST_F(TrayActions, AModeChangeRebuildsTheTrayMenu) {
    // Both controller calls succeed without a core, so the mode change runs through. The tray
    // calls are left alone, so the real menu is built into the headless tray.
    feat::set_mode_controller_calls({[](values::JsonValue) -> runtime::Task<Status> { co_return Status{}; },
                                     []() -> runtime::Task<Status> { co_return Status{}; }});
    ASSERT_TRUE(run(feat::change_clash_mode("rule")));
    // Fatal on purpose: the next line dereferences the item.
    ASSERT_TRUE(tray_->find("tray_rule_mode"));
    EXPECT_EQ(tray_->find("tray_rule_mode")->checked, true);
    ASSERT_TRUE(run(feat::change_clash_mode("global")));
    // Checks both items after the second change: the new mode gains the mark and the old one loses
    // it.
    EXPECT_EQ(tray_->find("tray_global_mode")->checked, true);
    EXPECT_EQ(tray_->find("tray_rule_mode")->checked, false);
    EXPECT_FALSE(tray_->icon().empty());
}

}  // namespace
}  // namespace norvane::app
