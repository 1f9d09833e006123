/*
 * Feeds hand-built events through FieldCollector and compares the message, target, location and
 * finished console line with exact strings. Level labels, the local clock and thread labels are
 * checked on their own. Most inputs are tables of cases, and the fields only borrow their text and
 * bytes, so the data has to outlive the loop that uses it.
 */
#include "libs/trace/field_collector.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "libs/runtime/runtime.hpp"

namespace norvane::trace {
namespace {

// Runs one event through a fresh collector. The result is copied to a string because event_message
// returns a view into the collector, which is gone on return.
std::string message_of(std::vector<Field> fields, bool capture = false) {
    Metadata metadata{Level::Info, "event", "pkg", std::nullopt, std::nullopt, std::nullopt};
    FieldCollector collector;
    collector.capture_locations = capture;
    collector.fill(Event{metadata, fields});
    return std::string(event_message(collector));
}

TEST(FieldCollector, FieldsBecomeOneMessage) {
    // Field::bytes keeps only a span, so this array must stay alive until the cases have run. The
    // zero byte at the end shows that length, not a terminator, decides what is printed.
    const std::uint8_t bytes[] = {0x0a, 0xff, 0x00};
    struct Case {
        const char* name;
        std::vector<Field> fields;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"message then unsigned",
         {Field::text("message", "x"), Field::unsigned_value("count", 3)},
         "x count=3"},
        {"text field alone", {Field::text("a", "b")}, "a=\"b\""},
        {"field before message is lost", {Field::signed_value("a", 1), Field::text("message", "m")}, "m"},
        {"no fields", {}, ""},
        {"message as number", {Field::unsigned_value("message", 42)}, "42"},
        {"debug message is taken as is",
         {Field::debug("message", "formatted \"text\"")},
         "formatted \"text\""},
        {"other kinds",
         {Field::text("message", "m"), Field::signed_value("i", -5), Field::boolean("ok", true),
          Field::floating("f", 1.0), Field::floating("g", 0.25), Field::bytes("raw", bytes),
          Field::debug("err", "disk full")},
         "m i=-5 ok=true f=1.0 g=0.25 raw=[0a ff 00] err=disk full"},
        {"text escaping",
         {Field::text("message", "m"), Field::text("path", "C:\\x \"q\"\t\r\n\x01\x7f")},
         "m path=\"C:\\\\x \\\"q\\\"\\t\\r\\n\\u{1}\\u{7f}\""},
        {"a C1 control, a direction override and a stray byte",
         {Field::text("message", "m"), Field::text("name", "\xc2\x9b\xe2\x80\xae\x9b")},
         "m name=\"\\u{9b}\\u{202e}\\x{9b}\""},
    };
    // The case name is printed on failure, since the loop gives the same line for each case.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.fields), c.expected) << c.name;
}

TEST(FieldCollector, LocationFieldsAreKeptOnlyWhenCapturing) {
    std::vector<Field> fields = {Field::debug("message", "[Core] started"), Field::text("log.target", "app"),
                                 Field::text("log.module_path", "src/core/manager.cpp"),
                                 Field::text("log.file", "src/core/manager.cpp"),
                                 Field::unsigned_value("log.line", 42)};
    Metadata metadata{Level::Info, "log event", "log", std::nullopt, std::nullopt, std::nullopt};
    // Message and target must be the same in both rounds; "log.target" is kept whether or not
    // locations are captured.
    for (bool capture : {false, true}) {
        FieldCollector collector;
        collector.capture_locations = capture;
        collector.fill(Event{metadata, fields});
        // An exact match also proves that dropped location fields do not leak into the message as
        // "name=value".
        EXPECT_EQ(event_message(collector), "[Core] started");
        EXPECT_EQ(event_target(collector, metadata), "app");
        EXPECT_EQ(collector.module_path.has_value(), capture);
        EXPECT_EQ(collector.line.has_value(), capture);
    }
}

TEST(FieldCollector, LineBeyond32BitsIsNotTaken) {
    // The first value fits and is stored as 7; the second is 4294967296, one above the 32-bit
    // maximum, and must clear it.
    std::vector<Field> fields = {Field::unsigned_value("log.line", 7),
                                 Field::unsigned_value("log.line", 1ull << 32)};
    Metadata metadata{Level::Info, "e", "t", std::nullopt, std::nullopt, 9};
    FieldCollector collector;
    collector.capture_locations = true;
    collector.fill(Event{metadata, fields});
    EXPECT_FALSE(collector.line);
    std::string line;
    format_console_line(line, metadata, collector, "10:00:00.000", "main");
    EXPECT_EQ(line, "10:00:00.000 INFO  <unnamed>:9 T{main} ");  // falls back to the event's own line
}

TEST(ConsoleLine, Layouts) {
    std::vector<Field> bridged = {Field::debug("message", "[Core] started"), Field::text("log.target", "app"),
                                  Field::text("log.module_path", "app_lib::core"),
                                  Field::unsigned_value("log.line", 42)};
    // The metadata has no location, so the module and line expected for this case can come only
    // from the "log." fields.
    Metadata bridge{Level::Info, "log event", "log", std::nullopt, std::nullopt, std::nullopt};
    // Has neither fields nor location, which brings out the placeholders "<unnamed>" and 0 and
    // leaves a blank at the end of the line.
    Metadata bare{Level::Warn, "e", "t", std::nullopt, std::nullopt, std::nullopt};
    Metadata own{Level::Error, "e", "t", "libs/x/y.cpp", std::nullopt, 7};
    struct Case {
        // A reference, so the metadata objects above must outlive the cases.
        const Metadata& metadata;
        std::vector<Field> fields;
        std::string_view thread;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {bridge, bridged, "main", "12:34:56.789 INFO  app_lib::core:42 T{main} [Core] started"},
        {bare, {}, "unnamed", "12:34:56.789 WARN  <unnamed>:0 T{unnamed} "},
        {own,
         {Field::text("message", "m")},
         "quorvel-runtime-0",
         "12:34:56.789 ERROR libs/x/y.cpp:7 T{quorvel-runtime-0} m"},
    };
    for (const auto& c : cases) {
        FieldCollector collector;
        collector.capture_locations = true;
        collector.fill(Event{c.metadata, c.fields});
        std::string line;
        format_console_line(line, c.metadata, collector, "12:34:56.789", c.thread);
        EXPECT_EQ(line, c.expected);
    }
}

TEST(ConsoleLine, LevelLabelsAreFiveCharacters) {
    // WARN and INFO are padded with one blank so that the column after the level lines up.
    EXPECT_EQ(level_label(Level::Error), "ERROR");
    EXPECT_EQ(level_label(Level::Warn), "WARN ");
    EXPECT_EQ(level_label(Level::Info), "INFO ");
    EXPECT_EQ(level_label(Level::Debug), "DEBUG");
    EXPECT_EQ(level_label(Level::Trace), "TRACE");
}

TEST(ConsoleLine, ClockUsesLocalTime) {
    ::setenv("TZ", "UTC-03:00", 1);
    ::tzset();
    // 2024-05-06 07:08:09.045 UTC is 10:08:09.045 three hours east.
    auto when = std::chrono::system_clock::from_time_t(1714979289) + std::chrono::milliseconds(45);
    // The zero in .045 checks that milliseconds are padded to three digits.
    EXPECT_EQ(console_clock_text(when), "10:08:09.045");
}

TEST(ThreadLabel, MainUnnamedAndNamedThreads) {
    // Holds only when the test body runs on the process's main thread.
    EXPECT_EQ(current_thread_label(), "main");
    std::string unnamed;
    // Labels are cached per thread, so each check needs a new thread; join() makes the string
    // ready to read.
    std::thread([&] { unnamed = current_thread_label(); }).join();
    EXPECT_EQ(unnamed, "unnamed");
    std::string named;
    std::thread([&] {
        // Must come before the first current_thread_label() call on this thread, which fixes the
        // label.
        runtime::set_current_thread_name("worker-with-a-long-name");
        named = current_thread_label();
    }).join();
    // At 23 characters the name is longer than the 15 Linux keeps for a thread, so a shortened
    // name would fail here.
    EXPECT_EQ(named, "worker-with-a-long-name");
}

}  // namespace
}  // namespace norvane::trace
