/*
 * Checks the path functions of norvane::dirs, the encryption key file, the identity digest and the
 * socket names against temporary folders. The DirsTest fixture points XDG_DATA_HOME into such a
 * folder, so the home folder resolves below it, and its tests plant files or folders there to
 * force failures. The socket tests redirect XDG_RUNTIME_DIR instead. The running mode and the
 * resource provider outlive a single test, so the tests that change them set them back at their
 * end.
 */
#include "src/utils/dirs/dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "libs/logging/capture.hpp"
#include "src/platform/testing/temp_home.hpp"
#include "src/utils/runstate/running_mode.hpp"

namespace norvane::dirs {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

using platform::testing::read_file;
using platform::testing::write_file;

// Relies on no home folder being pinned in this process: app_home_dir() prefers a pinned path and
// would then ignore XDG_DATA_HOME.
class DirsTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so tmp_ must stay first: data_, home_ and
    // data_home_ are built from it in turn. data_ is only a name at this point, not a folder on
    // disk.
    TempDir tmp_;
    fs::path data_ = tmp_.path() / "data";
    fs::path home_ = data_ / "com.norvane.pallow";
    ScopedEnv data_home_{"XDG_DATA_HOME", data_.string()};
};

TEST_F(DirsTest, NamesTheFilesOfTheHomeFolderWithoutCreatingThem) {
    struct Case {
        const char* name;
        Result<path> (*op)();
        fs::path expected;
    };
    const Case cases[] = {
        {"app_home_dir", app_home_dir, home_},
        {"pallow_config_path", pallow_config_path, home_ / "pallow.yaml"},
        {"profiles_path", profiles_path, home_ / "profiles.yaml"},
        {"app_profiles_dir", app_profiles_dir, home_ / "profiles"},
        {"app_log_path", app_log_path, home_ / "logs" / "latest.log"},
    };
    for (const auto& c : cases) {
        auto p = c.op();
        ASSERT_TRUE(p) << c.name << ": " << p.error().render();
        EXPECT_EQ(*p, c.expected) << c.name;
    }
    // Even the parent of the home folder is absent, so none of the five calls made a folder on its
    // way.
    EXPECT_FALSE(fs::exists(data_));
}

TEST_F(DirsTest, FailsEverywhereWhenNoDataFolderIsKnown) {
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    // All nine share one signature, so the braces form a list of plain function pointers. The ones
    // that create folders also stop before touching the disk, because home_child() hands back the
    // home folder's error first.
    for (auto op : {app_home_dir, pallow_config_path, profiles_path, app_profiles_dir, app_log_path,
                    service_log_dir, sidecar_log_dir, core_latest_log_path, local_backup_dir}) {
        auto p = op();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().render(), "Failed to get the app home directory");
    }
    auto key = load_or_create_encryption_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().render(), "Failed to get the app home directory");
}

TEST_F(DirsTest, LogFoldersAreCreatedAndACreationFailureIsDropped) {
    auto service = service_log_dir();
    auto sidecar = sidecar_log_dir();
    ASSERT_TRUE(service && sidecar);
    EXPECT_EQ(*service, home_ / "logs" / "service");
    EXPECT_EQ(*sidecar, home_ / "logs" / "sidecar");
    EXPECT_TRUE(fs::is_directory(*service));
    EXPECT_TRUE(fs::is_directory(*sidecar));

    // "logs" is a file: the folders cannot exist, the paths come back all the same.
    fs::remove_all(home_ / "logs");
    write_file(home_ / "logs", "");
    // service_log_dir() passes keep_failure as false, so the error code from create_directories()
    // is discarded and only the path is returned.
    auto blocked = service_log_dir();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, home_ / "logs" / "service");
}

TEST_F(DirsTest, CoreLogFollowsTheRunningMode) {
    struct Case {
        runstate::RunningMode mode;
        fs::path expected;
    };
    // NotRunning expects the sidecar log because core_latest_log_path() tests for Service alone
    // and sends every other mode to the sidecar folder.
    const Case cases[] = {
        {runstate::RunningMode::Service, home_ / "logs" / "service" / "service_latest.log"},
        {runstate::RunningMode::Sidecar, home_ / "logs" / "sidecar" / "sidecar_latest.log"},
        {runstate::RunningMode::NotRunning, home_ / "logs" / "sidecar" / "sidecar_latest.log"},
    };
    for (const auto& c : cases) {
        runstate::set_running_mode(c.mode);
        auto p = core_latest_log_path();
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, c.expected);
        EXPECT_TRUE(fs::is_directory(p->parent_path()));
    }
    runstate::set_running_mode(runstate::RunningMode::NotRunning);
}

TEST_F(DirsTest, BackupFolderIsCreatedAndItsFailureReported) {
    auto dir = local_backup_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home_ / "norvane-backup");
    EXPECT_TRUE(fs::is_directory(*dir));

    // The plain remove() is enough because the folder is still empty. A file then takes its place,
    // so creating the folder must fail, and here keep_failure is true.
    fs::remove(*dir);
    write_file(*dir, "");
    auto blocked = local_backup_dir();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), fmt::format("failed to create folder \"{}\"", dir->string()));
}

TEST_F(DirsTest, EncryptionKeyIsCreatedOncePrivateAndThenReadBack) {
    auto first = load_or_create_encryption_key();
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(first->size(), 32u);
    const fs::path file = home_ / ".encryption_key";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // mkostemp() creates the temporary file with mode 0600, and link() gives that same file its
    // final name, so the mode carries over. The mask 0777 drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(file), std::string(first->begin(), first->end()));

    // This call finds the file with stat() and goes through read_key(), so equal bytes show that
    // no second key was generated.
    auto second = load_or_create_encryption_key();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    // Nothing but the key is left in the home folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1);
}

TEST_F(DirsTest, ExistingKeyFileIsUsedWhateverItsLength) {
    fs::create_directories(home_);
    // Zero, 5 and 100 bytes all differ from the 32 of a generated key. The file's existence alone
    // decides that it is read, and its bytes come back unchanged.
    for (std::string content : {std::string(), std::string("short"), std::string(100, '\x01')}) {
        write_file(home_ / ".encryption_key", content);
        auto key = load_or_create_encryption_key();
        ASSERT_TRUE(key);
        EXPECT_EQ(std::string(key->begin(), key->end()), content);
    }
}

TEST_F(DirsTest, EncryptionKeyFailuresSayWhatFailed) {
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string message;
    };
    // The two cases fail on different paths. A folder named like the key passes stat() and open(),
    // and the first read() reports it. With a file in place of the home folder, stat() on the key
    // fails, so create_key() runs and cannot make the directory.
    const Case cases[] = {
        {"key is a folder", [&] { fs::create_directories(home_ / ".encryption_key"); },
         "Failed to read encryption key: Is a directory"},
        {"home is a file",
         [&] {
             fs::create_directories(data_);
             write_file(home_, "");
         },
         "Failed to create key directory: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second case needs home_ to be a file, so the folder left by the first has to go
        // before planting.
        fs::remove_all(data_);
        c.plant();
        auto key = load_or_create_encryption_key();
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().render(), c.message);
    }
}

// Whichever thread links its file first sets the key. A thread that had already started creating
// one gets EEXIST from link() and reads the winner's file instead of returning its own bytes.
TEST_F(DirsTest, InstancesStartingTogetherAgreeOnOneKey) {
    // The vector has its full size before any thread starts, so each thread writes its own element
    // without a lock and the references stay valid.
    std::vector<std::vector<std::uint8_t>> keys(8);
    std::vector<std::thread> threads;
    for (auto& k : keys) {
        threads.emplace_back([&k] {
            auto key = load_or_create_encryption_key();
            // A failed call leaves the element empty, which the size check after the joins turns
            // into a test failure.
            if (key) k = *key;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& k : keys) {
        EXPECT_EQ(k.size(), 32u);
        EXPECT_EQ(k, keys.front());
    }
}

TEST(ResourceDir, ComesFromTheShellOnceItIsRegistered) {
    // Clears the provider first, so the result does not depend on what ran earlier in the process.
    set_resource_dir_provider(nullptr);
    auto before = app_resources_dir();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().render(), "App handle not initialized");

    set_resource_dir_provider([]() -> Result<path> { return path("/opt/norvane"); });
    auto dir = app_resources_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, path("/opt/norvane/resources"));

    // Capturing starts just before the failing call. The caller gets a general error, while the
    // provider's own reason appears only in the log record.
    logging::RecordCapture capture;
    set_resource_dir_provider([]() -> Result<path> { return fail("no executable path"); });
    auto failed = app_resources_dir();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "Failed to get the resource directory");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::Error);
    EXPECT_EQ(records[0].message, "[File] Failed to get the resource directory: no executable path");
    set_resource_dir_provider(nullptr);
}

// The digest is returned in full, 64 characters; shortening it to 16 is left to the socket name.
TEST(IdentitySuffix, IsTheSha256OfTheTextInLowercaseHex) {
    EXPECT_EQ(identity_suffix("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(identity_suffix(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sockets, LieInTheRuntimeFolderAndNameTheUser) {
    TempDir tmp;
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
    // The identity is built from the effective user id: id 1000 gives "uid-1000".
    const std::string identity = fmt::format("uid-{}", ::geteuid());

    auto sidecar = sidecar_controller_pipe_name();
    ASSERT_TRUE(sidecar) << sidecar.error().render();
    EXPECT_EQ(sidecar->parent_path(), tmp.path());
    const std::string name = sidecar->filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("pallow-mihomo-sidecar-release-[0-9a-f]{16}\\.sock")))
        << name;
    EXPECT_EQ(name,
              fmt::format("pallow-mihomo-sidecar-release-{}.sock", identity_suffix(identity).substr(0, 16)));
    // The name must be the same on each call, or two callers would look for different sockets.
    EXPECT_EQ(sidecar_controller_pipe_name().value(), *sidecar);

    EXPECT_EQ(service_socket_path().value(), tmp.path() / "quorvel-service.sock");
    EXPECT_EQ(current_user_pipe_sddl().value(),
              fmt::format("D:P(A;;GA;;;{})(A;;GA;;;SY)(A;;GA;;;BA)", identity));
}

// The sidecar file name has 51 bytes, so with the 60-byte folder and two slashes it adds 113 bytes
// to the temporary path, past the 108 that Linux gives a socket address. The service name has 20
// bytes and adds only 82.
TEST(Sockets, FailWhenThePathIsTooLongForASocket) {
    TempDir tmp;
    // 60 more bytes of folder name push the sidecar socket past the limit.
    const fs::path deep = tmp.path() / std::string(60, 'd');
    fs::create_directory(deep);
    // create_directory() leaves the mode to the umask, so it is set explicitly to owner-only, as
    // the XDG rules ask of a runtime folder.
    fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
    ScopedEnv runtime("XDG_RUNTIME_DIR", deep.string());
    auto sidecar = sidecar_controller_pipe_name();
    ASSERT_FALSE(sidecar);
    EXPECT_TRUE(sidecar.error().render().ends_with("is longer than a Unix socket allows"))
        << sidecar.error().render();
    // The service socket's short name still fits.
    EXPECT_TRUE(service_socket_path());
}

}  // namespace
}  // namespace norvane::dirs
