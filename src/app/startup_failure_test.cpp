/*
 * Tests the log line, the log file and both reports, using temporary folders that the environment
 * variables point to. The reports run with a recording StartupReport that turns each call into a
 * tagged string, so comparing one vector checks the texts, the number of calls and their order.
 * Failures are provoked with real obstacles, such as a file where a folder is needed, and the
 * expected strings include the system's own error text.
 */
#include "src/app/startup_failure.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::app {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// A file that cannot be opened gives an empty list, which is why the callers assert the line count
// before indexing.
std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Spells out the layout by hand instead of asking the dirs module, so a change of the home
// folder's name or place shows up as a failing test.
fs::path log_path(const fs::path& data) {
    return data / "com.norvane.pallow" / "logs" / "startup.log";
}

TEST(StartupLog, LineCarriesLocalTimeWithMilliseconds) {
    ScopedEnv tz("TZ", "UTC");
    // localtime_r is not required to re-read TZ, so tzset() applies the zone set above.
    tzset();
    using namespace std::chrono;
    // 2025-03-07 14:05:09 UTC
    auto when = system_clock::time_point(seconds(1741356309));
    // 42 ms must be padded to "042", and a whole second must still print ".000".
    EXPECT_EQ(format_startup_log_line(when + milliseconds(42), "boom: cause"),
              "[2025-03-07 14:05:09.042] ERROR [Startup] boom: cause\n");
    EXPECT_EQ(format_startup_log_line(when, "x"), "[2025-03-07 14:05:09.000] ERROR [Startup] x\n");
}

TEST(StartupLog, AppendsOneLinePerFailureAndCreatesTheLogsFolder) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    // The "data" folder does not exist yet, so this call has to create the whole chain of folders
    // down to "logs".
    auto first = write_startup_log("first failure");
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(*first, log_path(tmp.path() / "data"));
    ASSERT_TRUE(write_startup_log("second failure"));

    auto lines = read_lines(*first);
    ASSERT_EQ(lines.size(), 2u);
    // The real clock stamps these lines, so the pattern fixes only the form of the time and
    // captures the message as group 1.
    std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ERROR \[Startup\] (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    EXPECT_EQ(m[1], "first failure");
    ASSERT_TRUE(std::regex_match(lines[1], m, shape)) << lines[1];
    EXPECT_EQ(m[1], "second failure");
}

TEST(StartupLog, SaysWhyTheLogCouldNotBeWritten) {
    TempDir tmp;
    // Nothing can be created below a regular file, so using it as the data folder makes the
    // directory step fail.
    const fs::path blocker = tmp.path() / "a-file";
    std::ofstream(blocker) << "x";
    const fs::path data = tmp.path() / "data";
    fs::create_directories(log_path(data));  // startup.log is a folder

    struct Case {
        const char* name;
        std::optional<std::string> xdg_data_home, home;
        std::string expected;
    };
    // The cases stop write_startup_log at three different steps: making the folder, opening the
    // file and finding the home folder. The last one names no path because the failure comes
    // before a path is built. In the first two, HOME is set as well, and the expected paths show
    // that XDG_DATA_HOME wins.
    const Case cases[] = {
        {"data folder is a file", blocker.string(), "/root",
         "startup log \"" + log_path(blocker).string() +
             "\": failed to create startup log directory: Not a directory"},
        {"log is a folder", data.string(), "/root",
         "startup log \"" + log_path(data).string() + "\": failed to open startup log: Is a directory"},
        {"no home folder", std::nullopt, std::nullopt, "Failed to get the app home directory"},
    };
    for (const Case& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home("HOME", c.home);
        auto written = write_startup_log("failure");
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().render(), c.expected) << c.name;
    }
}

// The flag starts as true so that a report which never writes to stderr fails the check for false
// instead of passing it unnoticed.
struct Recorded {
    std::vector<std::string> steps;
    bool log_existed_at_first_stderr_line = true;
};

// The callbacks keep a reference to `r`, so it must outlive the returned report; the log path is
// copied into the first one.
StartupReport recording(Recorded& r, const fs::path& log) {
    return StartupReport{
        [&r, log](std::string_view line) {
            // The file is looked up only before the first recorded step, since later steps may
            // rightly find it there.
            if (r.steps.empty()) r.log_existed_at_first_stderr_line = fs::exists(log);
            r.steps.push_back("stderr " + std::string(line));
        },
        [&r](std::string_view title, std::string_view text) {
            r.steps.push_back("box " + std::string(title) + "|" + std::string(text));
        },
        [&r](std::string_view title, std::string_view text, std::string_view details) {
            r.steps.push_back("details " + std::string(title) + "|" + std::string(text) + "|" +
                              std::string(details));
        },
    };
}

// A refusal with a list shows the reason and its command on top and the
// list in the part that scrolls; stderr gets all of it.
TEST(RefusedDataFolder, ShowsTheReasonOnTopAndTheListBelowIt) {
    TempDir tmp;
    const fs::path log = log_path(tmp.path() / "data");
    struct Case {
        const char* what;
        std::string message;
        std::string shown;
        // What stderr gets after "[quorvel] ", when not the message itself.
        std::string on_stderr;
    };
    // The first message has no blank line and must reach the plain box. The others are cut at
    // their first blank line, which appears in neither part. In the last case the box callback
    // gets the raw bytes, while stderr shows the escape character, the carriage return and U+202E
    // as visible text and keeps its line feeds.
    const Case cases[] = {
        {"one line", "folder refused: do this",
         "box Quorvel startup failed|Quorvel could not start.\n\nfolder refused: do this", ""},
        {"a reason, a command and a list", "folder refused.\nchmod -R go-w '/d'\n\nThe entries:\n/d/a\n/d/b",
         "details Quorvel startup failed|Quorvel could not start.\n\nfolder refused.\nchmod -R go-w '/d'|The "
         "entries:\n/d/a\n/d/b",
         ""},
        // An entry another account named keeps the lines of the report but
        // cannot move the terminal.
        {"a list with a hostile name", "folder refused.\n\nThe entries:\n/d/a\x1b[2J\r\xe2\x80\xae",
         "details Quorvel startup failed|Quorvel could not start.\n\nfolder refused.|The "
         "entries:\n/d/a\x1b[2J\r\xe2\x80\xae",
         "folder refused.\n\nThe entries:\n/d/a\\u{1b}[2J\\r\\u{202e}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded r;
        EXPECT_EQ(report_refused_data_folder(c.message, recording(r, log)), 1);
        const std::string on_stderr = c.on_stderr.empty() ? c.message : c.on_stderr;
        // Comparing the whole vector also proves that a refusal makes exactly two calls and never
        // uses both kinds of box.
        EXPECT_EQ(r.steps, (std::vector<std::string>{"stderr [quorvel] " + on_stderr + "\n", c.shown}));
    }
    EXPECT_FALSE(fs::exists(log));
}

TEST(StartupFailure, ReportsOnStderrThenInTheLogThenInTheMessageBox) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    const fs::path log = log_path(tmp.path() / "data");
    Recorded r;
    // The context added last is rendered first, so this reads "failed to acquire singleton lock:
    // Resource temporarily unavailable".
    Failure failure = Failure("Resource temporarily unavailable").context("failed to acquire singleton lock");

    EXPECT_EQ(report_startup_failure(failure, recording(r, log)), 1);

    // Shows that stderr was written before the log file was created.
    EXPECT_FALSE(r.log_existed_at_first_stderr_line);
    const std::string message = "failed to acquire singleton lock: Resource temporarily unavailable";
    // Writing the log is not a recorded step. Its place before the box follows from the box text,
    // which can name the log's path only after the write has succeeded.
    EXPECT_EQ(r.steps, (std::vector<std::string>{
                           "stderr [quorvel] startup failed: " + message + "\n",
                           "box Quorvel startup failed|Quorvel could not start.\n\n" + message +
                               "\n\nDiagnostic log:\n" + log.string(),
                       }));
    auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] ERROR [Startup] " + message)) << lines[0];
}

// A failure that carries a name another party chose, left unmarked: stderr
// and the log each get one line; the dialog's own writer keeps its floor.
TEST(StartupFailure, AnUnmarkedNameKeepsStderrAndTheLogToOneLine) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    const fs::path log = log_path(tmp.path() / "data");
    Recorded r;
    // The name holds a real line feed followed by text shaped like a log entry, then an escape
    // character, and at the end a backslash and an "n" as two ordinary characters.
    Failure failure = Failure("bad core 'x\n[2025-03-07 14:05:09.042] ERROR [Startup] forged\x1b[2J\\n'");

    EXPECT_EQ(report_startup_failure(failure, recording(r, log)), 1);

    const std::string escaped =
        "bad core 'x\\n[2025-03-07 14:05:09.042] ERROR [Startup] forged\\u{1b}[2J\\n'";
    // front() on an empty vector is undefined, so the test must stop here if nothing was recorded.
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps.front(), "stderr [quorvel] startup failed: " + escaped + "\n");
    auto lines = read_lines(log);
    // A raw line feed in the log would make this two lines, the second passing for an entry of its
    // own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] ERROR [Startup] " + escaped)) << lines[0];
}

TEST(StartupFailure, NamesTheLogFailureWhenTheLogCannotBeWritten) {
    TempDir tmp;
    const fs::path blocker = tmp.path() / "a-file";
    std::ofstream(blocker) << "x";
    struct Case {
        std::optional<std::string> xdg_data_home, home;
        std::string log_failure;
    };
    const Case cases[] = {
        {blocker.string(), "/root",
         "startup log \"" + log_path(blocker).string() +
             "\": failed to create startup log directory: Not a directory"},
        {std::nullopt, std::nullopt, "Failed to get the app home directory"},
    };
    for (const Case& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home("HOME", c.home);
        Recorded r;
        EXPECT_EQ(report_startup_failure(Failure("no lock"), recording(r, log_path(blocker))), 1);
        // The original failure comes first and is not replaced by the log's: stderr gets a line
        // for each, and the single box carries both.
        EXPECT_EQ(r.steps, (std::vector<std::string>{
                               "stderr [quorvel] startup failed: no lock\n",
                               "stderr [quorvel] failed to write startup log: " + c.log_failure + "\n",
                               "box Quorvel startup failed|Quorvel could not start.\n\nno lock\n\n"
                               "The diagnostic log could not be written:\n" +
                                   c.log_failure,
                           }));
    }
}

TEST(QuotePath, EscapesBackslashesAndQuotes) {
    // A space needs no escape, as the surrounding quotes already show where the path ends.
    EXPECT_EQ(quote_path("/tmp/a b/startup.log"), R"("/tmp/a b/startup.log")");
    // The quote and the backslash each gain one backslash in front, and the other characters stay
    // as they are.
    EXPECT_EQ(quote_path(R"(/tmp/we"ird\name)"), R"("/tmp/we\"ird\\name")");
}

}  // namespace
}  // namespace norvane::app
