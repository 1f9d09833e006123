/*
 * Checks the log snapshot and the log expiry on real files in a temporary folder. Snapshot tests
 * copy a log and compare the name and content of the copy. Most expiry tests feed a table of file
 * names to expire_log_file_at() with a fixed moment, under a time zone set by ScopedZone, so the
 * ages do not depend on the machine's clock or zone. The zone has to be in force before
 * local_time() builds that moment. The last test runs the awaitable step against the real clock.
 */
#include "src/utils/dirs/log_files.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "src/platform/testing/temp_home.hpp"

namespace norvane::dirs {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

using platform::testing::read_file;
using platform::testing::write_file;

// Uses the same format as log_snapshot_path(). The fields have fixed width and run from year to
// second, so comparing two stamps as text compares their times.
std::string local_stamp(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

// A local wall-clock time as an instant, in the zone in force.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // A value of -1 lets mktime() work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(LogSnapshot, CopiesTheLogIntoTempBesideItWithAStamp) {
    TempDir tmp;
    struct Case {
        std::string file_name, stem;
    };
    // Only the last extension is dropped, and a name that merely starts with a dot has none. So
    // ".log" keeps its whole name and its copy starts with ".log_", while "plain" gains the ".log"
    // ending.
    const Case cases[] = {
        {"latest.log", "latest"}, {".log", ".log"}, {"service.2024.log", "service.2024"}, {"plain", "plain"}};
    for (const auto& c : cases) {
        const fs::path log = tmp.path() / c.file_name;
        write_file(log, "line one\nline two\n");
        // The copy's stamp is taken somewhere between these two readings, so the test holds even
        // when the second changes during the call.
        auto before = local_stamp(std::chrono::system_clock::now());
        auto copy = log_snapshot_path(log);
        auto after = local_stamp(std::chrono::system_clock::now());
        ASSERT_TRUE(copy) << copy.error().render();
        EXPECT_EQ(copy->parent_path(), tmp.path() / "temp");
        std::smatch m;
        const std::string name = copy->filename().string();
        ASSERT_TRUE(
            std::regex_match(name, m, std::regex("(.*)_(\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2})\\.log")))
            << name;
        EXPECT_EQ(m[1].str(), c.stem);
        EXPECT_GE(m[2].str(), before);
        EXPECT_LE(m[2].str(), after);
        EXPECT_EQ(read_file(*copy), "line one\nline two\n");
    }
}

TEST(LogSnapshot, ReportsWhatCouldNotBeDone) {
    TempDir tmp;
    // The root has no relative part, so it is refused before any folder is created.
    auto root = log_snapshot_path("/");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().render(), "Invalid log path");

    const fs::path missing = tmp.path() / "missing.log";
    auto no_source = log_snapshot_path(missing);
    ASSERT_FALSE(no_source);
    // The target's name ends in a stamp that is not known in advance, so only the text up to
    // "missing_" is compared.
    EXPECT_TRUE(no_source.error().render().starts_with(
        fmt::format("failed to copy log snapshot from {} to {}/missing_", missing.string(),
                    (tmp.path() / "temp").string())))
        << no_source.error().render();

    fs::create_directory(tmp.path() / "blocked");
    // A file called "temp" stands where the snapshot folder should go. The log beside it does
    // exist, so the folder is the only obstacle.
    write_file(tmp.path() / "blocked" / "temp", "");
    write_file(tmp.path() / "blocked" / "latest.log", "x");
    auto no_folder = log_snapshot_path(tmp.path() / "blocked" / "latest.log");
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().render().starts_with(fmt::format(
        "failed to create log snapshot directory {}: ", (tmp.path() / "blocked" / "temp").string())))
        << no_folder.error().render();
}

// Puts a time zone in force for one scope.
class ScopedZone {
public:
    // localtime_r() need not look at TZ again by itself, so tzset() has to follow the change.
    explicit ScopedZone(const char* zone) : env_("TZ", zone) { ::tzset(); }

private:
    // A destructor body in ScopedZone would run before its members are destroyed, while TZ still
    // holds the test's zone. As a member declared ahead of env_, this one runs after it.
    struct Reload {
        ~Reload() { ::tzset(); }
    } reload_;  // destroyed after env_ has put TZ back
    ScopedEnv env_;
};

struct ExpiryCase {
    std::string name;
    std::int64_t retention;
    std::string failure;  // empty: success
    bool removed;
};

// A failed ASSERT leaves only this helper, skipping its remaining cases; the calling test goes on.
void run_expiry_cases(const std::vector<ExpiryCase>& cases, std::chrono::system_clock::time_point now) {
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp.path() / c.name;
        write_file(file, "log");
        auto result = expire_log_file_at(file, c.retention, now);
        if (c.failure.empty()) {
            EXPECT_TRUE(result) << result.error().render();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().render(), c.failure);
        }
        // Checked for the failing names too: a name that is refused must leave its file in place.
        EXPECT_EQ(fs::exists(file), !c.removed);
    }
}

// Names are checked in the order ending, number of pieces, digits, calendar date, and only then
// age. For the future date, 1 March, the age is 28 days less 10 hours below zero, which truncates
// to -27 and never exceeds the retention.
TEST(LogExpiry, RemovesDatedLogsOlderThanTheRetentionAndLeavesTheRest) {
    ScopedZone zone("UTC0");
    const auto now = local_time(2024, 2, 2, 10, 0);
    run_expiry_cases(
        {
            {"notes.txt", 1, "", false},
            {"app.log", 1, "invalid time str", false},
            {"2024-01-31.log", 1, "invalid time str", false},
            {"2024-01-31-1200-extra.log", 1, "invalid time str", false},
            {"2024-13-01-0000.log", 1, "invalid time str", false},
            {"2023-02-29-0000.log", 1, "invalid time str", false},
            {"2024-00-10-0000.log", 1, "invalid time str", false},
            {"abc-01-01-x.log", 1, "invalid digit found in string", false},
            {"2024--01-x.log", 1, "cannot parse integer from empty string", false},
            {"99999999999-01-01-x.log", 1, "number too large to fit in target type", false},
            {"2024-1-5-x.log", 1, "", true},        // read as 5 January
            {"+2024-01-05-x.log", 1, "", true},     // a leading plus is a sign
            {"2024-01-31-1200.log", 1, "", true},   // age 2 days
            {"2024-02-01-0000.log", 1, "", false},  // age 1 day: not more than the retention
            {"2024-02-02-0000.log", 1, "", false},  // today
            {"2024-03-01-0000.log", 1, "", false},  // in the future
            {"2024-01-05-x.log", 30, "", false},
            {"2023-11-05-x.log", 90, "", false},    // age 88 days
            {"2023-11-01-x.log", 90, "", true},     // age 93 days
            {"2023-11-01-x.log.log", 7, "", true},  // the fourth piece is not looked at
        },
        now);
}

TEST(LogExpiry, CountsWholeDaysOfLocalTime) {
    ScopedZone zone("UTC0");
    // A day and 23 hours is one whole day; two days and ten hours are two.
    run_expiry_cases({{"2024-01-31-1200.log", 1, "", false}}, local_time(2024, 2, 1, 23, 0));
    // Age runs from midnight, not from the "1200" in the name: 58 hours make 2 whole days, whereas
    // 46 hours from noon would make 1 and keep the file.
    run_expiry_cases({{"2024-01-31-1200.log", 1, "", true}}, local_time(2024, 2, 2, 10, 0));
}

TEST(LogExpiry, RefusesMidnightsThatAClockChangeSkipsOrRepeats) {
    for (const char* zone : {"America/Sao_Paulo", "America/Havana"}) {
        // Without its data file a zone name would fall back to UTC, where these midnights exist
        // exactly once and the refusals would not occur.
        if (!fs::exists(fs::path("/usr/share/zoneinfo") / zone)) GTEST_SKIP() << "no time zone data";
    }
    {
        // Clocks jumped from 23:59:59 to 01:00 on 4 November 2018.
        ScopedZone zone("America/Sao_Paulo");
        // Neither summer nor standard time maps back to this midnight, so it counts 0 instants and
        // is refused before its age matters. The next day's midnight is ordinary, and that file is
        // removed.
        run_expiry_cases({{"2018-11-04-0000.log", 1, "invalid local datetime", false},
                          {"2018-11-05-0000.log", 1, "", true}},
                         local_time(2024, 1, 1, 12, 0));
    }
    {
        // Clocks went back from 00:59:59 to 00:00 on 5 November 2023.
        ScopedZone zone("America/Havana");
        // Here both summer and standard time give a valid instant, an hour apart, so the count is
        // 2 and the date is ambiguous.
        run_expiry_cases({{"2023-11-05-0000.log", 1, "invalid local datetime", false},
                          {"2023-11-04-0000.log", 1, "", true}},
                         local_time(2024, 1, 1, 12, 0));
    }
}

TEST(LogExpiry, TheAwaitableStepUsesTheCurrentTime) {
    TempDir tmp;
    // The two dates lie so far from the present that the outcome is the same whenever the test
    // runs.
    const fs::path old_log = tmp.path() / "2000-01-01-0000.log";
    const fs::path future_log = tmp.path() / "2999-01-01-0000.log";
    write_file(old_log, "");
    write_file(future_log, "");
    auto& rt = runtime::global();
    // block_on() returns once the task has finished, so the file checks below see its effect. Both
    // calls succeed, and only the files tell removal from keeping.
    EXPECT_TRUE(rt.block_on(delete_expired_log_file(fs::directory_entry(old_log), 90)));
    EXPECT_TRUE(rt.block_on(delete_expired_log_file(fs::directory_entry(future_log), 90)));
    EXPECT_FALSE(fs::exists(old_log));
    EXPECT_TRUE(fs::exists(future_log));
}

}  // namespace
}  // namespace norvane::dirs
