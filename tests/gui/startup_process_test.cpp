// The program's start as a whole, without a display: hand-over to a running
// instance, the start-up failure path and the exit codes.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/platform/testing/env_fixture.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data());
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    }

    fs::path data() const { return tmp_.path() / "data"; }
    fs::path runtime() const { return tmp_.path() / "run"; }
    fs::path home() const { return data() / "com.norvane.pallow"; }
    fs::path startup_log() const { return home() / "logs" / "startup.log"; }

    struct Outcome {
        std::optional<int> code;
        std::string err;
    };

    // Starts the program without a display and waits for it to end.
    Outcome start(std::optional<std::string> data_home = std::nullopt) {
        fs::path err = tmp_.path() / ("stderr-" + std::to_string(++starts_));
        Child child(NORVANE_PROGRAM,
                    {{"XDG_DATA_HOME", data_home.value_or(data().string())},
                     {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                     {"GSETTINGS_BACKEND", "keyfile"},
                     {"XDG_RUNTIME_DIR", runtime().string()},
                     {"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"NORVANE_WEBVIEW_CONSOLE", std::nullopt},
                     // A hand-over to a lock holder that never answers gives up soon.
                     {"NORVANE_HANDOVER_WAIT_MS", "300"}},
                    tmp_.path() / "stdout", err);
        Outcome outcome;
        outcome.code = child.wait_for(60s);
        outcome.err = read_file(err);
        return outcome;
    }

    platform::testing::TempDir tmp_;
    int starts_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(ProgramStart, ALockHolderThatNeverAnswersFailsTheStartWithOne) {
    // Another process holds the single-instance lock but runs no server.
    fs::create_directories(home());
    int fd = ::open((home() / "singleton-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    Outcome outcome = start();
    ::close(fd);
    EXPECT_EQ(outcome.code, 1);
    auto err = lines_of(outcome.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.front(), "[quorvel] startup failed: another app instance is starting");
    auto log = lines_of(read_file(startup_log()));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ends_with("] ERROR [Startup] another app instance is starting")) << log[0];
}

// The lines of the data folder's owner check, which reports first and lets the start go on.
constexpr std::string_view kOwnerCheckFailure = "应用数据目录所有权修复失败: ";

std::vector<std::string> after_owner_check(std::vector<std::string> lines,
                                           const std::string& expected_reason) {
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return lines;
    EXPECT_EQ(lines.front(), "[quorvel] " + std::string(kOwnerCheckFailure) + expected_reason);
    std::erase_if(lines,
                  [](const std::string& l) { return l.find(kOwnerCheckFailure) != std::string::npos; });
    return lines;
}

TEST_F(ProgramStart, AFailedSingleInstanceStepIsReportedAndEndsWithOne) {
    // The lock file cannot be opened: a folder stands in its place.
    fs::create_directories(home() / "singleton-instance.lock");
    const std::string message =
        "failed to initialize singleton lock: current-user lock is not an ordinary, single-link file";

    for (int run = 1; run <= 2; ++run) {
        Outcome outcome = start();
        EXPECT_EQ(outcome.code, 1);
        // The owner check cannot open the lock either; it reports and goes on.
        auto err = after_owner_check(lines_of(outcome.err),
                                     (home() / "singleton-instance.lock").string() +
                                         " is not the kind of object the owner repair expects");
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.front(), "[quorvel] startup failed: " + message);
        // Without a display the message box is written to stderr.
        EXPECT_NE(outcome.err.find("Quorvel startup failed\nQuorvel could not start.\n\n" + message +
                                   "\n\nDiagnostic log:\n" + startup_log().string()),
                  std::string::npos)
            << outcome.err;

        auto log = lines_of(read_file(startup_log()));
        ASSERT_EQ(log.size(), static_cast<std::size_t>(run));
        for (const auto& line : log) EXPECT_TRUE(line.ends_with("] ERROR [Startup] " + message)) << line;
    }
}

TEST_F(ProgramStart, AnUnwritableStartupLogIsNamedAndTheStartStillEndsWithOne) {
    fs::path blocker = tmp_.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    Outcome outcome = start(blocker.string());
    EXPECT_EQ(outcome.code, 1);
    auto err =
        after_owner_check(lines_of(outcome.err),
                          "failed to create the application data root before owner repair: Not a directory");
    ASSERT_GE(err.size(), 2u);
    EXPECT_TRUE(err[0].starts_with("[quorvel] startup failed: failed to initialize singleton lock"))
        << err[0];
    const std::string log_failure = "startup log \"" +
                                    (blocker / "com.norvane.pallow" / "logs" / "startup.log").string() +
                                    "\": failed to create startup log directory: Not a directory";
    EXPECT_EQ(err[1], "[quorvel] failed to write startup log: " + log_failure);
    EXPECT_NE(outcome.err.find("\n\nThe diagnostic log could not be written:\n" + log_failure),
              std::string::npos)
        << outcome.err;
}

TEST_F(ProgramStart, AShellThatCannotBeBuiltEndsWithOneWithoutTheFailureReport) {
    Outcome outcome = start();
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(
        outcome.err.find("ERROR [Setup] Failed to build the application: failed to start the desktop shell: "
                         "cannot open the display"),
        std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("[quorvel] startup failed"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(startup_log()));
}

}  // namespace
}  // namespace norvane::testing
