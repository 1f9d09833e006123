/*
 * Runs the start-up file steps against a temporary home folder and compares what lands on disk and
 * in the log with the expected texts. Most tests go through the fixture's `start`, which writes
 * the documents and the DNS file and then waits for the background housekeeping, so that it does
 * not outlast the test's folder unnoticed. The environment set by the fixture decides which home
 * the steps use, so it must be in place before any of them runs. Tests that need an awkward start
 * (links, blocked folders, odd settings) plant it first, and the tests of the core name call that
 * one step directly.
 */
#include "src/app/init/first_run.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "src/app/init/dns_config.hpp"
#include "src/app/init/init_test_support.hpp"
#include "src/config/config.hpp"
#include "src/config/controller_endpoint.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::init {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using logging::Level;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Reads the expected text from the source tree's test data, whose root the build passes in as a
// macro; it is not a file of the temporary home.
std::string fixture(const std::string& name) {
    return read_file(fs::path(NORVANE_INIT_TESTDATA) / "first_run" / name);
}

// A home folder of its own, a fixed language and a private runtime folder.
class FirstRunTest : public ::testing::Test {
protected:
    // Declared first because the members below build their values from its path: members are
    // initialised in declaration order. Destruction runs the other way, so the variables are
    // released before the folder goes.
    TempDir data_;
    ScopedEnv env_{"XDG_DATA_HOME", data_.path().string()};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", data_.path().string()};
    ScopedEnv lang_{"LC_ALL", "en_US.UTF-8"};
    // Only a path here: the fixture makes no folder, so a test can see the home being created or
    // fill it beforehand.
    fs::path home_ = data_.path() / "com.norvane.pallow";

    // Runs the start-up file steps and waits for the background log
    // housekeeping, which reads this home folder too.
    Status start(logging::RecordCapture& capture) {
        // Both steps run even when the first fails, which lets a test check that the DNS file is
        // made beside a document that could not be.
        Status files = run(init_app_files());
        Status dns = run(write_default_dns_config());
        // The housekeeping runs once the folders are there, whatever became of the files.
        if (fs::is_directory(home_ / "logs" / "service")) {
            // Polls up to 1000 times with a pause of 1 ms, so at least about a second before it
            // gives up. Running out is not reported as a failure; the loop just ends.
            for (int i = 0; i < 1000; ++i) {
                // The emptiness check must come first, as `back()` on an empty vector is
                // undefined. Only the last debug message counts, so the wait ends once the
                // housekeeping's closing record is the newest one.
                if (!messages(capture, Level::Debug).empty() &&
                    messages(capture, Level::Debug).back() == "[Setup] 后台日志清理任务完成") {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // The documents' failure takes precedence; the DNS result is returned only when they
        // succeeded.
        return files ? dns : files;
    }

    fs::file_time_type mtime(const char* name) const { return fs::last_write_time(home_ / name); }
};

TEST_F(FirstRunTest, FirstStartCreatesFoldersAndDefaultFilesAndASecondChangesNothing) {
    {
        logging::RecordCapture capture;
        ASSERT_TRUE(start(capture));
        auto q = [&](const fs::path& p) { return files::quote_path(p); };
        // Compares the whole list, so a missing, additional or reordered record fails. Parents
        // come before their children, and the core check adds nothing at this level because the
        // default settings already name a shipped core.
        EXPECT_EQ(messages(capture, Level::Info),
                  (std::vector<std::string>{
                      "[Setup] Created app_home directory: " + q(home_),
                      "[Setup] Created app_profiles directory: " + q(home_ / "profiles"),
                      "[Setup] Created app_logs directory: " + q(home_ / "logs"),
                      "[Setup] Created service_logs directory: " + q(home_ / "logs" / "service"),
                      "[Setup] Created clash config at " + q(home_ / "config.yaml"),
                      "[Setup] Created pallow config at " + q(home_ / "pallow.yaml"),
                      "[Setup] Created profiles config at " + q(home_ / "profiles.yaml"),
                      "[Setup] Creating default DNS config file",
                  }));
    }
    std::string config = fixture("config.yaml");
    // The stored text holds markers for values that differ between runs. 19 is the length of
    // "@CONTROLLER_SOCKET@" and 8 below that of "@SECRET@"; change a marker and its length must
    // follow. A marker that is not found makes `replace` throw.
    config.replace(config.find("@CONTROLLER_SOCKET@"), 19, config::read_controller_endpoint());
    // The first run's secret is the installation's random one, never a fixed text.
    config.replace(config.find("@SECRET@"), 8, config::installation_controller_secret());
    EXPECT_EQ(read_file(home_ / "config.yaml"), config);
    EXPECT_EQ(read_file(home_ / "pallow.yaml"), fixture("pallow.yaml"));
    EXPECT_EQ(read_file(home_ / "profiles.yaml"), fixture("profiles.yaml"));
    EXPECT_EQ(read_file(home_ / "dns_config.yaml"), fixture("dns_config.yaml"));
    // Keeps only the nine permission bits, since `st_mode` also carries the file type.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile
        // in a lambda that returns the mode.
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(home_), 0700u);
    for (const char* name : {"config.yaml", "pallow.yaml", "profiles.yaml"})
        EXPECT_EQ(mode(home_ / name), 0600u);

    // Modification times are taken before the second start, because a file rewritten with
    // identical content would pass a comparison of texts alone.
    auto before = std::vector{mtime("config.yaml"), mtime("pallow.yaml"), mtime("profiles.yaml"),
                              mtime("dns_config.yaml")};
    // A fresh capture, so the records of the first start cannot satisfy the checks or the wait of
    // the second.
    logging::RecordCapture capture;
    ASSERT_TRUE(start(capture));
    EXPECT_TRUE(messages(capture, Level::Info).empty());
    auto debug = messages(capture, Level::Debug);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(), "[Config] clash_core配置验证通过: pallow-mihomo");
    EXPECT_EQ(before, (std::vector{mtime("config.yaml"), mtime("pallow.yaml"), mtime("profiles.yaml"),
                                   mtime("dns_config.yaml")}));
    EXPECT_EQ(read_file(home_ / "config.yaml"), config);
}

TEST_F(FirstRunTest, DefaultFilesReadBackAsWritten) {
    logging::RecordCapture capture;
    ASSERT_TRUE(start(capture));
    auto dns = run(files::read_yaml_mapping(home_ / "dns_config.yaml"));
    ASSERT_TRUE(dns) << dns.error().render();
    EXPECT_EQ(*dns, default_dns_config());
    auto clash = run(config::load_clash_config());
    EXPECT_EQ(clash, config::default_clash_config());
}

TEST_F(FirstRunTest, PresentEntriesAreLeftAloneWhateverTheyAre) {
    // Each entry has the wrong kind on purpose: a file where a folder belongs, then a folder where
    // a file belongs. The start must still succeed and make what is really missing, such as
    // "pallow.yaml".
    write_file(home_ / "profiles", "a file where the folder would be");
    fs::create_directories(home_ / "dns_config.yaml");
    write_file(home_ / "config.yaml", "mixed-port: 1\n");
    logging::RecordCapture capture;
    ASSERT_TRUE(start(capture));
    EXPECT_TRUE(fs::is_regular_file(home_ / "profiles"));
    EXPECT_TRUE(fs::is_directory(home_ / "dns_config.yaml"));
    EXPECT_EQ(read_file(home_ / "config.yaml"), "mixed-port: 1\n");
    EXPECT_TRUE(fs::exists(home_ / "pallow.yaml"));
}

TEST_F(FirstRunTest, FolderThatCannotBeCreatedStopsEverything) {
    // A regular file as the parent makes creating the folder fail with "Not a directory" for every
    // user; taking away permissions would not stop root.
    write_file(data_.path() / "blocker", "x");
    // Overrides the fixture's value until the test ends, so `home_` is not the folder used here.
    ScopedEnv blocked("XDG_DATA_HOME", (data_.path() / "blocker").string());
    auto s = run(init_app_files());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Failed to create app_home directory " +
                                       files::quote_path(data_.path() / "blocker" / "com.norvane.pallow") +
                                       ": Not a directory");
}

// The documents the user keeps elsewhere through links of theirs (a dotfiles
// folder made before the first start) are made where the links lead, owner
// only, and the links stay.
TEST_F(FirstRunTest, DefaultDocumentsAreMadeWhereTheUsersOwnLinksLead) {
    const fs::path dotfiles = data_.path() / "dotfiles";
    fs::create_directories(home_);
    fs::create_directories(dotfiles);
    // The relative target is resolved from the folder holding the link: "../dotfiles/config.yaml"
    // in the home leads to "dotfiles/config.yaml" beside it. The links dangle at first, as no
    // target file exists yet.
    for (const char* name : {"config.yaml", "pallow.yaml", "profiles.yaml"})
        fs::create_symlink(fs::path("../dotfiles") / name, home_ / name);
    logging::RecordCapture capture;
    ASSERT_TRUE(start(capture));
    for (const char* name : {"config.yaml", "pallow.yaml", "profiles.yaml"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::read_symlink(home_ / name), fs::path("../dotfiles") / name);
        EXPECT_TRUE(read_file(dotfiles / name).starts_with("# Norvane\n\n"));
        EXPECT_EQ(fs::status(dotfiles / name).permissions(), fs::perms(0600));
    }
    EXPECT_EQ(read_file(dotfiles / "pallow.yaml"), fixture("pallow.yaml"));
    EXPECT_EQ(read_file(dotfiles / "profiles.yaml"), fixture("profiles.yaml"));
}

// A document the user keeps elsewhere through a link of theirs whose folder
// is not there yet (a dotfiles checkout not made, a synced folder not
// mounted), or where no file can be made: the other documents are still
// made, the link stays, and the one failure names the link, where it leads
// and what to do.
TEST_F(FirstRunTest, ADocumentLinkThatCannotBeWrittenThroughKeepsNoOtherDocumentFromBeingMade) {
    // Pairs each file name with the word the failure message uses for it, "clash" for
    // "config.yaml".
    const std::pair<const char*, const char*> documents[] = {
        {"config.yaml", "clash"}, {"pallow.yaml", "pallow"}, {"profiles.yaml", "profiles"}};
    const bool have_sysfs = fs::is_directory("/sys/fs");
    for (const auto& [name, what] : documents) {
        // Up to six rounds, three documents by two kinds of unusable target; the sysfs half is
        // skipped where that folder is absent.
        for (const bool missing_folder : {true, false}) {
            if (!missing_folder && !have_sysfs) continue;
            SCOPED_TRACE(fmt::format("{} {}", name, missing_folder ? "into a missing folder" : "into sysfs"));
            // Each round needs an empty home, or documents made in the previous round would pass
            // as newly made. `remove_all` deletes a link itself and does not touch what it leads
            // to.
            fs::remove_all(home_);
            fs::create_directories(home_);
            // sysfs makes no file anyone asks for, root included.
            const fs::path folder =
                missing_folder ? data_.path() / "dotfiles" / "norvane" : fs::path("/sys/fs");
            const fs::path target = folder / name;
            fs::create_symlink(target, home_ / name);

            logging::RecordCapture capture;
            Status started = start(capture);
            ASSERT_FALSE(started);
            const std::string link = files::quote_path(home_ / name);
            const std::string why =
                missing_folder
                    ? fmt::format(
                          "leads to {}, whose folder {} is not there: the file is not written through "
                          "it, and the link is kept; make {} (or mount what belongs there), or remove "
                          "the link",
                          target.string(), folder.string(), folder.string())
                    : fmt::format(
                          "leads to {}, in {}, which this user cannot write (Permission denied): the "
                          "file is not written through it, and the link is kept; make {} writable (or "
                          "mount it writable), or remove the link",
                          target.string(), folder.string(), folder.string());
            EXPECT_EQ(started.error().render(),
                      fmt::format("Failed to create {} config: {} is a link that {}", what, link, why));
            EXPECT_EQ(fs::read_symlink(home_ / name), target);
            // `symlink_status` does not follow links, so even a dangling link left at the target
            // would be noticed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            for (const auto& [other, other_what] : documents) {
                if (std::string_view(other) == name) continue;
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home_ / other))) << other;
                EXPECT_TRUE(read_file(home_ / other).starts_with("# Norvane\n\n")) << other;
            }
            EXPECT_TRUE(fs::is_regular_file(home_ / "dns_config.yaml"));
        }
    }
}

// One settings file and what the check should log for it. `level_text` is "", "warn" or "info" and
// also selects the branch; `record` is the first message at that level, or at debug level when
// nothing is repaired.
struct CoreCase {
    const char* settings;
    const char* level_text;  // "" when nothing is repaired
    const char* record;
};

TEST_F(FirstRunTest, SettingsNameOneOfTheShippedCores) {
    // The match is exact: "Pallow-Mihomo" differs only in case and is repaired. A name that is
    // absent is logged as information, a wrong one as a warning.
    const CoreCase cases[] = {
        {"clash_core: pallow-mihomo-alpha\n", "", "[Config] clash_core配置验证通过: pallow-mihomo-alpha"},
        {"clash_core: other-core\n", "warn",
         "[Config] 启动时发现无效的clash_core配置: 'other-core', 将自动修正为 'pallow-mihomo'"},
        {"clash_core: Pallow-Mihomo\n", "warn",
         "[Config] 启动时发现无效的clash_core配置: 'Pallow-Mihomo', 将自动修正为 'pallow-mihomo'"},
        // A restored archive's name, escaped where it is logged.
        {"clash_core: \"a\\nb\\e[2J\\u202e\"\n", "warn",
         "[Config] 启动时发现无效的clash_core配置: 'a\\nb\\u{1b}[2J\\u{202e}', 将自动修正为 'pallow-mihomo'"},
        {"language: en\n", "info", "[Config] 启动时发现未配置clash_core, 将设置为默认值 'pallow-mihomo'"},
    };
    for (const auto& c : cases) {
        write_file(home_ / "pallow.yaml", c.settings);
        // Starts with a mode others can read, so the check for 0600 below shows that the repair
        // narrowed it.
        fs::permissions(home_ / "pallow.yaml", fs::perms(0644), fs::perm_options::replace);
        logging::RecordCapture capture;
        ASSERT_TRUE(run(validate_pallow_config())) << c.settings;
        std::string text = read_file(home_ / "pallow.yaml");
        // Compared as a `string_view` because `==` on two `const char*` would compare addresses. A
        // valid name must leave the text byte for byte, with no header added.
        if (std::string_view(c.level_text).empty()) {
            EXPECT_EQ(text, c.settings);
            EXPECT_EQ(messages(capture, Level::Debug).front(), c.record);
            continue;
        }
        auto level = std::string_view(c.level_text) == "warn" ? Level::Warn : Level::Info;
        EXPECT_EQ(messages(capture, level).front(), c.record);
        EXPECT_TRUE(text.starts_with("# Norvane Config\n\n")) << text;
        // The line break in the search text matters: without it "pallow-mihomo-alpha" would match
        // as well.
        EXPECT_NE(text.find("clash_core: pallow-mihomo\n"), std::string::npos);
        EXPECT_EQ(fs::status(home_ / "pallow.yaml").permissions(), fs::perms(0600));
        auto info = messages(capture, Level::Info);
        // The store's update is logged last. In the case without a core name the first and last
        // information records are therefore different messages.
        EXPECT_EQ(info.back(), "[Config] 内存配置已强制更新，新的clash_core: Some(\"pallow-mihomo\")");
        auto settings = run(config::Config::pallow());
        EXPECT_EQ(settings.committed()->clash_core, "pallow-mihomo");
    }
}

TEST_F(FirstRunTest, UnreadableSettingsAreLeftAsTheyAre) {
    // The bracket is never closed, so this is not valid YAML. The step still reports success and
    // must not replace the text with a repaired document, which would lose what the user wrote.
    write_file(home_ / "pallow.yaml", "clash_core: [broken\n");
    ASSERT_TRUE(run(validate_pallow_config()));
    EXPECT_EQ(read_file(home_ / "pallow.yaml"), "clash_core: [broken\n");
}

}  // namespace
}  // namespace norvane::init
