#include "src/core/owner_identity/owner_repair.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace norvane::owner_identity {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

uid_t owner(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Runs `body` in a child process as the second user; returns its text.
std::string as_other_user(const std::function<std::string()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0)
            out = "cannot switch user";
        else
            out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

class OwnerRepair : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to a second user";
        char tmpl[] = "/tmp/owner-repair-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        ::chmod(base_.c_str(), 0755);
        // The data folder's parent belongs to the second user, as a home folder would.
        parent_ = base_ / "share";
        fs::create_directory(parent_);
        ASSERT_EQ(::chown(parent_.c_str(), kOther, kOther), 0);
        root_ = parent_ / "com.norvane.pallow";
        fs::create_directory(root_);
    }
    void TearDown() override {
        if (!base_.empty()) fs::remove_all(base_);
    }
    void write(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

    std::string repair_as_other_user() {
        auto parent = parent_;
        return as_other_user([parent] {
            ::setenv("XDG_DATA_HOME", parent.c_str(), 1);
            auto r = ensure_app_data_root_owner();
            return r ? std::string("ok") : r.error().render();
        });
    }

    fs::path base_, parent_, root_;
};

// A folder left by a run as root: the user cannot take it, so it is rebuilt
// with the user as owner and everything but the owner-bound files moved in.
TEST_F(OwnerRepair, FolderOfAnotherAccountIsRebuiltForTheUser) {
    ::chmod(root_.c_str(), 0777);
    write(root_ / "pallow.yaml", "mixed-port: 7890");
    fs::create_directory(root_ / "profiles");
    ::chmod((root_ / "profiles").c_str(), 0777);
    write(root_ / "profiles" / "a.yaml");
    for (auto n : kOwnerBoundFiles) write(root_ / n);

    EXPECT_EQ(repair_as_other_user(), "ok");
    EXPECT_EQ(owner(root_), kOther);
    EXPECT_EQ(names(root_), (std::set<std::string>{"pallow.yaml", "profiles"}));
    EXPECT_TRUE(fs::exists(root_ / "profiles" / "a.yaml"));
    EXPECT_EQ(names(parent_), (std::set<std::string>{"com.norvane.pallow"}));  // set-aside folder removed
}

TEST_F(OwnerRepair, EntryThatCannotMoveRollsEverythingBack) {
    ::chmod(root_.c_str(), 0777);
    write(root_ / "pallow.yaml");
    write(root_ / "z.yaml");
    // A folder of the other account that the user may not re-parent.
    fs::create_directory(root_ / "locked");
    ::chmod((root_ / "locked").c_str(), 0755);
    auto before = names(root_);

    auto text = repair_as_other_user();
    EXPECT_TRUE(text.starts_with("failed to move locked into the recreated root")) << text;
    EXPECT_EQ(owner(root_), 0u);
    EXPECT_EQ(names(root_), before);
    EXPECT_EQ(names(parent_), (std::set<std::string>{"com.norvane.pallow"}));
}

TEST_F(OwnerRepair, RootLeavesAUsersFolderAlone) {
    ASSERT_EQ(::chown(root_.c_str(), kOther, kOther), 0);
    write(root_ / "pallow.yaml");
    ::setenv("XDG_DATA_HOME", parent_.c_str(), 1);
    auto r = ensure_app_data_root_owner();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "application data root " + root_.string() +
                  " belongs to user 65534; a program running as root leaves it to its owner");
    EXPECT_EQ(owner(root_), kOther);
    EXPECT_EQ(names(root_), (std::set<std::string>{"pallow.yaml"}));
}

TEST_F(OwnerRepair, OwnerBoundFilesOfAnotherAccountAreDropped) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        std::string error;
        std::set<std::string> left;
    };
    std::vector<Case> cases = {
        {"none present", [](const fs::path&) {}, "", {}},
        {"own files stay",
         [this](const fs::path& r) {
             for (auto n : kOwnerBoundFiles) write(r / n);
         },
         "",
         {".quorvel-service-owner-token", "singleton-instance.json", "singleton-instance.lock"}},
        {"foreign token and record",
         [this](const fs::path& r) {
             write(r / ".quorvel-service-owner-token");
             write(r / "singleton-instance.json");
             write(r / "singleton-instance.lock");
             ASSERT_EQ(::chown((r / ".quorvel-service-owner-token").c_str(), kOther, kOther), 0);
             ASSERT_EQ(::chown((r / "singleton-instance.json").c_str(), kOther, kOther), 0);
         },
         "",
         {"singleton-instance.lock"}},
        {"record as folder",
         [](const fs::path& r) { fs::create_directory(r / "singleton-instance.json"); },
         "failed to drop the stale singleton-instance.json: Is a directory",
         {"singleton-instance.json"}},
        {"token as link",
         [this](const fs::path& r) {
             write(base_ / "target");
             fs::create_symlink(base_ / "target", r / ".quorvel-service-owner-token");
         },
         "",
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directory(root_);
        c.arrange(root_);
        auto r = check_app_data_root_files(root_, ::geteuid());
        EXPECT_EQ(r ? std::string() : r.error().render(), c.error);
        EXPECT_EQ(names(root_), c.left);
    }
}

}  // namespace
}  // namespace norvane::owner_identity
