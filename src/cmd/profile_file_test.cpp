/*
 * Checks saving a profile's text from the page down to the file on disk, together with the helpers
 * that vet its name, tell whether it feeds the running configuration and remove its item. The
 * fixture gives each test a temporary data folder, a stub core folder and a committed profile list
 * in which "cur" is current and "other" is not. That difference decides the path: "other" is only
 * checked, while "cur" is also applied.
 */
#include "src/cmd/profile_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/platform/testing/temp_home.hpp"

namespace norvane::cmd {
namespace {

namespace fs = std::filesystem;
using enhance::ValidationOutcome;
using namespace platform::testing;

// A file that cannot be opened reads as empty text. Binary mode keeps line ends exactly as they
// were written.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

config::PrfItem item(std::string uid, std::string type, std::string file) {
    config::PrfItem i;
    i.uid = std::move(uid);
    i.itype = std::move(type);
    i.file = std::move(file);
    return i;
}

// "x..y.js" passes because ".." is refused as a whole name, not as part of one.
TEST(ProfileFileName, OnlyOnePlainNameIsAccepted) {
    for (std::string_view good : {"a.yaml", "Merge.yaml", "x..y.js"})
        EXPECT_TRUE(ensure_single_file_name(good)) << good;
    for (std::string_view bad :
         {"", ".", "..", "../x.yaml", "a/b.yaml", "a\\b.yaml", "C:x.yaml", "/etc/passwd"}) {
        auto checked = ensure_single_file_name(bad);
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error().render(), "profile file must be a single filename");
    }
}

// "p1" links only the merge item "m1", so "Script" counts through the global item of that name,
// although the document holds no item with that uid. "p2" exists but nothing links it to the
// current profile.
TEST(ProfileFileOwner, TheCurrentProfileAndItsChainItemsBuildTheRuntime) {
    config::IProfiles doc;
    doc.current = "p1";
    auto current = item("p1", "local", "p1.yaml");
    current.option = config::PrfOption{};
    current.option->merge = "m1";
    doc.items = {current, item("m1", "merge", "m1.yaml"), item("p2", "local", "p2.yaml")};
    struct Case {
        std::string_view uid;
        bool affects;
    } cases[] = {{"p1", true},
                 {"m1", true},
                 {"Script", true},
                 {"p2", false},
                 // The global items run after the profile's own ones, always.
                 {"Merge", true}};
    for (const auto& c : cases) EXPECT_EQ(is_current_profile_file(doc, c.uid), c.affects) << c.uid;
    doc.current.reset();
    EXPECT_FALSE(is_current_profile_file(doc, "p1"));

    // Works on a copy, so the document keeps its three items. Taking "m1" leaves two, and an
    // unknown uid leaves those two alone.
    auto items = *doc.items;
    EXPECT_EQ(take_profile_item_file(items, "m1"), "m1.yaml");
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(take_profile_item_file(items, "nope"), std::nullopt);
    EXPECT_EQ(items.size(), 2u);
}

class SaveProfileFile : public ::testing::Test {
protected:
    SaveProfileFile()
        : data_env_("XDG_DATA_HOME", tmp_.path().string()), stub_env_("NORVANE_STUB_CORE", std::nullopt) {
        fs::create_directories(profiles_dir());
        // This setting outlives the fixture object, so the destructor has to clear it for later
        // tests.
        validate::set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });
        auto profiles = run(config::Config::profiles());
        profiles.edit_draft([](config::IProfiles& doc) {
            doc.current = "cur";
            doc.items = {item("cur", "local", "cur.yaml"), item("other", "local", "other.yaml")};
        });
        profiles.commit();
    }
    ~SaveProfileFile() override { validate::set_core_dir_provider(nullptr); }

    fs::path profiles_dir() const { return tmp_.path() / "com.norvane.pallow" / "profiles"; }

    // Must stay declared before data_env_, whose initializer reads its path.
    TempDir tmp_;
    ScopedEnv data_env_, stub_env_;
};

// The same unknown uid succeeds without text and fails with it, so absent text has to end the save
// before the item is looked up.
TEST_F(SaveProfileFile, NothingToSaveTouchesNothing) {
    auto saved = run(save_profile_file("missing", std::nullopt));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, ValidationOutcome::Status::Valid);
    auto unknown = run(save_profile_file("missing", "a: 1\n"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().render(), "failed to get the profile item \"uid:missing\"");
}

// No "other.yaml" exists beforehand, so going back to the previous state means having no file. A
// rejected text is still a successful result, carrying the status Invalid.
TEST_F(SaveProfileFile, ARejectedNewFileIsRemovedAndAValidOneKept) {
    auto rejected = run(save_profile_file("other", "proxies: [\n"));
    ASSERT_TRUE(rejected) << rejected.error().render();
    EXPECT_EQ(rejected->status, ValidationOutcome::Status::Invalid);
    EXPECT_FALSE(fs::exists(profiles_dir() / "other.yaml"));

    auto kept = run(save_profile_file("other", "proxies: []\n"));
    ASSERT_TRUE(kept) << kept.error().render();
    EXPECT_EQ(kept->status, ValidationOutcome::Status::Valid);
    EXPECT_EQ(read_file(profiles_dir() / "other.yaml"), "proxies: []\n");
}

TEST_F(SaveProfileFile, AnApplyThatCannotRunPutsThePreviousTextBack) {
    std::ofstream(profiles_dir() / "cur.yaml") << "proxies: []\n";
    // Another update holds the core manager: the saved file goes back.
    auto manager = manager::core_manager();
    ASSERT_TRUE(manager->try_begin_update());
    auto saved = run(save_profile_file("cur", "rules: []\n"));
    // Released before the assertions, because a failing ASSERT leaves the function at once and
    // would keep the flag held for later tests.
    manager->release_update_flag();
    ASSERT_TRUE(saved) << saved.error().render();
    EXPECT_EQ(saved->status, ValidationOutcome::Status::Busy);
    EXPECT_EQ(read_file(profiles_dir() / "cur.yaml"), "proxies: []\n");
}

}  // namespace
}  // namespace norvane::cmd
