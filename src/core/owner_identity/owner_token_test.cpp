/*
 * Runs ensure_owner_token against real files in a throwaway folder that XDG_DATA_HOME points to.
 * The fixture tests cover creation and reuse, narrowing of access, refusal of unsuitable files, a
 * missing folder, and two forked processes racing over several rounds. The hex test calls the
 * formatter directly and needs no folder.
 */
#include "src/core/owner_identity/owner_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace norvane::owner_identity {
namespace {

namespace fs = std::filesystem;

class OwnerToken : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/owner-token-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
        root_ = base_ / "com.norvane.pallow";
        // The folder is made in advance because ensure_owner_token canonicalizes the path, which
        // needs it to exist.
        fs::create_directories(root_);
        token_ = root_ / std::string(kOwnerTokenFile);
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_, root_, token_;
};

// Upper-case digits are rejected too, since the format promises lower case.
bool is_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(OwnerToken, CreatedOncePrivateAndReused) {
    auto first = ensure_owner_token();
    ASSERT_TRUE(first) << first.error().render();
    ASSERT_TRUE(first->token);
    EXPECT_TRUE(is_hex64(*first->token));
    // The expected path is canonicalized as well, so the test still holds where the temporary
    // folder is reached through a link.
    EXPECT_EQ(first->app_data_dir, fs::canonical(root_).string());
    struct stat st {};
    ASSERT_EQ(::stat(token_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = ensure_owner_token();
    ASSERT_TRUE(second);
    // Equal tokens show that the second call read the file instead of making new random bytes.
    EXPECT_EQ(second->token, first->token);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(OwnerToken, WidenedAccessIsNarrowedBeforeUse) {
    ASSERT_TRUE(ensure_owner_token());
    ::chmod(token_.c_str(), 0644);
    ASSERT_TRUE(ensure_owner_token());
    struct stat st {};
    ::stat(token_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OwnerToken, RefusesWhatIsNotAnOrdinaryTokenFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    std::vector<Case> cases = {
        {"short", [](const fs::path& p) { std::ofstream(p) << std::string(31, 'a'); },
         "owner token is not an ordinary 32-byte file"},
        {"long", [](const fs::path& p) { std::ofstream(p) << std::string(33, 'a'); },
         "owner token is not an ordinary 32-byte file"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); },
         "owner token is not an ordinary 32-byte file"},
        {"link",
         [this](const fs::path& p) {
             // The link's target has the right size and the same owner, so only the link itself
             // can cause the refusal.
             std::ofstream(base_ / "elsewhere") << std::string(32, 'a');
             fs::create_symlink(base_ / "elsewhere", p);
         },
         "owner token is not an ordinary 32-byte file"},
        {"other user",
         [](const fs::path& p) {
             // Thirty-two bytes get past the size check, so the owner check is what fails. Giving
             // a file to another user needs privilege, so this case has to run as root or with the
             // matching capability.
             std::ofstream(p) << std::string(32, 'a');
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "owner token belongs to a different Windows user"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. remove_all handles the folder case and removes a
        // link without touching its target.
        fs::remove_all(token_);
        c.make(token_);
        // symlink_status does not follow links, so comparing the type before and after shows that
        // a refused entry was not swapped for a fresh token file.
        auto before = fs::symlink_status(token_).type();
        auto r = ensure_owner_token();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(), c.error);
        EXPECT_EQ(fs::symlink_status(token_).type(), before);
    }
}

TEST_F(OwnerToken, MissingHomeFolderFailsWithItsPath) {
    fs::remove_all(root_);
    auto r = ensure_owner_token();
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().render().starts_with("failed to canonicalize application data root " + root_.string()))
        << r.error().render();
}

// Two processes asking at once end with one token, read whole by both.
TEST_F(OwnerToken, TwoProcessesRacingGetTheSameToken) {
    // How far the two children overlap depends on scheduling, so the race is repeated to meet more
    // interleavings.
    for (int round = 0; round < 20; ++round) {
        fs::remove(token_);
        int pipes[2][2];
        pid_t pids[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(::pipe(pipes[i]), 0);
            pids[i] = ::fork();
            ASSERT_GE(pids[i], 0);
            // The child leaves through _exit, which keeps it from running the rest of the test,
            // the fixture teardown or the parent's exit handlers.
            if (pids[i] == 0) {
                auto r = ensure_owner_token();
                std::string out = r ? *r->token : "error: " + r.error().render();
                (void)!::write(pipes[i][1], out.data(), out.size());
                ::_exit(0);
            }
            ::close(pipes[i][1]);
        }
        std::string got[2];
        for (int i = 0; i < 2; ++i) {
            char buf[256];
            ssize_t n;
            // Reading ends once no write end is open. The parent closes its own before the next
            // fork, so the second child cannot hold the first pipe open.
            while ((n = ::read(pipes[i][0], buf, sizeof buf)) > 0)
                got[i].append(buf, static_cast<std::size_t>(n));
            ::close(pipes[i][0]);
            int status = 0;
            ::waitpid(pids[i], &status, 0);
        }
        ASSERT_TRUE(is_hex64(got[0])) << got[0];
        EXPECT_EQ(got[0], got[1]);
        // A third call from the parent confirms that the file on disk holds the token both
        // children reported.
        auto local = ensure_owner_token();
        ASSERT_TRUE(local);
        EXPECT_EQ(*local->token, got[0]);
    }
}

TEST(OwnerTokenHex, TwoZeroPaddedDigitsPerByte) {
    std::uint8_t bytes[] = {0x0a, 0xff, 0x00, 0x10};
    EXPECT_EQ(format_token_hex(bytes), "0aff0010");
}

}  // namespace
}  // namespace norvane::owner_identity
