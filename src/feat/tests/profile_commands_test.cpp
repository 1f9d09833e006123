// The profile commands through the command bridge: argument keys and forms,
// answers and failure codes, in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "libs/shell/headless.hpp"
#include "src/config/config.hpp"
#include "src/config/testing/home_documents.hpp"
#include "src/feat/hooks.hpp"
#include "src/ipc/dispatcher.hpp"

namespace norvane::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs commands by name through the dispatcher against a headless page, so argument parsing, the
// command and its JSON reply are tested together. SetUp has to write the files before it loads the
// store, and the store is loaded before the page exists. The store and the hooks are process-wide,
// which is why every test starts by loading a fresh home.
class ProfileCommands : public ::testing::Test {
protected:
    // A home of the test's own with four local profiles, put into the
    // process-wide store.
    void SetUp() override {
        // An ofstream does not create missing folders, so this comes first. Each stream below is a
        // temporary that closes at the end of its statement, which puts the text on disk before
        // the load.
        fs::create_directories(home() / "profiles");
        std::ofstream(home() / "profiles.yaml")
            << "current: La\nitems:\n"
               "- {uid: La, type: local, name: A, file: La.yaml, updated: 5}\n"
               "- {uid: Lb, type: local, name: B, file: Lb.yaml}\n"
               "- {uid: Lc, type: local, name: C, file: Lc.yaml}\n"
               "- {uid: Ld, type: local, name: D}\n";
        // Only La gets a real file. Lb and Lc name files that do not exist and Ld names none; the
        // reading cases depend on these differences.
        std::ofstream(home() / "profiles" / "La.yaml") << "proxies: []\n";
        config::testing::load_home_into_global_config();
        auto page = shell::build_headless_page(&dispatch_app_command);
        ASSERT_TRUE(page) << page.error().render();
        app_ = page->app;
        backend_ = page->backend;
    }
    // A hook can hold references to locals of a finished test body, so the hooks are emptied
    // before another test can reach them.
    void TearDown() override { feat::set_profile_hooks({}); }

    // Returns the reply's success flag with its parsed JSON. A call unanswered after 20 seconds
    // comes back as false with the text "no answer", so only the second value tells it from a
    // refusal.
    std::pair<bool, json> call(std::string_view command, const json& args = json::object()) {
        auto answer = backend_->call("main", command, args, 20s);
        if (!answer) return {false, "no answer"};
        return {answer->reply.ok, json::parse(answer->reply.json)};
    }

    fs::path home() const { return data_.path() / "com.norvane.pallow"; }

    // Keep this member first: both variables below take their value from its path, and members are
    // destroyed in reverse order, so the folder outlasts them and the app.
    platform::testing::TempDir data_;
    platform::testing::ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().string()};
    platform::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", data_.path().string()};
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

// Replies are compared with this object as a whole, so an extra key in a reply fails the check
// too.
json failure(std::string_view code, std::string_view detail) {
    return json{{"code", code}, {"detail", detail}};
}

TEST_F(ProfileCommands, ListingAndReading) {
    auto [ok, doc] = call("get_profiles");
    ASSERT_TRUE(ok) << doc;
    EXPECT_EQ(doc["current"], "La");
    // Absent optional fields are left out of the listing, except "updated", which is written as
    // null.
    EXPECT_EQ(doc["items"][1],
              json::parse(R"({"uid":"Lb","type":"local","name":"B","file":"Lb.yaml","updated":null})"));

    struct Case {
        std::string uid;
        bool ok;
        json answer;
    };
    // A named file that is missing reads as empty text and succeeds, whereas an item with no file
    // field is a failure.
    std::vector<Case> cases{
        {"La", true, "proxies: []\n"},
        {"Lb", true, ""},  // the file is gone
        {"Ld", false, failure("PROFILE_READ_FAILED", "could not find the file")},
        {"Lzz", false, failure("PROFILE_READ_FAILED", "failed to get the profile item \"uid:Lzz\"")},
    };
    for (const auto& c : cases) {
        auto [read_ok, answer] = call("read_profile_file", {{"index", c.uid}});
        EXPECT_EQ(read_ok, c.ok) << c.uid;
        EXPECT_EQ(answer, c.answer) << c.uid;
    }
    EXPECT_FALSE(call("read_profile_file", {{"index", 3}}).first);
    // La has an update time but no update interval, so there is no next update: a success with
    // null.
    EXPECT_EQ(call("get_next_update_time", {{"uid", "La"}}), (std::pair<bool, json>{true, nullptr}));
}

TEST_F(ProfileCommands, SwitchArgumentsInBothFormsAndUnknownProfiles) {
    std::vector<std::optional<std::string>> seen;
    feat::ProfileHooks hooks;
    hooks.update_config_with_force = [&](bool) -> runtime::Task<Result<feat::ValidationOutcome>> {
        auto draft = co_await config::Config::profiles();
        // Reading the draft inside the hook records which profile the switch had already put in
        // place when the core update was asked for.
        seen.push_back(draft.latest()->current);
        co_return feat::ValidationOutcome::valid();
    };
    feat::set_profile_hooks(hooks);

    EXPECT_EQ(call("patch_profiles_config", {{"profiles", {{"current", "Lb"}}}}),
              (std::pair<bool, json>{true, json{{"status", "valid"}}}));
    const json valid = json{{"status", "valid"}};
    // The array form gives fields by position, so its single element is "current".
    EXPECT_EQ(call("patch_profiles_config", {{"profiles", json::array({"La"})}}).second, valid);
    // A null "current" keeps La selected but still runs the update, which accounts for the second
    // "La" in the list below.
    EXPECT_EQ(call("patch_profiles_config", {{"profiles", {{"current", nullptr}}}}).second, valid);
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"Lb", "La", "La"}));

    EXPECT_EQ(call("patch_profiles_config", {{"profiles", {{"current", "Lzz"}}}}),
              (std::pair<bool, json>{
                  false, failure("PROFILE_SWITCH_FAILED", "failed to get the profile item \"uid:Lzz\"")}));
    for (const json& bad : {json(5), json::array({"a", "b"}), json{{"current", 1}}}) {
        auto [ok, answer] = call("patch_profiles_config", {{"profiles", bad}});
        EXPECT_FALSE(ok) << bad;
        // The argument error arrives as the command's CommandFailure.
        ASSERT_TRUE(answer.is_object()) << answer;
        EXPECT_FALSE(answer.contains("code")) << answer;
        // Only the start is compared, because the rest of the message depends on which bad value
        // was sent.
        EXPECT_TRUE(answer.value("detail", "").starts_with(
            "invalid argument `profiles` of command `patch_profiles_config`: "))
            << answer;
    }
    // Still three: neither the unknown uid nor the malformed arguments got as far as the core
    // update.
    EXPECT_EQ(seen.size(), 3u);

    // The reactivation answers the core's verdict, a refusal included.
    hooks.update_config_with_force = [](bool) -> runtime::Task<Result<feat::ValidationOutcome>> {
        co_return feat::ValidationOutcome::invalid(ValidationErrorKind::CoreRejected, "bad rule");
    };
    feat::set_profile_hooks(hooks);
    // A refusal by the core is a successful call whose answer has the status "invalid"; only a
    // failed Result, as in the next case, turns into an error with a code.
    EXPECT_EQ(call("enhance_profiles"),
              (std::pair<bool, json>{
                  true, json{{"status", "invalid"}, {"kind", "coreRejected"}, {"message", "bad rule"}}}));
    hooks.update_config_with_force = [](bool) -> runtime::Task<Result<feat::ValidationOutcome>> {
        co_return fail(Failure("core gone").context("failed to apply"));
    };
    feat::set_profile_hooks(hooks);
    // The detail carries the outermost context alone; the cause "core gone" is not part of it.
    EXPECT_EQ(call("enhance_profiles").second, failure("PROFILE_ENHANCE_FAILED", "failed to apply"));
}

TEST_F(ProfileCommands, ReorderPatchAndCreate) {
    ASSERT_TRUE(call("reorder_profile", {{"activeId", "La"}, {"overId", "Lc"}}).first);
    auto order = call("get_profiles").second["items"];
    std::vector<std::string> uids;
    for (const auto& item : order) uids.push_back(item["uid"]);
    // La moves from index 0 to the place Lc held, index 2, and the items between shift down by
    // one.
    EXPECT_EQ(uids, (std::vector<std::string>{"Lb", "Lc", "La", "Ld"}));

    // The uid is unknown as well, yet the answer is about the file name, so that check comes
    // before the lookup.
    EXPECT_EQ(call("patch_profile", {{"index", "Lzz"}, {"profile", {{"file", "../x"}}}}).second,
              failure("PROFILE_UPDATE_FAILED", "profile file must be a single filename"));
    EXPECT_FALSE(call("patch_profile", {{"index", "La"}, {"profile", {{"updated", -1}}}}).first);
    // In the array form the second position is the name, and null leaves the first field
    // untouched. La is at index 2 after the reorder above.
    ASSERT_TRUE(
        call("patch_profile", {{"index", "La"}, {"profile", json::array({nullptr, "Renamed"})}}).first);
    EXPECT_EQ(call("get_profiles").second["items"][2]["name"], "Renamed");

    // Type names are case-sensitive: "Local" is refused where "local" works.
    EXPECT_EQ(call("create_profile", {{"item", {{"type", "Local"}}}}).second,
              failure("PROFILE_CREATE_FAILED", "invalid profile item type \"Local\""));
    EXPECT_EQ(call("create_profile", {{"item", {{"type", "remote"}}}}).second,
              failure("PROFILE_CREATE_FAILED", "url should not be null"));
    ASSERT_TRUE(
        call("create_profile", {{"item", {{"type", "local"}, {"name", "New"}}}, {"fileData", ""}}).first);
    auto items = call("get_profiles").second["items"];
    ASSERT_EQ(items.size(), 10u);  // five chain items, then the profile
    EXPECT_EQ(items[9]["name"], "New");
    // The four original items hold indexes 0 to 3, so the new chain items are 4 to 8, with the
    // merge item first.
    EXPECT_EQ(items[9]["option"]["merge"], items[4]["uid"]);
    std::ifstream file(home() / "profiles" / items[9]["file"].get<std::string>());
    // This check is needed before the next one, since peek also returns end-of-file on a stream
    // that failed to open. Together they show that empty file data creates an empty file.
    EXPECT_TRUE(file.good());
    EXPECT_EQ(file.peek(), std::char_traits<char>::eof());
}

}  // namespace
}  // namespace norvane::ipc
