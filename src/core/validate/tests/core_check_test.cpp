#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "libs/logging/capture.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/validate/tests/check_fixture.hpp"

namespace norvane::validate::testing {
namespace {

using namespace std::chrono_literals;
using enhance::ValidationErrorKind;
using enhance::ValidationSkipReason;
using Status = ValidationOutcome::Status;

// Ends with a line feed, so tests can append further top-level keys to it.
constexpr std::string_view kGoodConfig = "mixed-port: 7890\nmode: rule\n";

// `kind` and `message_part` are compared only when `status` is Invalid, so passing cases leave
// them empty.
struct CheckCase {
    std::string name;
    std::string behaviour;  // the stand-in's "stub-core" mapping, flow style
    Status status;
    ValidationErrorKind kind;
    std::string message_part;
};

using CoreCheck = CheckFixture;

TEST_F(CoreCheck, OutcomesOfTheCoreCheckMode) {
    // An exit code of 0 is not enough to pass: a fatal line on stderr still rejects the file. The
    // text decides the kind as well, so exit 1 with "dial timeout" counts as a Timeout although
    // the core ended by itself. The last bytes expected for output that is not UTF-8 are the
    // replacement character U+FFFD.
    const CheckCase cases[] = {
        {"passes", "{}", Status::Valid, {}, ""},
        {"fatal line on stderr with exit 0", "{check: fatal-stderr}", Status::Invalid,
         ValidationErrorKind::CoreRejected, "test is successful"},
        {"exit 1 with a timeout text", "{check: exit, check-stdout: \"dial timeout\\n\"}", Status::Invalid,
         ValidationErrorKind::Timeout, "dial timeout"},
        {"exit 1 with nothing said", "{check: exit}", Status::Invalid, ValidationErrorKind::CoreRejected,
         "验证进程异常退出，退出码: 1"},
        {"stderr only", "{check: exit, check-exit-code: 2, check-stderr: \"yaml syntax error here\"}",
         Status::Invalid, ValidationErrorKind::YamlSyntax, "yaml syntax error here"},
        {"killed by a signal", "{check: signal}", Status::Invalid, ValidationErrorKind::ProcessTerminated,
         "验证进程被终止"},
        {"output not UTF-8", "{check: invalid-utf8}", Status::Invalid, ValidationErrorKind::CoreRejected,
         "\xEF\xBF\xBD"},
        {"hangs", "{check: hang}", Status::Invalid, ValidationErrorKind::Timeout, "timeout"},
    };
    // The core that hangs meets a short limit; every other has all the time
    // a loaded machine needs to start and end it.
    for (const auto& c : cases) {
        auto checker = make_checker(c.behaviour == "{check: hang}" ? 500ms : 20s);
        // The space in the name also shows that the path reaches the core in one piece.
        fs::path file = home_ / "profile check.yaml";
        write_file(file, std::string(kGoodConfig) + "stub-core: " + c.behaviour + "\n");
        auto start = std::chrono::steady_clock::now();
        auto outcome = run(checker.run_core_check(file.string()));
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().render();
        EXPECT_EQ(outcome->status, c.status) << c.name;
        if (c.status == Status::Invalid) {
            EXPECT_EQ(outcome->kind, c.kind) << c.name << ": " << outcome->message;
            // A substring search, as the message may hold more of the core's output than the part
            // named in the table.
            EXPECT_NE(outcome->message.find(c.message_part), std::string::npos)
                << c.name << ": " << outcome->message;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    }
}

// Uses no "stub-core" line: the proxy entry without a type is what gets the file refused. The
// message must carry both the detail and the path of the file that was checked.
TEST_F(CoreCheck, ARejectedConfigurationCarriesTheCoreOutput) {
    fs::path file = home_ / "bad.yaml";
    write_file(file, "mixed-port: 7890\nproxies:\n  - {name: a}\n");
    auto checker = make_checker();
    auto outcome = run(checker.run_core_check(file.string()));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->status, Status::Invalid);
    EXPECT_EQ(outcome->kind, ValidationErrorKind::CoreRejected);
    EXPECT_NE(outcome->message.find("proxy 0: missing type"), std::string::npos) << outcome->message;
    EXPECT_NE(outcome->message.find("configuration file " + file.string() + " test failed"),
              std::string::npos);
}

TEST_F(CoreCheck, StartsTheCoreBesideTheProgramWithTheArgumentList) {
    // Quotes, spaces and a command substitution in the name would be altered by a shell. The path
    // arriving unchanged as a single argument shows that none is involved.
    fs::path file = home_ / "it's a \"name\" $(x).yaml";
    write_file(file, kGoodConfig);
    auto checker = make_checker();
    // Set after the checker was built, which works because the setting is read when the check
    // runs.
    core_setting_ = "pallow-mihomo-alpha";
    auto outcome = run(checker.run_core_check(file.string()));
    ASSERT_TRUE(outcome && outcome->status == Status::Valid);
    auto starts = check_starts();
    ASSERT_EQ(starts.size(), 1u);
    // The whole list is compared, so an added, missing or reordered argument fails the test. The
    // first element is the full path in the provider's folder, and "-d" names the home folder.
    EXPECT_EQ(starts[0]["argv"], (nlohmann::json{std::string(NORVANE_STUB_CORE_DIR) + "/pallow-mihomo-alpha",
                                                 "-t", "-d", home_.string(), "-f", file.string()}));
}

// A core that cannot be run is a failure of the call, not an Invalid outcome, so each step expects
// an empty Result. render() includes the cause after the context, while message() holds the
// context alone.
TEST_F(CoreCheck, OnlyTheTwoCoreNamesCanBeRun) {
    fs::path file = home_ / "p.yaml";
    write_file(file, kGoodConfig);
    auto checker = make_checker();
    core_setting_ = "/bin/sh";
    auto outcome = run(checker.run_core_check(file.string()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().render(),
              "failed to build validation command for core /bin/sh: unknown core \"/bin/sh\"");
    EXPECT_TRUE(check_starts().empty());

    // A name from a hand-edited settings file reaches the text escaped.
    core_setting_ = "core\x1b[2J\nnext";
    outcome = run(checker.run_core_check(file.string()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "failed to build validation command for core core\\u{1b}[2J\\nnext");

    // A known name whose executable is missing cannot be built either.
    platform::testing::TempDir empty;
    // The provider refers to the local `empty`, so it is valid only inside this test; the
    // fixture's destructor removes it afterwards. With the setting reset, the default name
    // pallow-mihomo is looked up in an empty folder.
    set_core_dir_provider([&]() -> Result<fs::path> { return empty.path(); });
    core_setting_.reset();
    outcome = run(checker.run_core_check(file.string()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "failed to build validation command for core pallow-mihomo");

    // One unpacked without its execute permission is named with the fix, and not run.
    const fs::path core = empty.path() / "pallow-mihomo";
    fs::copy_file(fs::path(NORVANE_STUB_CORE_DIR) / "pallow-mihomo", core);
    // Replaces all permissions with owner read and write, since the copy would otherwise be
    // executable like its source.
    fs::permissions(core, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    outcome = run(checker.run_core_check(file.string()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().render(),
              "failed to build validation command for core pallow-mihomo: the core file \"" + core.string() +
                  "\" is not executable; make it so with: chmod +x '" + core.string() + "'");
    // Covers the four attempts above: none of them got as far as starting a core.
    EXPECT_TRUE(check_starts().empty());
}

// Follows the start count through a series of calls: it rises when something that affects the
// verdict has changed and stays the same when nothing has.
TEST_F(CoreCheck, APassedTextIsNotCheckedTwice) {
    auto checker = make_checker();
    std::string text(kGoodConfig);
    auto first = run(checker.check_config_with_core(text));
    ASSERT_TRUE(first && first->status == Status::Valid);
    // A check that passes removes its copy; only a failed one leaves it behind.
    EXPECT_FALSE(fs::exists(check_copy()));
    EXPECT_EQ(check_starts().size(), 1u);

    auto second = run(checker.check_config_with_core(text));
    ASSERT_TRUE(second && second->status == Status::Valid);
    EXPECT_EQ(check_starts().size(), 1u);

    // Another text, another core, a geo data file that changed: checked again.
    ASSERT_TRUE(run(checker.check_config_with_core(text + "log-level: info\n")));
    EXPECT_EQ(check_starts().size(), 2u);
    core_setting_ = "pallow-mihomo-alpha";
    ASSERT_TRUE(run(checker.check_config_with_core(text)));
    EXPECT_EQ(check_starts().size(), 3u);
    core_setting_.reset();
    // The text and the core are those of the first check, yet the count goes from 3 to 4: only the
    // latest passed check is remembered, not a set of them.
    ASSERT_TRUE(run(checker.check_config_with_core(text)));
    EXPECT_EQ(check_starts().size(), 4u);
    // The new geo file alone raises the count to 5, with text and core unchanged. The repeat below
    // stays at 5, so the new state has been remembered.
    write_file(home_ / "geosite.dat", "geo");
    ASSERT_TRUE(run(checker.check_config_with_core(text)));
    EXPECT_EQ(check_starts().size(), 5u);
    ASSERT_TRUE(run(checker.check_config_with_core(text)));
    EXPECT_EQ(check_starts().size(), 5u);
}

TEST_F(CoreCheck, AFailedCheckLeavesItsCopyAndIsRepeated) {
    auto checker = make_checker();
    std::string text = std::string(kGoodConfig) + "stub-core: {check: exit, check-stdout: \"bad\\n\"}\n";
    auto outcome = run(checker.check_config_with_core(text));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, Status::Invalid);
    // The core's output is kept exactly, including its final line feed.
    EXPECT_EQ(outcome->message, "bad\n");
    EXPECT_EQ(read_file(check_copy()), text);
    // The copy holds the whole configuration, secrets included.
    EXPECT_EQ(file_mode(check_copy()), 0600u);

    ASSERT_TRUE(run(checker.check_config_with_core(text)));
    // Only a pass is remembered, so the same failing text starts the core a second time.
    EXPECT_EQ(check_starts().size(), 2u);
}

TEST_F(CoreCheck, AnOlderCheckCopyWithWideAccessIsNarrowed) {
    // Puts a world-readable copy in place first. Overwriting a file keeps its mode, so the check
    // has to narrow the access itself. The configuration fails on purpose, because a pass would
    // remove the copy before its mode could be read.
    write_file(check_copy(), "old");
    fs::permissions(check_copy(), fs::perms(0644));
    auto checker = make_checker();
    auto outcome =
        run(checker.check_config_with_core(std::string(kGoodConfig) + "stub-core: {check: exit}\n"));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(file_mode(check_copy()), 0600u);
}

// Holds one check open with a hanging core, tries a second one meanwhile, and then makes sure that
// the timeout leaves the checker usable.
TEST_F(CoreCheck, OneCheckAtATimeAndAHungCoreReleasesTheFlag) {
    auto checker = make_checker(800ms);
    std::string hang = std::string(kGoodConfig) + "stub-core: {check: hang}\n";
    // Needs a thread of its own, since run blocks until the check is over.
    auto first = std::async(std::launch::async, [&] { return run(checker.check_config_with_core(hang)); });
    auto until = std::chrono::steady_clock::now() + 5s;
    // Waits for the start in the journal, so the second call surely meets a running check. The
    // five-second bound keeps the loop from spinning for ever if the core never starts.
    while (check_starts().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(checker.in_progress());

    auto second = run(checker.check_config_with_core(std::string(kGoodConfig)));
    ASSERT_TRUE(second);
    // The second caller is told Busy at once and does not wait. Its return must not clear the
    // flag, which belongs to the first check.
    EXPECT_EQ(second->status, Status::Busy);
    EXPECT_TRUE(checker.in_progress());

    auto outcome = first.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, Status::Invalid);
    EXPECT_EQ(outcome->kind, ValidationErrorKind::Timeout);
    EXPECT_FALSE(checker.in_progress());
    // Still one start: the busy call never reached the core.
    EXPECT_EQ(check_starts().size(), 1u);

    auto third = run(checker.check_config_with_core(std::string(kGoodConfig)));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, Status::Valid);
}

TEST_F(CoreCheck, NothingStartsWhileTheProgramExits) {
    auto checker = make_checker();
    notify::set_exiting(true);
    auto direct = run(checker.run_core_check((home_ / "x.yaml").string()));
    auto text = run(checker.check_config_with_core(std::string(kGoodConfig)));
    // The flag is global to the program, so it is put back before the first ASSERT, which could
    // leave the test early and let later tests see an exiting program.
    notify::set_exiting(false);
    ASSERT_TRUE(direct && text);
    EXPECT_EQ(*direct, ValidationOutcome::skipped(ValidationSkipReason::Exiting));
    EXPECT_EQ(*text, ValidationOutcome::skipped(ValidationSkipReason::Exiting));
    EXPECT_TRUE(check_starts().empty());
    EXPECT_FALSE(checker.in_progress());
    // Nothing was remembered: the same text is checked for real now.
    ASSERT_TRUE(run(checker.check_config_with_core(std::string(kGoodConfig))));
    EXPECT_EQ(check_starts().size(), 1u);
}

TEST_F(CoreCheck, CoreOutputInTheLogHasItsAddressesMasked) {
    logging::RecordCapture capture;
    auto checker = make_checker();
    // The address has a path and a query with a token. The log may keep the scheme and host, but
    // the rest must be replaced by "***".
    std::string text = std::string(kGoodConfig) +
                       "stub-core: {check: exit, check-stderr: \"fetch "
                       "https://sub.example.com/link?token=s3cret failed\"}\n";
    auto outcome = run(checker.check_config_with_core(text));
    ASSERT_TRUE(outcome);
    bool seen = false;
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
        if (r.message.find("https://sub.example.com/***") != std::string::npos) seen = true;
    }
    // Guards against an empty success: without it the test would also pass if the output were
    // never logged.
    EXPECT_TRUE(seen);
}

// What the core says repeats the subscription's names: in the log it is one
// record with every control and direction override escaped.
TEST_F(CoreCheck, CoreOutputInTheLogIsEscaped) {
    logging::RecordCapture capture;
    auto checker = make_checker();
    std::string text = std::string(kGoodConfig) +
                       "stub-core: {check: exit, check-stderr: \"proxy 'A\\e]0;T\\a\\e[2J\\n[2026-12-19 "
                       "00:00:00.000] INFO [Validate] FORGED\\u009b\\u202e' not found\\n\"}\n";
    auto outcome = run(checker.check_config_with_core(text));
    ASSERT_TRUE(outcome);
    const auto records = capture.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        // The line feed after the label is the log's own and stays real; those from the core
        // appear as a backslash and an n.
        return r.message.ends_with(
            "stderr输出:\nproxy 'A\\u{1b}]0;T\\u{7}\\u{1b}[2J\\n[2026-12-19 00:00:00.000] INFO [Validate] "
            "FORGED\\u{9b}\\u{202e}' not found\\n");
    }));
    for (const auto& r : records) {
        EXPECT_EQ(r.message.find('\x1b'), std::string::npos) << r.message;
        // These three bytes are U+202E, the right-to-left override, in UTF-8.
        EXPECT_EQ(r.message.find("\xe2\x80\xae"), std::string::npos) << r.message;
    }
}

}  // namespace
}  // namespace norvane::validate::testing
