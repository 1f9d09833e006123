// A process killed in the middle of saving "profiles.yaml" leaves the old or
// the new document on disk, never a part of one.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "libs/values/yaml.hpp"
#include "src/config/testing/large_profiles.hpp"
#include "src/platform/testing/env_fixture.hpp"

extern char** environ;

namespace norvane::config {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

constexpr int kItems = 400;

std::string file_text(const IProfiles& doc) {
    auto yaml = values::write_yaml_value(profiles_to_yaml(doc));
    EXPECT_TRUE(yaml);
    return std::string(kProfilesHeader) + "\n\n" + *yaml;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The writer program, started with its standard output on a pipe.
class Writer {
public:
    Writer() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string count = std::to_string(kItems);
        char* argv[] = {const_cast<char*>(PROFILES_WRITER), count.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, PROFILES_WRITER, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Writer() {
        if (pid_ > 0) kill_now();
        ::close(out_);
    }
    // Waits until the writer starts its n-th save.
    bool wait_saves(int n) {
        for (int seen = 0; seen < n;) {
            std::string line;
            char c;
            while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
            if (line != "saving") return false;
            ++seen;
        }
        return true;
    }
    void kill_now() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(ProfilesCrashTest, KilledWriterLeavesOldOrNewFileWhole) {
    TempDir data;
    ScopedEnv env("XDG_DATA_HOME", data.path().string());
    const fs::path home = data.path() / "com.norvane.pallow";
    fs::create_directories(home);
    const std::string a = file_text(testing::large_profiles(kItems, "a"));
    const std::string b = file_text(testing::large_profiles(kItems, "b"));
    ASSERT_GT(a.size(), 500'000u);

    // True while a save is writing: its temporary file is there, or the file
    // has a size that neither document has.
    auto writing = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home, ec)) {
            if (e.path().filename().string().starts_with("profiles.tmp-")) return true;
        }
        auto size = fs::file_size(home / "profiles.yaml", ec);
        return !ec && size != a.size() && size != b.size();
    };

    constexpr int kRounds = 16;
    int saw_a = 0, saw_b = 0;
    for (int round = 0; round < kRounds; ++round) {
        Writer writer;
        ASSERT_TRUE(writer.wait_saves(2 + round % 2));
        // Kill while the save writes, a little later each round.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!writing() && std::chrono::steady_clock::now() < give_up) {
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100 * (round / 2));
        while (std::chrono::steady_clock::now() < until) {
        }
        writer.kill_now();
        std::string on_disk = read_file(home / "profiles.yaml");
        ASSERT_TRUE(on_disk == a || on_disk == b) << "round " << round << ": " << on_disk.size() << " bytes";
        (on_disk == a ? saw_a : saw_b) += 1;
    }
    EXPECT_EQ(saw_a + saw_b, kRounds);
}

}  // namespace
}  // namespace norvane::config
