/*
 * Runs the writer against real files in a temporary folder and checks the names, contents and
 * modes it leaves there. The fixture pins the time zone to UTC and supplies a clock that moves
 * only when a test moves it, so stamps and rotated names can be written out literally. Lines wait
 * in a buffer, so the tests flush, shut down, rotate or wait for the background thread before they
 * look at a file.
 */
#include "libs/trace/log_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>

#include "libs/trace/test_support.hpp"

namespace norvane::trace {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::TempFolder;

// A set makes the comparison independent of the order in which the folder is listed.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A message whose line alone reaches 1 KiB, so each one rotates the file.
std::string full_kib_line(std::string_view label) {
    // The 1024 dots alone meet the limit, whatever the label and stamp add.
    return std::string(label) + std::string(1024, '.');
}

class RotatingFileTest : public ::testing::Test {
protected:
    // `localtime_r` need not read TZ by itself, so `tzset` applies the change before any stamp is
    // made.
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }

    // Only names the folder and does not create it. `open` does that, and tests that plant files
    // beforehand must create it themselves.
    LogFileSpec file_spec(std::string base = "", LineLayout layout = LineLayout::Full) const {
        LogFileSpec s;
        s.folder = dir.path() / "logs";
        s.base_name = std::move(base);
        s.layout = layout;
        return s;
    }

    // A clock the test moves by hand: 2025-01-02 03:04:05 UTC to start with.
    RotatingFileWriter::Clock clock() {
        // Captures the fixture, so changing `now` changes what the writer sees. The background
        // thread never calls the clock, which is why `now` needs no lock.
        return [this] { return now; };
    }

    TempFolder dir;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1735787045);
};

TEST_F(RotatingFileTest, FileNames) {
    EXPECT_EQ(file_spec().file_name("latest"), "latest.log");
    EXPECT_EQ(file_spec("sidecar").file_name("latest"), "sidecar_latest.log");
    EXPECT_EQ(file_spec("sidecar").file_name("2025-01-02_03-04-05"), "sidecar_2025-01-02_03-04-05.log");
    // The default of 128 KiB times 1024.
    EXPECT_EQ(file_spec().max_size_bytes(), 131072u);
    EXPECT_EQ(file_spec().max_count, 8u);
}

// The refused rows differ from a valid name in the base name, the suffix, the number, a separator
// or the stamp as a whole, so each check in the parser is exercised.
TEST_F(RotatingFileTest, RotatedNamesAreRecognised) {
    struct Case {
        std::string base;
        std::string name;
        std::optional<RotatedName> expected;
    };
    const Case cases[] = {
        {"", "2025-01-02_03-04-05.log", RotatedName{"2025-01-02_03-04-05", 0}},
        {"", "2025-01-02_03-04-05.12.log", RotatedName{"2025-01-02_03-04-05", 12}},
        {"", "latest.log", std::nullopt},
        {"", "sidecar_2025-01-02_03-04-05.log", std::nullopt},
        {"", "2025-01-02_03-04-05.txt", std::nullopt},
        {"", "2025-01-02_03-04-05.x.log", std::nullopt},
        {"", "2025-01-02 03-04-05.log", std::nullopt},
        {"sidecar", "sidecar_2025-01-02_03-04-05.log", RotatedName{"2025-01-02_03-04-05", 0}},
        {"sidecar", "2025-01-02_03-04-05.log", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rotated_name(file_spec(c.base), c.name), c.expected) << c.name;
}

TEST_F(RotatingFileTest, RotatesWhenTheFileReachesMaxSize) {
    auto s = file_spec();
    s.max_size_kib = 1;
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    std::string text(100, 'x');
    // Each line: 26-byte stamp, "INFO ", 100 bytes, "\n" = 132 bytes; the 8th reaches 1024.
    for (int i = 0; i < 7; ++i) (*writer)->write(Level::Info, text);
    ASSERT_TRUE((*writer)->flush());
    // Seven lines make 924 bytes, still under 1024, so no rotation has happened yet.
    EXPECT_EQ(names_in(s.folder), std::set<std::string>{"latest.log"});
    EXPECT_EQ(fs::file_size(s.current_path()), 7u * 132);
    (*writer)->write(Level::Info, text);
    (*writer)->write(Level::Warn, "after");
    ASSERT_TRUE((*writer)->flush());
    EXPECT_EQ(names_in(s.folder), (std::set<std::string>{"latest.log", "2025-01-02_03-04-05.log"}));
    // The line that crosses the limit stays in the old file, which ends at 1056 bytes; only the
    // next line starts the new one.
    EXPECT_EQ(fs::file_size(s.folder / "2025-01-02_03-04-05.log"), 8u * 132);
    EXPECT_EQ(read_file(s.current_path()), "[2025-01-02 03:04:05.000] WARN after\n");
}

TEST_F(RotatingFileTest, RotationInTheSameSecondNeverReplacesAFile) {
    auto s = file_spec("sidecar", LineLayout::Bare);
    s.max_size_kib = 1;
    fs::create_directories(s.folder);
    // Takes the unnumbered name for this second, so the first rotation finds it occupied and moves
    // on to .1.
    std::ofstream(s.folder / "sidecar_2025-01-02_03-04-05.log") << "from an earlier run\n";
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    // Each line rotates the file. After .1 the writer starts from its last number plus one, giving
    // .2 and .3. The default count of 8 leaves all four rotated files in place.
    for (const char* line : {"one", "two", "three"}) (*writer)->write(Level::Error, full_kib_line(line));
    (*writer)->shutdown();
    EXPECT_EQ(read_file(s.folder / "sidecar_2025-01-02_03-04-05.log"), "from an earlier run\n");
    EXPECT_TRUE(read_file(s.folder / "sidecar_2025-01-02_03-04-05.1.log")
                    .starts_with("[2025-01-02 03:04:05.000] one"));
    EXPECT_TRUE(read_file(s.folder / "sidecar_2025-01-02_03-04-05.2.log")
                    .starts_with("[2025-01-02 03:04:05.000] two"));
    EXPECT_TRUE(read_file(s.folder / "sidecar_2025-01-02_03-04-05.3.log")
                    .starts_with("[2025-01-02 03:04:05.000] three"));
}

TEST_F(RotatingFileTest, CleanUpKeepsTheNewestRotatedFiles) {
    auto s = file_spec();
    s.max_size_kib = 1;
    s.max_count = 2;
    fs::create_directories(s.folder);
    // Left by earlier runs, plus files that are not rotated logs of this writer.
    for (const char* name : {"2024-12-31_23-59-59.log", "2025-01-01_00-00-00.log",
                             "2025-01-01_00-00-00.1.log", "notes.txt", "sidecar_2020-01-01_00-00-00.log"}) {
        std::ofstream(s.folder / name) << "old\n";
    }
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    (*writer)->write(Level::Info, full_kib_line("a"));
    // Gives the second rotation its own stamp, ending in 06, instead of a collision number.
    now += std::chrono::seconds(1);
    (*writer)->write(Level::Info, full_kib_line("b"));
    (*writer)->wait_idle();
    // Three old and two new rotated files compete for two places, and the newest stamps win. The
    // first clean-up may run before or after the rotations without changing this result. The text
    // file and the one with another base name do not parse as this writer's, so they are not
    // counted or deleted.
    EXPECT_EQ(names_in(s.folder),
              (std::set<std::string>{"latest.log", "2025-01-02_03-04-05.log", "2025-01-02_03-04-06.log",
                                     "notes.txt", "sidecar_2020-01-01_00-00-00.log"}));
}

TEST_F(RotatingFileTest, ManyRotationsInOneSecondKeepTheNewestAfterCleanUp) {
    auto s = file_spec("", LineLayout::Bare);
    s.max_size_kib = 1;
    s.max_count = 2;
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    // Clean-up runs between rotations, freeing the lowest numbers of this second.
    for (const char* line : {"one", "two", "three", "four", "five"}) {
        (*writer)->write(Level::Info, full_kib_line(line));
        (*writer)->wait_idle();
    }
    // The five rotations take the numbers 0 to 4. After "three", clean-up frees the unnumbered
    // name; if "four" took it, it would sort as the oldest and be deleted next. It takes 3
    // instead, so 3 and 4 remain.
    EXPECT_EQ(names_in(s.folder), (std::set<std::string>{"latest.log", "2025-01-02_03-04-05.3.log",
                                                         "2025-01-02_03-04-05.4.log"}));
    EXPECT_TRUE(
        read_file(s.folder / "2025-01-02_03-04-05.4.log").starts_with("[2025-01-02 03:04:05.000] five"));
}

TEST_F(RotatingFileTest, SizeBelowOneKibIsRaisedToOneKib) {
    auto s = file_spec("", LineLayout::Bare);
    s.max_size_kib = 0;
    EXPECT_EQ(s.max_size_bytes(), 1024u);
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    // Short lines stay in one file until it holds 1 KiB.
    for (int i = 0; i < 10; ++i) (*writer)->write(Level::Info, "short");
    (*writer)->shutdown();
    // Each line is 26 + 5 + 1 = 32 bytes, so ten make 320, well under the raised limit of 1024. A
    // limit of 0 taken literally would have rotated on each one.
    EXPECT_EQ(names_in(s.folder), std::set<std::string>{"latest.log"});
}

TEST_F(RotatingFileTest, CountZeroKeepsNoRotatedFile) {
    auto s = file_spec();
    s.max_size_kib = 1;
    s.max_count = 0;
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    // Lines of 132 bytes rotate the file after the 8th and again after the 16th, so there are
    // rotated files to delete.
    for (int i = 0; i < 20; ++i) (*writer)->write(Level::Info, std::string(100, 'y'));
    (*writer)->wait_idle();
    // The current file is not a rotated name, so even a count of 0 leaves it alone.
    EXPECT_EQ(names_in(s.folder), std::set<std::string>{"latest.log"});
}

TEST_F(RotatingFileTest, EarlierLatestFileIsAppendedNotTruncated) {
    auto s = file_spec();
    fs::create_directories(s.folder);
    // Stands for the file left by a previous process; its text must come first in the result.
    std::ofstream(s.current_path()) << "earlier run\n";
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    (*writer)->write(Level::Debug, "this run");
    (*writer)->shutdown();
    EXPECT_EQ(read_file(s.current_path()), "earlier run\n[2025-01-02 03:04:05.000] DEBUG this run\n");
}

TEST_F(RotatingFileTest, BufferIsFlushedInTheBackground) {
    auto s = file_spec();
    s.flush_interval = std::chrono::milliseconds(5);
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    (*writer)->write(Level::Info, "buffered");
    // Nothing calls `flush` and one short line is far from filling the buffer, so only the timed
    // drain can put bytes in the file.
    EXPECT_TRUE(eventually([&] { return fs::file_size(s.current_path()) > 0; }));
}

// Each row plants something at the log path, opens it, and checks both the result and a bystander
// file. Rows that open must end with a regular file of mode 0600 holding the earlier text, if any,
// plus the new line.
TEST_F(RotatingFileTest, WhatStandsInPlaceOfTheFileIsNeverWrittenThrough) {
    // Fixes the mask so that the modes checked below do not depend on the caller's environment.
    const mode_t old_mask = ::umask(022);
    struct Case {
        const char* what;
        std::function<void(const fs::path& file, const fs::path& outside)> plant;
        bool opens;
        std::string before;  // the file's content before this run's line
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, true, ""},
        {"a link to a file elsewhere",
         [](const fs::path& file, const fs::path& outside) { fs::create_symlink(outside, file); }, true, ""},
        {"a dangling link",
         [](const fs::path& file, const fs::path& outside) {
             // The target does not exist, so an open that followed the link would create it
             // outside the log path.
             fs::create_symlink(outside.parent_path() / "none", file);
         },
         true, ""},
        {"an earlier log open to others",
         [](const fs::path& file, const fs::path&) {
             std::ofstream(file) << "earlier\n";
             ::chmod(file.c_str(), 0644);
         },
         true, "earlier\n"},
        // Opening a FIFO for writing would wait for a reader for ever.
        {"a FIFO", [](const fs::path& file, const fs::path&) { ::mkfifo(file.c_str(), 0600); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder tmp;
        const fs::path outside = tmp.path() / "outside.txt";
        // Known content that would change if a write or truncation went through the link.
        std::ofstream(outside) << "keep";
        const fs::path file = tmp.path() / "latest.log";
        c.plant(file, outside);
        auto fd = open_log_for_append(file);
        EXPECT_EQ(read_file(outside), "keep");
        // The FIFO has no reader, so a non-blocking open for writing fails at once instead of
        // waiting.
        ASSERT_EQ(fd.has_value(), c.opens);
        if (!fd) continue;
        ASSERT_EQ(::write(*fd, "line\n", 5), 5);
        ::close(*fd);
        // `lstat` does not follow links, so a link still in place would fail the regular-file
        // check.
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Holds for new files and for the 0644 one, which is narrowed on opening.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(file), c.before + "line\n");
    }
    ::umask(old_mask);
}

TEST_F(RotatingFileTest, ThresholdDropsMoreVerboseLines) {
    auto s = file_spec();
    s.threshold = LevelFilter::Warn;
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    (*writer)->write(Level::Info, "dropped");
    (*writer)->write(Level::Warn, "kept");
    (*writer)->shutdown();
    // Info is more verbose than the Warn threshold and is dropped before formatting; a line
    // exactly at the threshold is kept.
    EXPECT_EQ(read_file(s.current_path()), "[2025-01-02 03:04:05.000] WARN kept\n");
}

TEST_F(RotatingFileTest, FolderThatIsAFileFails) {
    auto s = file_spec();
    // Creates a regular file at the path where the log folder should go.
    std::ofstream(s.folder) << "not a folder";
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_FALSE(writer);
    // The whole text is compared, so changing the message in `ensure_folder` means changing it
    // here as well.
    EXPECT_EQ(writer.error().render(),
              "failed to create log folder " + quoted_path(s.folder) + ": it exists and is not a folder");
}

TEST_F(RotatingFileTest, ResetAppliesNewLimitsAndFolder) {
    auto s = file_spec();
    auto writer = RotatingFileWriter::open(s, clock());
    ASSERT_TRUE(writer);
    (*writer)->write(Level::Info, std::string(2000, 'z'));
    auto smaller = s;
    smaller.max_size_kib = 1;
    ASSERT_TRUE((*writer)->reset(smaller));  // the current file is already past the new size
    // The line of over 2000 bytes exceeds the new 1024-byte limit, so `reset` rotates without
    // waiting for another write.
    EXPECT_TRUE(fs::exists(s.folder / "2025-01-02_03-04-05.log"));

    auto moved = s;
    moved.folder = dir.path() / "elsewhere";
    ASSERT_TRUE((*writer)->reset(moved));
    (*writer)->write(Level::Info, "moved");
    ASSERT_TRUE((*writer)->flush());
    // Only the new line is here, because earlier ones went to the old folder before the switch.
    EXPECT_EQ(read_file(moved.current_path()), "[2025-01-02 03:04:05.000] INFO moved\n");

    auto broken = s;
    // `latest.log` is a regular file, so no folder can be created beneath it and the reset must
    // fail.
    broken.folder = s.folder / "latest.log" / "below-a-file";
    EXPECT_FALSE((*writer)->reset(broken));
    EXPECT_EQ((*writer)->file_spec(), moved);  // a failed reset keeps the old settings
}

}  // namespace
}  // namespace norvane::trace
