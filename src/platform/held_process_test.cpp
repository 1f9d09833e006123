#include "src/platform/held_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace norvane::platform {
namespace {

// What is read through a held process is what the system keeps of it; once
// it has ended (and its id is free for another process), nothing more is
// read through it and a signal reaches nobody.
TEST(HeldProcess, ReadsTheProcessItHoldsAndNothingOnceItHasEnded) {
    std::vector<std::string> argv{"named-like-a-core", "-c", "read line", "arg0", "-d", "/some/folder"};
    std::vector<std::string> env{"NORVANE_HELD=one two", "OTHER=x"};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, &attr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);

    auto held = HeldProcess::hold(pid);
    ASSERT_TRUE(held) << held.error().render();
    // The shell has run its program once its command line is its own.
    for (int i = 0; i < 5000 && held->arguments().value_or(std::vector<std::string>{}) != argv; ++i)
        ::usleep(1000);
    EXPECT_EQ(held->arguments().value_or(std::vector<std::string>{}), argv);
    auto accounts = held->accounts();
    ASSERT_TRUE(accounts) << accounts.error().render();
    EXPECT_TRUE(accounts->all(::geteuid()));
    EXPECT_EQ(held->executable().value_or(FileIdentity{}),
              file_identity("/bin/sh").value_or(FileIdentity{1, 1}));
    EXPECT_EQ(held->environment_value("NORVANE_HELD").value_or(std::nullopt), "one two");
    EXPECT_EQ(held->environment_value("NORVANE").value_or("read"), std::nullopt);
    EXPECT_EQ(held->process_group().value_or(0), pid);
    EXPECT_EQ(held->parent().value_or(0), ::getpid());
    EXPECT_FALSE(held->ended());
    EXPECT_FALSE(held->wait_ended(std::chrono::milliseconds(50)));

    ::close(in[1]);  // "read" ends the shell
    EXPECT_TRUE(held->wait_ended(std::chrono::seconds(10)));
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_TRUE(held->ended());
    EXPECT_FALSE(held->arguments());
    EXPECT_FALSE(held->environment_value("NORVANE_HELD"));
    EXPECT_TRUE(held->signal(SIGKILL));
}

}  // namespace
}  // namespace norvane::platform
