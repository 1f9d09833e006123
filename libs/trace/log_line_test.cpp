/*
 * Checks the stamp and the two line layouts against one fixed instant in a fixed time zone, so the
 * expected strings can be written out in full. The fixture sets the zone before each test, and the
 * tests then format the instant directly or through a stamp cache.
 */
#include "libs/trace/log_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace norvane::trace {
namespace {

class LogLineTest : public ::testing::Test {
protected:
    // POSIX counts offsets west of Greenwich as positive, so "UTC-05:30" lies five and a half
    // hours ahead: 03:04:05 UTC becomes 08:34:05 local.
    void SetUp() override {
        ::setenv("TZ", "UTC-05:30", 1);
        ::tzset();
    }
    // 2025-01-02 03:04:05.006 UTC
    std::chrono::system_clock::time_point when =
        std::chrono::system_clock::from_time_t(1735787045) + std::chrono::milliseconds(6);
};

TEST_F(LogLineTest, StampIsLocalTimeWithMilliseconds) {
    EXPECT_EQ(format_log_stamp(when), "[2025-01-02 08:34:05.006] ");
}

TEST_F(LogLineTest, FullAndBareLayouts) {
    std::string stamp = format_log_stamp(when);
    std::string full;
    format_full_log_line(full, stamp, Level::Warn, "[Core] core stopped");
    EXPECT_EQ(full, "[2025-01-02 08:34:05.006] WARN [Core] core stopped");
    std::string bare;
    format_bare_log_line(bare, stamp, "time=\"...\" level=info msg=\"Start initial compatible provider\"");
    EXPECT_EQ(bare,
              "[2025-01-02 08:34:05.006] time=\"...\" level=info msg=\"Start initial compatible provider\"");
}

TEST_F(LogLineTest, StampIsReusedWithinOneMillisecond) {
    LogStampCache cache;
    auto first = cache.stamp(when);
    // 6 ms plus 900 µs is still millisecond 6, so the stamp stays the same.
    EXPECT_EQ(cache.stamp(when + std::chrono::microseconds(900)), first);
    EXPECT_EQ(cache.stamp(when + std::chrono::milliseconds(1)), "[2025-01-02 08:34:05.007] ");
}

}  // namespace
}  // namespace norvane::trace
