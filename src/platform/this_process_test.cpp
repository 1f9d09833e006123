/*
 * Tests a restart for real: a forked child replaces itself with this same test program. The report
 * path and a descriptor number travel in the environment, where a static initializer of the new
 * image finds them before main. It writes down its arguments and the descriptor's state, and the
 * parent compares that with its own.
 */
#include "src/platform/this_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kReportEnv = "NORVANE_TEST_RESTART_REPORT";
constexpr const char* kFdEnv = "NORVANE_TEST_RESTART_FD";

// The restarted image reports what it was started with and ends before
// any test runs.
const bool kRestartedImage = [] {
    const char* report = std::getenv(kReportEnv);
    if (!report) return false;
    // Looked at before the report's own file takes the lowest free number.
    bool fd_open = ::fcntl(std::atoi(std::getenv(kFdEnv)), F_GETFD) != -1;
    std::ofstream out(report);
    for (const auto& arg : process_arguments()) out << arg << '\n';
    out << (fd_open ? "fd open" : "fd closed") << '\n';
    // _Exit flushes no stream, so the report is closed first.
    out.close();
    std::_Exit(0);
}();

TEST(RestartThisProcess, StartsTheSameProgramWithTheSameArgumentsAndNoStrayDescriptors) {
    TempDir dir;
    auto report = dir.path() / "report";
    // Opened without O_CLOEXEC, so it would pass through a plain exec; only the restart's marking
    // closes it.
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ScopedEnv report_env{kReportEnv, report.string()};
    ScopedEnv fd_env{kFdEnv, std::to_string(fd)};
    pid_t child = ::fork();
    if (child == 0) {
        (void)restart_this_process();
        // Reached only when the restart failed; 99 differs from the new image's 0.
        std::_Exit(99);
    }
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::string expected;
    for (const auto& arg : process_arguments()) expected += arg + '\n';
    expected += "fd closed\n";
    std::ifstream in(report);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace norvane::platform
