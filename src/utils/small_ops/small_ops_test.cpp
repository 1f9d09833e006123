/*
 * Checks open_with_shell against a scripted xdg-open found through PATH, and checks how each
 * listener probe outcome maps to a result. What the opener received travels through a log file
 * that the test polls, while the errors for missing and empty paths come straight back from the
 * call.
 */
#include "src/utils/small_ops/small_ops.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <sstream>
#include <vector>

#include <chrono>
#include <fstream>
#include <thread>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::small_ops {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// A file that cannot be opened reads as an empty string, so polling may begin before an opener has
// created the log.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenWithShell, HandsExistingPathsToTheDesktopsOpenerAsAbsolutePaths) {
    TempDir tmp;
    // A stand-in opener that writes down what it was asked to open.
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    const fs::path log = tmp.path() / "opened";
    // Appending keeps the lines of both runs, one line per argument.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

    fs::create_directories(tmp.path() / "folder");
    // Passed on unchanged, the leading dash could be taken for an option; an absolute path begins
    // with a slash.
    std::ofstream(tmp.path() / "-file.log") << "x";
    fs::current_path(tmp.path());
    ASSERT_TRUE(open_with_shell("folder"));
    ASSERT_TRUE(open_with_shell("-file.log"));
    // The two openers run detached, so their lines may come in either order.
    auto opened = [&] {
        std::vector<std::string> lines;
        std::istringstream in(read_text(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    std::vector<std::string> expected = {(tmp.path() / "-file.log").string(),
                                         (tmp.path() / "folder").string()};
    std::sort(expected.begin(), expected.end());
    // Waits at most 2000 × 5 ms, about 10 seconds, and stops early once two lines are there.
    for (int i = 0; i < 2000 && opened().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(opened(), expected);

    auto missing = open_with_shell(tmp.path() / "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "No such file or directory");
    // An empty path fails with ENOENT before stat is called.
    EXPECT_FALSE(open_with_shell(""));
}

TEST(ListenerStatus, TurnsProbeOutcomesIntoResults) {
    // Success holding an empty optional, as distinct from a failure.
    EXPECT_EQ(listener_status_to_result(ListenerAvailable{}).value(), std::nullopt);
    EXPECT_EQ(listener_status_to_result(ListenerConflict{"udp"}).value(), "udp");
    auto invalid = listener_status_to_result(ListenerInvalid{"bad address"});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().render(), "bad address");
    auto unknown = listener_status_to_result(ListenerIndeterminate{"probe failed: x"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().render(), "probe failed: x");
}

}  // namespace
}  // namespace norvane::small_ops
