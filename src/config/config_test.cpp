/*
 * Exercises the creation cell, the update lock, the process-wide store and the saving of stored
 * documents through symbolic links. The GlobalStoreTest tests share one home folder and, when run
 * in one process, one store, so edits made by one can be seen by the next; tests that depend on
 * the very first load run in a fresh process. A write failure is provoked by putting a directory
 * where the file belongs, and a file removed before a save shows whether the save wrote it. The
 * link tests each set up a temporary home of their own.
 */
#include "src/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "libs/logging/capture.hpp"
#include "src/config/clash.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/config/snapshot.hpp"
#include "src/platform/testing/temp_home.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace platform::testing;

// Runs the task on the runtime's executor while the test thread goes on, for tests that must act
// while it is still suspended. An exception thrown by the task comes out of the future's get().
template <class T>
std::future<T> start(runtime::Task<T> task) {
    return asio::co_spawn(runtime::global().task_executor(), std::move(task), asio::use_future);
}

bool has_message(const logging::RecordCapture& capture, std::string_view prefix) {
    for (const auto& r : capture.records()) {
        if (r.message.starts_with(prefix)) return true;
    }
    return false;
}

// ------------------------------------------------------------- the cell

Config small_config(std::string current) {
    IProfiles profiles;
    profiles.current = std::move(current);
    return Config(IClashTemp{}, IPallow{}, std::move(profiles), IRuntime{});
}

TEST(ConfigCellTest, ConcurrentCallersShareOneCreation) {
    ConfigCell cell;
    std::atomic<int> loads{0};
    std::promise<void> release;
    // Shared, because the loader must be copyable to fit in a std::function, and a lambda holding
    // a plain std::future is not.
    auto gate = release.get_future().share();
    auto loader = [&loads, gate]() -> runtime::Task<Config> {
        loads.fetch_add(1);
        // Keeps the creation unfinished until the test releases it, so both calls are made while
        // no store exists yet. Either of them may become the creator.
        co_await runtime::run_blocking([gate] { gate.wait(); });
        co_return small_config("once");
    };
    auto first = start(cell.get(loader));
    auto second = start(cell.get(loader));
    // Whichever call loads, neither can finish before the release: a timeout here means the second
    // call is waiting and has not returned a half-made store.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    release.set_value();
    const Config* a = first.get();
    const Config* b = second.get();
    EXPECT_EQ(a, b);
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(a->profiles_draft().committed()->current, "once");
    EXPECT_EQ(run(cell.get(loader)), a);
    EXPECT_EQ(loads.load(), 1);
}

TEST(ConfigCellTest, FailedCreationLeavesTheCellForTheNextCaller) {
    ConfigCell cell;
    auto broken = []() -> runtime::Task<Config> {
        // The co_return after the throw makes the lambda a coroutine, so the exception travels
        // through the awaited task into ConfigCell::get.
        throw std::runtime_error("loader dropped");
        co_return small_config("never");
    };
    EXPECT_THROW(run(cell.get(broken)), std::runtime_error);
    auto good = []() -> runtime::Task<Config> { co_return small_config("second"); };
    // This call would hang if the failed one had kept the gate, and could not return "second" if
    // the failed one had marked the cell as set.
    EXPECT_EQ(run(cell.get(good))->profiles_draft().committed()->current, "second");
}

TEST(ConfigCellTest, DocumentTypeNames) {
    Config c = small_config("x");
    EXPECT_EQ(c.clash_draft().type_name(), "app_lib::config::clash::IClashTemp");
    EXPECT_EQ(c.pallow_draft().type_name(), "app_lib::config::pallow::IPallow");
    EXPECT_EQ(c.runtime_draft().type_name(), "app_lib::config::runtime::IRuntime");
    EXPECT_FALSE(c.runtime_draft().committed()->config);
}

TEST(ConfigUpdateLockTest, TryLockFailsWhileHeld) {
    auto held = run(lock_config_update());
    EXPECT_FALSE(try_lock_config_update());
    held.release();
    // The guard obtained here is a temporary and gives the lock back at the end of the statement,
    // so later tests find it free.
    EXPECT_TRUE(try_lock_config_update());
}

// ------------------------------------------------------ the global store

// One home folder for the process-wide store, prepared before its first use.
class GlobalStoreTest : public ::testing::Test {
protected:
    // Both statics are made on the first call and in this order, since the folder's files are
    // written below data's path. The files are written once per process, not once per test.
    static const fs::path& home() {
        static TempDir data;
        static fs::path home = [] {
            fs::path h = data.path() / "com.norvane.pallow";
            write_file(h / "config.yaml", "mixed-port: 7000\nsecret: mine\n");
            write_file(h / "pallow.yaml", "language: en\nenable_tun_mode: true\n");
            write_file(h / "profiles.yaml",
                       "current: L1\nitems:\n- uid: L1\n  type: local\n  file: L1.yaml\n");
            return h;
        }();
        return home;
    }
    // Built before each test body. home() gives the application's own folder, so the variable gets
    // its parent: the code under test adds "com.norvane.pallow" itself.
    ScopedEnv env_{"XDG_DATA_HOME", home().parent_path().string()};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", home().parent_path().string()};

    // Removes the directories that tests put in the place of files, so the next save can write
    // there again; plain files are kept.
    void TearDown() override {
        std::error_code ec;
        for (const char* name : {"config.yaml", "pallow.yaml", "profiles.yaml"}) {
            if (fs::is_directory(home() / name, ec)) fs::remove_all(home() / name, ec);
        }
        // Hooks capture a test's local variables by reference, and those are gone once its body
        // ends. Leaving the hooks installed would let a later test call into them.
        set_config_hooks({});
    }
};

// The first use loads the store, so the test runs in a fresh process: the
// other tests change the documents it reads.
TEST_F(GlobalStoreTest, LoadsTheHomeFolderOnceAndSharesTheDocuments) {
    isolation::expect_in_fresh_process([] {
        const Config* a = run(global_config());
        const Config* b = run(global_config());
        EXPECT_EQ(a, b);
        auto clash = run(Config::clash());
        EXPECT_EQ(*clash.committed()->find("mixed-port"), values::YamlValue(7000));
        auto profiles = run(Config::profiles());
        // The same object, not just equal content: the handle from Config::profiles and the
        // store's own draft share one state.
        EXPECT_EQ(profiles.committed().get(), a->profiles_draft().committed().get());
        EXPECT_EQ(run(Config::pallow()).committed()->language, "en");
    });
}

TEST_F(GlobalStoreTest, SaveAllCommitsPendingDraftsAndWritesTheThreeFiles) {
    auto pallow = run(Config::pallow());
    pallow.edit_draft([](IPallow& s) { s.language = "de"; });
    logging::RecordCapture capture;
    run(save_all_configs());
    EXPECT_FALSE(pallow.has_draft());
    EXPECT_EQ(pallow.committed()->language, "de");
    EXPECT_NE(read_file(home() / "pallow.yaml").find("language: de"), std::string::npos);
    EXPECT_TRUE(read_file(home() / "config.yaml").starts_with("# Generated by Norvane\n\n"));
    EXPECT_TRUE(read_file(home() / "profiles.yaml").starts_with("# Profiles Config for Norvane\n\n"));
    EXPECT_TRUE(has_message(capture, "[Config] save all draft data finished"));
}

TEST_F(GlobalStoreTest, SaveAllGoesOnWhenOneSaveFails) {
    fs::remove(home() / "config.yaml");
    fs::remove(home() / "profiles.yaml");
    fs::remove(home() / "pallow.yaml");
    // A directory under this name can't be replaced by a file, so the settings save fails; the two
    // files removed above must still come back.
    fs::create_directories(home() / "pallow.yaml");
    logging::RecordCapture capture;
    run(save_all_configs());
    EXPECT_TRUE(fs::is_regular_file(home() / "config.yaml"));
    EXPECT_TRUE(fs::is_regular_file(home() / "profiles.yaml"));
    EXPECT_TRUE(has_message(capture, "[[Config]] failed to replace file"));
    EXPECT_TRUE(has_message(capture, "[Config] save all draft data finished"));
}

TEST_F(GlobalStoreTest, SaveAllWritesProfilesOnlyAfterTheProfilesLockIsFree) {
    auto held = run(lock_profiles_update());
    fs::remove(home() / "config.yaml");
    fs::remove(home() / "pallow.yaml");
    fs::remove(home() / "profiles.yaml");
    // Started and not run to its end: the test itself holds the profiles lock, so waiting for the
    // save here would never finish.
    auto saving = start(save_all_configs());
    // Waits up to 500 times 2 ms, about one second, for the two saves that need no profiles lock,
    // and stops as soon as both files exist.
    for (int i = 0; i < 500 && !(fs::exists(home() / "config.yaml") && fs::exists(home() / "pallow.yaml"));
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(fs::exists(home() / "config.yaml"));
    EXPECT_TRUE(fs::exists(home() / "pallow.yaml"));
    EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(home() / "profiles.yaml"));
    // Must come before saving.get(), which returns only after the profiles save has taken the
    // lock.
    held.release();
    saving.get();
    EXPECT_TRUE(fs::exists(home() / "profiles.yaml"));
}

TEST_F(GlobalStoreTest, TurnOffTunSavesAndRefreshes) {
    std::vector<RefreshKind> refreshed;
    int trays = 0;
    // The tray hook fails on each call, which checks that turn_off_tun_setting drops the tray's
    // failure: its status must still be a success below.
    set_config_hooks({[&](RefreshKind k) { refreshed.push_back(k); },
                      [&]() -> runtime::Task<Status> {
                          ++trays;
                          co_return fail("no tray here");
                      }});
    auto pallow = run(Config::pallow());
    // The second round starts with TUN mode already off: the refresh and the tray update happen
    // all the same, which makes two of each.
    for (bool before : {true, false}) {
        pallow.edit_draft([before](IPallow& s) { s.enable_tun_mode = before; });
        pallow.commit();
        ASSERT_TRUE(run(turn_off_tun_setting()));
        EXPECT_EQ(pallow.committed()->enable_tun_mode, false);
        EXPECT_NE(read_file(home() / "pallow.yaml").find("enable_tun_mode: false"), std::string::npos);
    }
    EXPECT_EQ(refreshed, (std::vector<RefreshKind>{RefreshKind::Settings, RefreshKind::Settings}));
    EXPECT_EQ(trays, 2);

    fs::remove(home() / "pallow.yaml");
    // Makes the save fail. The refresh count must stay at 2, since the hooks are called only after
    // a successful write.
    fs::create_directories(home() / "pallow.yaml");
    EXPECT_FALSE(run(turn_off_tun_setting()));
    EXPECT_EQ(refreshed.size(), 2u);
    EXPECT_EQ(pallow.committed()->enable_tun_mode, false);
}

TEST_F(GlobalStoreTest, CommitProfilesDraftWritesTheCommittedDocumentAndNeverAPendingEdit) {
    auto profiles = run(Config::profiles());
    // Goes into the committed document directly, while the edit after it stays in the draft; the
    // two values then show which one reaches the file.
    ASSERT_TRUE(run(profiles.with_data_modify([](IProfiles p) -> runtime::Task<Result<IProfiles>> {
        p.current = "picked";
        co_return p;
    })));
    profiles.edit_draft([](IProfiles& p) { p.current = "pending"; });
    ASSERT_TRUE(run(commit_profiles_draft()));
    EXPECT_TRUE(profiles.has_draft());
    EXPECT_EQ(profiles.committed()->current, "picked");
    std::string written = read_file(home() / "profiles.yaml");
    EXPECT_NE(written.find("current: picked"), std::string::npos) << written;
    EXPECT_EQ(written.find("pending"), std::string::npos) << written;
    // Drops the pending edit, which the next save_all_configs in this process would otherwise
    // commit and write.
    profiles.discard();

    // A write that fails is reported and installs nothing.
    auto before = profiles.committed();
    fs::remove(home() / "profiles.yaml");
    fs::create_directories(home() / "profiles.yaml");
    EXPECT_FALSE(run(commit_profiles_draft()));
    // The same pointer as before the failed write, so no new document was installed, not even an
    // equal one.
    EXPECT_EQ(profiles.committed().get(), before.get());
    EXPECT_TRUE(fs::is_directory(home() / "profiles.yaml"));
}

TEST_F(GlobalStoreTest, DraftsOfAnOpenCommitGroupAreNeitherCommittedNorWritten) {
    auto pallow = run(Config::pallow());
    auto clash = run(Config::clash());
    {
        // Opens a commit group over both drafts. While it is open try_begin_commit refuses, so the
        // saves write the committed documents and leave the drafts pending.
        auto group = draft::run_checks_until_failure({&pallow, &clash});
        ASSERT_TRUE(group);
        pallow.edit_draft([](IPallow& s) {
            s.language = "grouped";
            s.enable_tun_mode = true;
        });
        clash.edit_draft([](IClashTemp& c) { c.insert("mode", values::YamlValue("global")); });

        run(save_all_configs());
        EXPECT_TRUE(pallow.has_draft());
        EXPECT_NE(pallow.committed()->language, "grouped");
        EXPECT_EQ(read_file(home() / "pallow.yaml").find("language: grouped"), std::string::npos);
        EXPECT_EQ(read_file(home() / "config.yaml").find("mode: global"), std::string::npos);

        // TUN mode goes off in memory and in the file, without the group's change.
        ASSERT_TRUE(run(turn_off_tun_setting()));
        EXPECT_EQ(pallow.committed()->enable_tun_mode, false);
        EXPECT_NE(pallow.committed()->language, "grouped");
        std::string settings = read_file(home() / "pallow.yaml");
        EXPECT_NE(settings.find("enable_tun_mode: false"), std::string::npos);
        EXPECT_EQ(settings.find("language: grouped"), std::string::npos);
        // Reads the group's draft, where the edit above had set it to true: without the change
        // made there, the group's commit would switch TUN mode on again.
        EXPECT_EQ(pallow.latest()->enable_tun_mode, false);
    }  // rolled back
    // The group left its scope without a commit, so its drafts are gone. TUN mode stays off
    // because it had been put into the committed settings apart from the draft.
    EXPECT_FALSE(pallow.has_draft());
    EXPECT_NE(pallow.committed()->language, "grouped");
    EXPECT_EQ(pallow.committed()->enable_tun_mode, false);
}

TEST_F(GlobalStoreTest, AppendAddsToTheStoreWithoutWritingTheFile) {
    fs::remove(home() / "profiles.yaml");
    PrfItem item;
    item.uid = "m-appended";
    item.itype = "merge";
    ASSERT_TRUE(run(append_profile_item(item)));
    EXPECT_TRUE(find_profile_item(*run(Config::profiles()).committed(), "m-appended"));
    EXPECT_FALSE(fs::exists(home() / "profiles.yaml"));
}

// The program's own load and save: the store's first load reads a
// hand-edited "Items:" as no profiles, the item the start adds is committed
// and written, and the user's entries, their links and tokens, are kept in a
// copy beside the file before that save replaces it.
TEST(ProfilesLoadAndSave, TheUsersEntriesUnderAKeyTheReaderSkipsAreKeptBeforeTheFirstSave) {
    // The store loads once per process, so this home must be in place before anything else has
    // used the store.
    isolation::expect_in_fresh_process([] {
        static TempDir data;
        const fs::path home = data.path() / "com.norvane.pallow";
        // The reader knows "items"; the capital letter makes this a key it skips, so the entry
        // below never becomes a profile.
        const std::string text =
            "current: RMine0000001\n"
            "Items:\n"
            "- uid: RMine0000001\n"
            "  type: remote\n"
            "  name: Mine\n"
            "  file: RMine0000001.yaml\n"
            "  url: https://sub.example.com/s?token=secret-token\n";
        write_file(home / "profiles.yaml", text);
        ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
        ScopedEnv runtime_env{"XDG_RUNTIME_DIR", data.path().string()};

        logging::RecordCapture capture;
        const Config* store = run(global_config());
        ASSERT_TRUE(store->profiles_draft().committed()->items);
        EXPECT_TRUE(store->profiles_draft().committed()->items->empty());
        PrfItem merge;
        merge.uid = "Merge";
        merge.itype = "merge";
        ASSERT_TRUE(run(append_profile_item(merge)));
        ASSERT_TRUE(run(commit_profiles_draft()));

        std::string saved = read_file(home / "profiles.yaml");
        EXPECT_NE(saved.find("uid: Merge"), std::string::npos) << saved;
        // The token sits only in the skipped entry, so its absence shows that the save did not
        // carry that entry over, and the copy has to hold it.
        EXPECT_EQ(saved.find("secret-token"), std::string::npos) << saved;
        std::vector<fs::path> copies;
        for (const auto& e : fs::directory_iterator(home)) {
            // Only the beginning of the copy's name is fixed in the test, so the folder is
            // searched and exactly one match is required.
            if (e.path().filename().string().starts_with("profiles.yaml.skipped-keys-"))
                copies.push_back(e.path());
        }
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), text);
        EXPECT_TRUE(has_message(capture,
                                "[Config] the profiles file \"" + (home / "profiles.yaml").string() +
                                    "\" holds keys that are not read (\"Items\"); its content is kept in \"" +
                                    copies[0].string() + "\""));
    });
}

// Settings and the profiles list the user keeps elsewhere through links of
// theirs (a dotfiles folder) are saved where the links lead, and the links
// stay, whichever save writes them (the settings, the profiles list, a
// settings change put back after a failure). Once the place a link leads to
// is one another account may change (opened since the start), no save writes
// through it or replaces it: each fails, naming the link.
TEST(DocumentLinks, SettingsAndProfilesAreSavedThroughTheUsersOwnLinksAndNeverAnotherAccountsWay) {
    TempDir data;
    ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
    const fs::path home = data.path() / "com.norvane.pallow";
    const fs::path dotfiles = data.path() / "dotfiles";
    fs::create_directories(home);
    fs::create_directories(dotfiles);
    write_file(dotfiles / "pallow.yaml", "language: en\n");
    write_file(dotfiles / "profiles.yaml", "current: null\nitems: []\n");
    fs::create_symlink(dotfiles / "pallow.yaml", home / "pallow.yaml");
    // One link is absolute and the other relative. The relative one counts from the home folder,
    // and both targets must read back unchanged, letter by letter.
    fs::create_symlink("../dotfiles/profiles.yaml", home / "profiles.yaml");

    IPallow settings;
    settings.language = "de";
    ASSERT_TRUE(run(save_pallow_config(settings)));
    IProfiles profiles{std::nullopt, std::vector<PrfItem>{}};
    PrfItem merge;
    merge.uid = "Merge";
    merge.itype = "merge";
    profiles.items->push_back(merge);
    ASSERT_TRUE(run(persist_profiles(profiles)));
    // Taken while the file says "de". The save of "fr" after it is what the restore undoes, so
    // "de" is expected at the end, written through the link once more.
    auto snapshot = run(capture_config_snapshot());
    ASSERT_TRUE(snapshot);
    settings.language = "fr";
    ASSERT_TRUE(run(save_pallow_config(settings)));
    ASSERT_TRUE(run(restore_config_snapshot(std::move(*snapshot))));

    EXPECT_EQ(fs::read_symlink(home / "pallow.yaml"), dotfiles / "pallow.yaml");
    EXPECT_EQ(fs::read_symlink(home / "profiles.yaml"), "../dotfiles/profiles.yaml");
    EXPECT_NE(read_file(dotfiles / "pallow.yaml").find("language: de"), std::string::npos);
    EXPECT_TRUE(read_file(dotfiles / "pallow.yaml").starts_with("# Norvane Config\n\n"));
    EXPECT_NE(read_file(dotfiles / "profiles.yaml").find("uid: Merge"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dotfiles / "profiles.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // subscription links carry tokens

    // The dotfiles folder opened to everyone since.
    ASSERT_EQ(::chmod(dotfiles.c_str(), 0777), 0);
    // Mode 0777 without the sticky bit lets any user rename or replace entries of the folder. Both
    // files are read first, to show afterwards that the refused saves changed nothing.
    const std::string before_settings = read_file(dotfiles / "pallow.yaml");
    const std::string before_profiles = read_file(dotfiles / "profiles.yaml");
    // Both failures end alike; each is prefixed with the path of its own link, not with the
    // target's path.
    const std::string why = fmt::format(
        "is a link that leads into {}, which every user may change (mode 0777, no sticky bit): the file is "
        "not "
        "written through it, and the link is kept",
        dotfiles.string());
    auto saved = run(save_pallow_config(settings));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().render(), fmt::format("\"{}\" {}", (home / "pallow.yaml").string(), why));
    auto persisted = run(persist_profiles(IProfiles{}));
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().render(), fmt::format("\"{}\" {}", (home / "profiles.yaml").string(), why));
    EXPECT_TRUE(fs::is_symlink(home / "pallow.yaml"));
    EXPECT_TRUE(fs::is_symlink(home / "profiles.yaml"));
    EXPECT_EQ(read_file(dotfiles / "pallow.yaml"), before_settings);
    EXPECT_EQ(read_file(dotfiles / "profiles.yaml"), before_profiles);
    ::chmod(dotfiles.c_str(), 0700);
}

// A link of the user's to settings not made yet (a dotfiles folder set up
// before the first save): a change that fails is put back by taking away
// the file the failed save made where the link leads, and the link stays.
TEST(DocumentLinks, AChangePutBackThroughALinkToAFileNotMadeYetKeepsTheLink) {
    TempDir data;
    ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
    const fs::path home = data.path() / "com.norvane.pallow";
    const fs::path dotfiles = data.path() / "dotfiles";
    fs::create_directories(home);
    fs::create_directories(dotfiles);
    fs::create_symlink(dotfiles / "pallow.yaml", home / "pallow.yaml");

    // Records that there is no settings file behind the link, so the restore has to remove a file
    // and not to write one.
    auto snapshot = run(capture_config_snapshot());
    ASSERT_TRUE(snapshot);
    IPallow settings;
    settings.language = "de";
    ASSERT_TRUE(run(save_pallow_config(settings)));
    ASSERT_TRUE(fs::exists(dotfiles / "pallow.yaml"));
    ASSERT_TRUE(run(restore_config_snapshot(std::move(*snapshot))));

    EXPECT_TRUE(fs::is_symlink(home / "pallow.yaml"));
    EXPECT_EQ(fs::read_symlink(home / "pallow.yaml"), dotfiles / "pallow.yaml");
    // symlink_status does not follow links, so anything left under the target's name, even a
    // dangling link, would fail this check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dotfiles / "pallow.yaml")));
}

// The core configuration the user keeps elsewhere through a link of theirs
// is saved where the link leads, as the settings and the profile list are:
// a save of the document, and the save a load makes when it gives the file
// the installation's secret. The link stays.
TEST(DocumentLinks, TheCoreConfigurationIsSavedThroughTheUsersOwnLink) {
    TempDir data;
    ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
    const fs::path home = data.path() / "com.norvane.pallow";
    const fs::path dotfiles = data.path() / "dotfiles";
    fs::create_directories(home);
    fs::create_directories(dotfiles);
    fs::create_symlink("../dotfiles/config.yaml", home / "config.yaml");

    IClashTemp doc = default_clash_config();
    doc.insert("mixed-port", values::YamlValue(std::int64_t{7000}));
    ASSERT_TRUE(run(save_clash_config(doc)));
    EXPECT_EQ(fs::read_symlink(home / "config.yaml"), "../dotfiles/config.yaml");
    EXPECT_TRUE(read_file(dotfiles / "config.yaml").starts_with("# Generated by Norvane\n\n"));
    EXPECT_NE(read_file(dotfiles / "config.yaml").find("mixed-port: 7000"), std::string::npos);

    // A second document, with a secret that the load replaces by the installation's own. Port 7001
    // differs from the 7000 saved above, so the last check shows that the load kept the file's
    // other values.
    write_file(dotfiles / "config.yaml", "mixed-port: 7001\nsecret: set-your-secret\n");
    IClashTemp loaded = run(load_clash_config());
    EXPECT_EQ(fs::read_symlink(home / "config.yaml"), "../dotfiles/config.yaml");
    const std::string saved = read_file(dotfiles / "config.yaml");
    EXPECT_NE(saved.find("secret: " + installation_controller_secret()), std::string::npos) << saved;
    EXPECT_NE(saved.find("mixed-port: 7001"), std::string::npos) << saved;
}

// Every save of a document whose link leads into a folder that is not there
// (a dotfiles checkout not made yet, a synced folder not mounted) fails the
// same way: naming the link, where it leads and what to do; nothing is made
// and the link stays.
TEST(DocumentLinks, ASaveThroughALinkIntoAMissingFolderNamesTheLinkAndWhatToDo) {
    TempDir data;
    ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
    const fs::path home = data.path() / "com.norvane.pallow";
    // Two levels are missing, so the check at the end would also notice a parent folder made on
    // the way.
    const fs::path folder = data.path() / "sync" / "norvane";
    fs::create_directories(home);
    struct Case {
        const char* name;
        std::function<Status()> save;
    };
    const Case cases[] = {
        {"pallow.yaml", [] { return run(save_pallow_config(IPallow{})); }},
        {"profiles.yaml", [] { return run(persist_profiles(IProfiles{})); }},
        {"config.yaml", [] { return run(save_clash_config(default_clash_config())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_symlink(folder / c.name, home / c.name);
        Status saved = c.save();
        ASSERT_FALSE(saved);
        // Placeholder {0} is the link, {1} its target and {2} the missing folder, which the text
        // names twice.
        EXPECT_EQ(
            saved.error().render(),
            fmt::format("\"{0}\" is a link that leads to {1}, whose folder {2} is not there: the file is "
                        "not written through it, and the link is kept; make {2} (or mount what belongs "
                        "there), or remove the link",
                        (home / c.name).string(), (folder / c.name).string(), folder.string()));
        EXPECT_EQ(fs::read_symlink(home / c.name), folder / c.name);
    }
    EXPECT_FALSE(fs::exists(data.path() / "sync"));
}

}  // namespace
}  // namespace norvane::config
