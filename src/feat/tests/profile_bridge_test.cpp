// Profile commands as the page calls them, with a stand-in for the core's
// configuration update: a failed switch against a concurrent edit, a second
// switch, node choices, viewing, the timer after a patch and deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "libs/logging/capture.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/headless.hpp"
#include "src/config/config.hpp"
#include "src/config/testing/profiles_document.hpp"
#include "src/core/timer/profile_timer.hpp"
#include "src/feat/hooks.hpp"
#include "src/feat/profile_actions.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/fake_opener.hpp"
#include "src/platform/testing/temp_home.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::run;

using config::IProfiles;
using config::PrfItem;

const fs::path& home() {
    // The binary's one home, removed when the binary ends.
    static platform::testing::TempDir folder;
    static std::string dir = folder.path().string();
    static fs::path path = [] {
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        fs::path h = fs::path(dir) / "com.norvane.pallow";
        fs::create_directories(h / "profiles");
        return h;
    }();
    return path;
}

// A failed call as the page sees it.
std::string failed(const json& failure) {
    return "err " + failure.dump();
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waits on the test's thread for a condition that other threads make true.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

PrfItem local_item(std::string uid) {
    PrfItem item{.uid = uid, .itype = "local", .name = uid, .file = uid + ".yaml"};
    std::ofstream(home() / "profiles" / *item.file) << "proxies: []\n";
    return item;
}

class ProfileBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)home(); }

    void SetUp() override {
        auto page = shell::build_headless_page(&dispatch_app_command);
        ASSERT_TRUE(page) << page.error().render();
        app_ = page->app;
        backend_ = page->backend;
        // Events reach this page's window, as the program's handle sends them.
        ASSERT_TRUE(handle::set_app_handle(app_));
    }
    void TearDown() override {
        feat::set_profile_hooks({});
        feat::set_timer_refresh({});
    }

    static void set_document(IProfiles doc) { config::testing::set_profiles_document(std::move(doc)); }
    static std::shared_ptr<const IProfiles> committed() { return config::testing::committed_profiles(); }

    std::string call(std::string_view command, const json& args = json::object()) {
        return backend_->call_text("main", command, args, 20s);
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : backend_->window("main")->events()) out.push_back(e.name + " " + e.payload_json);
        return out;
    }

    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

// Another task's edit of the profiles document that stores a node choice for
// the first profile, held open until the test releases it.
struct NodeChoiceEdit {
    std::atomic<bool> editing = false;
    std::atomic<bool> release = false;
    std::atomic<int> result = 0;  // 1 committed, 2 failed
    std::string failure;
};

runtime::Task<void> edit_node_choice(std::shared_ptr<NodeChoiceEdit> edit) {
    auto draft = co_await config::Config::profiles();
    auto done = co_await draft.with_data_modify([edit](IProfiles copy) -> runtime::Task<Result<IProfiles>> {
        edit->editing = true;
        while (!edit->release) co_await runtime::sleep_for(1ms);
        (*copy.items)[0].selected = std::vector<config::PrfSelected>{{"Proxy", "n9"}};
        co_return copy;
    });
    if (!done) edit->failure = done.error().render();
    edit->result = done ? 1 : 2;
}

// The core refuses the new profile while another task is in the middle of a
// node-choice edit: the switch puts the previous profile back only after that
// edit, which is kept.
TEST_F(ProfileBridge, AFailedSwitchKeepsANodeChoiceEditedMeanwhile) {
    set_document(IProfiles{"La", std::vector<PrfItem>{local_item("La"), local_item("Lb")}});
    auto edit = std::make_shared<NodeChoiceEdit>();
    feat::ProfileHooks hooks;
    hooks.update_config_with_force = [edit](bool) -> runtime::Task<Result<feat::ValidationOutcome>> {
        runtime::spawn(edit_node_choice(edit), "node choice edit");
        while (!edit->editing) co_await runtime::sleep_for(1ms);
        co_return feat::ValidationOutcome::invalid(ValidationErrorKind::CoreRejected, "bad rule");
    };
    feat::set_profile_hooks(hooks);
    std::atomic<bool>& editing = edit->editing;
    std::atomic<bool>& release = edit->release;
    std::atomic<int>& edit_result = edit->result;
    const std::string& edit_failure = edit->failure;

    logging::RecordCapture capture;
    auto answer = backend_->invoke("main", "patch_profiles_config", {{"profiles", {{"current", "Lb"}}}});
    ASSERT_TRUE(eventually([&] { return editing.load(); }));
    // The switch has its refusal and goes straight on to its restore (it
    // logs the refusal first); then a moment for the restore to queue for
    // the document's edit lock. Released earlier, the edit still commits
    // first: the outcome is the same, only the race is not run.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : capture.records())
            if (r.message.find("配置验证失败") != std::string::npos) return true;
        return false;
    }));
    backend_->run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 100ms);
    release = true;
    ASSERT_TRUE(backend_->run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s));
    ASSERT_TRUE(eventually([&] { return edit_result.load() != 0; }));

    EXPECT_EQ(answer.get().reply.json, R"({"status":"invalid","kind":"coreRejected","message":"bad rule"})");
    EXPECT_EQ(edit_result.load(), 1) << edit_failure;
    auto doc = committed();
    EXPECT_EQ(doc->current, "La");
    EXPECT_EQ((*doc->items)[0].selected, (std::vector<config::PrfSelected>{{"Proxy", "n9"}}));
    EXPECT_NE(read_file(home() / "profiles.yaml").find("n9"), std::string::npos);
}

TEST_F(ProfileBridge, ASecondSwitchWhileOneRunsIsAnsweredBusy) {
    set_document(IProfiles{"La", std::vector<PrfItem>{local_item("La"), local_item("Lb")}});
    std::atomic<bool> inside = false;
    std::atomic<bool> release = false;
    std::atomic<int> updates = 0;
    feat::ProfileHooks hooks;
    hooks.update_config_with_force = [&](bool) -> runtime::Task<Result<feat::ValidationOutcome>> {
        ++updates;
        inside = true;
        while (!release) co_await runtime::sleep_for(1ms);
        co_return feat::ValidationOutcome::valid();
    };
    feat::set_profile_hooks(hooks);

    auto first = backend_->invoke("main", "patch_profiles_config", {{"profiles", {{"current", "Lb"}}}});
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    EXPECT_EQ(call("patch_profiles_config", {{"profiles", {{"current", "La"}}}}), R"(ok {"status":"busy"})");
    release = true;
    ASSERT_TRUE(backend_->run_until([&] { return first.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(first.get().reply.json, R"({"status":"valid"})");
    EXPECT_EQ(updates.load(), 1);
    EXPECT_EQ(committed()->current, "Lb");
}

TEST_F(ProfileBridge, RecordingAChoiceFailsWithTheFailuresOwnMessage) {
    set_document(IProfiles{"La", std::vector<PrfItem>{local_item("La")}});
    EXPECT_EQ(call("record_selected_node", {{"groupName", "Proxy"}, {"node", "n1"}}), "ok null");
    EXPECT_EQ(committed()->items->front().selected, (std::vector<config::PrfSelected>{{"Proxy", "n1"}}));
    // The page is told, a moment later (the refreshes are batched): waited
    // for here, so that it reaches this test's page and no later test's.
    EXPECT_TRUE(backend_->run_until(
        [&] {
            for (const auto& e : events())
                if (e == "pallow://refresh-profiles null") return true;
            return false;
        },
        10s));

    // "profiles.yaml" cannot be replaced: the answer is the write's own
    // message, without the system's cause after it.
    fs::path file = home() / "profiles.yaml";
    fs::remove(file);
    fs::create_directories(file / "blocker");
    std::string answer = call("record_selected_node", {{"groupName", "Proxy"}, {"node", "n2"}});
    fs::remove_all(file);
    EXPECT_EQ(answer, failed({{"detail", "failed to replace file " + files::quote_path(file)}}));
}

TEST_F(ProfileBridge, ViewOpensTheItemsFileOrSaysWhyNot) {
    PrfItem no_file{.uid = "Ln", .itype = "local", .name = "N"};
    PrfItem gone{.uid = "Lg", .itype = "local", .name = "G", .file = "Lg.yaml"};
    fs::remove(home() / "profiles" / "Lg.yaml");
    set_document(IProfiles{"La", std::vector<PrfItem>{local_item("La"), no_file, gone}});
    platform::testing::FakeOpener opener;

    struct Case {
        std::string uid;
        std::string detail;
    };
    const Case refused[] = {
        {"Lzz", "failed to get the profile item \"uid:Lzz\""},
        {"Ln", "the file field is null"},
        {"Lg", "file not found \"" + (home() / "profiles" / "Lg.yaml").string() + "\""},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(call("view_profile", {{"index", c.uid}}),
                  failed({{"code", "PROFILE_OPEN_FAILED"}, {"detail", c.detail}}))
            << c.uid;
    }
    EXPECT_FALSE(opener.ran());
    EXPECT_EQ(call("view_profile", {{"index", "La"}}), "ok null");
    EXPECT_EQ(opener.opened(), (home() / "profiles" / "La.yaml").string() + "\n");
}

// A new update interval re-arms the timer, which then tells the page and
// answers the next update time from the item's last update.
TEST_F(ProfileBridge, AnIntervalPatchReArmsTheTimerAndTellsThePage) {
    feat::set_timer_refresh([] { return timer::refresh_profile_timer(); });
    timer::mark_resolve_done();
    const std::int64_t updated = unix_now();
    PrfItem item = local_item("Lt");
    item.updated = static_cast<std::uint64_t>(updated);
    set_document(IProfiles{"Lt", std::vector<PrfItem>{item}});
    run(timer::refresh_profile_timer());
    EXPECT_EQ(call("get_next_update_time", {{"uid", "Lt"}}), "ok null");

    EXPECT_EQ(call("patch_profile", {{"index", "Lt"}, {"profile", {{"option", {{"update_interval", 30}}}}}}),
              "ok null");
    backend_->run_until(
        [&] {
            for (const auto& e : events())
                if (e == R"(pallow://timer-updated "Lt")") return true;
            return false;
        },
        10s);
    EXPECT_EQ(events(), (std::vector<std::string>{R"(pallow://timer-updated "Lt")"}));
    EXPECT_EQ(call("get_next_update_time", {{"uid", "Lt"}}), "ok " + std::to_string(updated + 30 * 60));
    EXPECT_EQ(call("get_next_update_time", {{"uid", "Lzz"}}), "ok null");

    // Off again, so that no timed update is left behind.
    set_document(IProfiles{"Lt", std::vector<PrfItem>{item}});
    run(timer::refresh_profile_timer());
    EXPECT_EQ(call("get_next_update_time", {{"uid", "Lt"}}), "ok null");
}

TEST_F(ProfileBridge, DeletingAProfileThatIsNotCurrentLeavesTheCoreAlone) {
    set_document(IProfiles{"La", std::vector<PrfItem>{local_item("La"), local_item("Lb")}});
    std::atomic<int> updates = 0;
    feat::ProfileHooks hooks;
    hooks.update_config_with_force = [&](bool) -> runtime::Task<Result<feat::ValidationOutcome>> {
        ++updates;
        co_return feat::ValidationOutcome::valid();
    };
    feat::set_profile_hooks(hooks);

    EXPECT_EQ(call("delete_profile", {{"index", "Lb"}}), "ok null");
    EXPECT_EQ(updates.load(), 0);
    auto doc = committed();
    EXPECT_EQ(doc->current, "La");
    ASSERT_EQ(doc->items->size(), 1u);
    EXPECT_EQ(doc->items->front().uid, "La");
    EXPECT_FALSE(fs::exists(home() / "profiles" / "Lb.yaml"));
    EXPECT_TRUE(fs::exists(home() / "profiles" / "La.yaml"));
    std::string saved = read_file(home() / "profiles.yaml");
    EXPECT_EQ(saved.find("Lb"), std::string::npos);
    EXPECT_NE(saved.find("La"), std::string::npos);
    EXPECT_EQ(call("delete_profile", {{"index", "Lb"}}),
              R"(err {"code":"PROFILE_DELETE_FAILED","detail":"failed to get the profile item \"uid:Lb\""})");
}

}  // namespace
}  // namespace norvane::ipc
