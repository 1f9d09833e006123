// The check mode (-t) and the other short-lived command lines, run as processes.
#include "tests/support/stub-core/testing/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace norvane::stub_core::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drops one trailing newline, then returns what follows the last newline left. "a\nb\n" gives "b",
// and a text without a newline comes back whole.
std::string last_line(const std::string& text) {
    std::string t = text;
    if (t.ends_with('\n')) t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Checks structure only: the lead byte gives the length of the sequence and the bytes after it
// must have the form 10xxxxxx. Overlong forms and surrogates are not looked for, which is enough
// to tell broken output from text.
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The shifts isolate the lead bits: 110 is a two-byte sequence, 1110 three, 11110 four. A
        // continuation byte in lead position matches none of them and yields 0.
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length test comes before the inner loop, so that a sequence cut off at the end of
        // the text is refused rather than read past the end.
        if (n == 0 || i + n > s.size()) return false;
        for (int k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// One configuration and the verdict expected for it. PrintTo makes the test framework show the
// case name instead of the raw bytes of the struct.
struct CheckCase {
    std::string name;
    std::string file;  // written as check.yaml unless empty
    bool valid;
    std::string error_part;  // in the level=error line when invalid
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class CheckOutcomes : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckOutcomes, ExitCodeAndLines) {
    const CheckCase& c = GetParam();
    TempDir dir;
    // Two cases have an empty text and are told apart by name: "empty" writes a file of zero
    // bytes, while "missing_file_is_created" leaves the path absent.
    if (!c.file.empty() || c.name == "empty") dir.write("check.yaml", c.file);
    // The arguments are relative, yet the last line is expected to carry the absolute path under
    // the temporary directory, so this also covers path resolution.
    auto r = run_core({"-t", "-d", "home", "-f", "check.yaml"}, {}, dir.path());
    ASSERT_TRUE(r.finished);
    std::string abs = dir.file("check.yaml");
    EXPECT_THAT(r.out, StartsWith("time=\""));
    EXPECT_THAT(r.out, HasSubstr("level=info msg=\"Start initial configuration in progress\""));
    EXPECT_EQ(r.err, "");
    // The test never creates "home" itself, so its presence shows that the check made it.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("home")));
    if (c.valid) {
        EXPECT_EQ(r.status.code, 0);
        EXPECT_EQ(last_line(r.out), "configuration file " + abs + " test is successful");
        EXPECT_THAT(r.out, Not(HasSubstr("level=error")));
    } else {
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(last_line(r.out), "configuration file " + abs + " test failed");
        // The closing quote of msg is left out on purpose, so error_part needs to match only the
        // beginning of the message.
        EXPECT_THAT(r.out, HasSubstr("level=error msg=\"" + c.error_part));
    }
}

// In "quoted_message" the YAML value is a"b. The log line escapes the quote inside msg, so the
// expected part contains a backslash before it.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckOutcomes,
    ::testing::Values(CheckCase{"sample", sample_config(), true, ""},
                      CheckCase{"missing_file_is_created", "", true, ""},
                      CheckCase{"syntax", "proxies: [\n", false, "yaml: "},
                      CheckCase{"unknown_member",
                                "proxy-groups: [{name: G, type: select, proxies: [nowhere]}]\n", false,
                                "proxy group[0]: 'nowhere' not found"},
                      CheckCase{"empty", "", false, "configuration file "},
                      CheckCase{"quoted_message", "mode: \"a\\\"b\"\n", false, "invalid mode: a\\\"b"}));

TEST(CheckMode, MissingFileIsCreatedWithTheDefaultMixedPort) {
    TempDir dir;
    auto r = run_core({"-t", "-d", dir.path(), "-f", dir.file("sub/new.yaml")}, {}, dir.path());
    EXPECT_EQ(r.status.code, 0) << r.out;
    EXPECT_EQ(dir.read("sub/new.yaml"), "mixed-port: 7890\n");
}

// A file that exists but has no bytes fails the check, in contrast to an absent one, which is
// created with a default and passes.
TEST(CheckMode, EmptyFileNamesItsPath) {
    TempDir dir;
    dir.write("empty.yaml", "");
    auto r = run_core({"-t", "-d", dir.path(), "-f", "empty.yaml"}, {}, dir.path());
    EXPECT_EQ(r.status.code, 1);
    EXPECT_THAT(r.out, HasSubstr("msg=\"configuration file " + dir.file("empty.yaml") + " is empty\""));
}

// With the configuration given on the command line there is no path to report, so the last line
// has none, on success as well as on failure.
TEST(CheckMode, Base64ConfigurationHasNoFileName) {
    TempDir dir;
    // "mode: rule" and "mode: bad"
    auto ok = run_core({"-t", "-d", dir.path(), "-config", "bW9kZTogcnVsZQo="}, {}, dir.path());
    EXPECT_EQ(ok.status.code, 0);
    EXPECT_EQ(last_line(ok.out), "configuration test is successful");
    auto bad = run_core({"-t", "-d", dir.path(), "-config", "bW9kZTogYmFkCg=="}, {}, dir.path());
    EXPECT_EQ(bad.status.code, 1);
    EXPECT_EQ(last_line(bad.out), "configuration test failed");
}

// One misbehaviour asked of the process and the way it must end: either a code with signal 0, or
// code -1 with the signal number.
struct FaultCase {
    std::string name;
    std::string behaviour;  // inline YAML in NORVANE_STUB_CORE
    bool in_file = false;   // put it under "stub-core" in the checked file instead
    int code = -1;          // expected exit code, -1 for a signal
    int signal = 0;
    std::string out, err;  // exact texts when not empty
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class CheckFaults : public ::testing::TestWithParam<FaultCase> {};

// Feeds the behaviour in through one of its two inline routes, the "stub-core" key of the checked
// file or the environment variable, and compares how the process ended.
TEST_P(CheckFaults, Behave) {
    const FaultCase& c = GetParam();
    TempDir dir;
    std::string file = sample_config();
    std::map<std::string, std::string> env;
    if (c.in_file)
        file += "stub-core: " + c.behaviour + "\n";
    else
        env["NORVANE_STUB_CORE"] = c.behaviour;
    dir.write("check.yaml", file);
    auto r = run_core({"-t", "-d", dir.path(), "-f", "check.yaml"}, env, dir.path());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.status.signal, c.signal);
    // An empty expectation means that the stream is not checked, not that it must be empty. The
    // text for stdout has to match as a whole.
    if (!c.out.empty()) {
        EXPECT_EQ(r.out, c.out);
    }
    // Stderr is matched as a part only, so other text may surround the expected one; "level=fatal"
    // relies on this.
    if (!c.err.empty()) {
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    if (c.name == "invalid_utf8") {
        EXPECT_FALSE(valid_utf8(r.out));
    }
}

// "fatal_on_stderr" expects exit code 0 together with a fatal line, so the code alone does not
// reveal that failure. "killed" names no signal and gets the default of 9, and "bad_behaviour"
// shows that an unknown outcome ends with code 1.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckFaults,
    ::testing::Values(
        FaultCase{"fatal_on_stderr", "{check: fatal-stderr}", true, 0, 0, "", "level=fatal"},
        FaultCase{
            "exit_with_texts",
            "{check: exit, check-exit-code: 3, check-stdout: \"out text\\n\", check-stderr: \"err text\\n\"}",
            false, 3, 0, "out text\n", "err text\n"},
        FaultCase{"killed", "{check: signal}", false, -1, SIGKILL, "", ""},
        FaultCase{"terminated", "{check: signal, check-signal: 15}", true, -1, SIGTERM, "", ""},
        FaultCase{"invalid_utf8", "{check: invalid-utf8}", false, 1, 0, "", ""},
        FaultCase{"bad_behaviour", "{check: sometimes}", false, 1, 0, "", ""}));

// Uses Child directly because this process does not end by itself. It must still be running after
// 150 ms, and the reported signal then proves that the kill ended it.
TEST(CheckMode, HangsUntilKilled) {
    TempDir dir;
    dir.write("check.yaml", sample_config());
    Child child({stub_core_path(), "-t", "-d", dir.path(), "-f", "check.yaml"},
                {{"NORVANE_STUB_CORE", "{check: hang}"}}, dir.path(), dir.file("out"), dir.file("err"));
    EXPECT_FALSE(child.wait_for(150ms));
    child.signal(SIGKILL);
    auto st = child.wait_for(5000ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
}

// The behaviour file holds the mapping itself, without a "stub-core" key around it.
TEST(CheckMode, BehaviourFileFromTheEnvironment) {
    TempDir dir;
    dir.write("check.yaml", sample_config());
    std::string faults = dir.write("faults.yaml", "check: exit\ncheck-exit-code: 7\n");
    auto r = run_core({"-t", "-d", dir.path(), "-f", "check.yaml"}, {{"NORVANE_STUB_CORE_FILE", faults}},
                      dir.path());
    EXPECT_EQ(r.status.code, 7);
}

// The name the program is started under selects the release or the alpha version text; a
// configured version replaces the built-in one.
TEST(CommandLine, VersionUnderBothNames) {
    TempDir dir;
    auto release = run_core({"-v"}, {}, dir.path());
    EXPECT_EQ(release.status.code, 0);
    EXPECT_THAT(release.out, StartsWith("Mihomo Meta v1.19.0 linux amd64"));
    auto alpha = run_core({"-v"}, {}, dir.path(), "pallow-mihomo-alpha");
    EXPECT_THAT(alpha.out, StartsWith("Mihomo Meta alpha-"));
    auto named = run_core({"-v"}, {{"NORVANE_STUB_CORE", "{version: v9.9.9}"}}, dir.path());
    EXPECT_THAT(named.out, StartsWith("Mihomo Meta v9.9.9 "));
}

TEST(CommandLine, UnknownFlagPrintsUsageAndExitsTwo) {
    TempDir dir;
    auto r = run_core({"-bogus"}, {}, dir.path());
    EXPECT_EQ(r.status.code, 2);
    EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -bogus\nUsage of "));
    EXPECT_EQ(r.out, "");
}

// Both runs append to the same journal, so the order of the records is the order of the starts.
TEST(Journal, RecordsEveryStartWithArgumentsAndEnvironmentNames) {
    TempDir dir;
    dir.write("check.yaml", sample_config());
    std::string journal = dir.file("journal.jsonl");
    run_core({"-t", "-d", dir.path(), "-f", "check.yaml"},
             {{"NORVANE_STUB_CORE_JOURNAL", journal}, {"LISTEN_NAMEDPIPE_SDDL", "D:P"}}, dir.path());
    run_core({"-v"}, {{"NORVANE_STUB_CORE_JOURNAL", journal}}, dir.path(), "pallow-mihomo-alpha");
    auto records = read_journal(journal);
    // Three records for two runs: the check adds a start and an exit, while the version run adds
    // its start alone.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["event"], "start");
    EXPECT_EQ(records[0]["mode"], "check");
    EXPECT_EQ(records[0]["argv"][1], "-t");
    EXPECT_THAT(records[0]["argv"][0].get<std::string>(), EndsWith("/pallow-mihomo"));
    auto env = records[0]["env"].get<std::vector<std::string>>();
    EXPECT_THAT(env, ::testing::Contains("LISTEN_NAMEDPIPE_SDDL"));
    EXPECT_EQ(records[1]["event"], "exit");
    EXPECT_EQ(records[1]["code"], 0);
    EXPECT_EQ(records[2]["mode"], "version");
    EXPECT_THAT(records[2]["argv"][0].get<std::string>(), EndsWith("/pallow-mihomo-alpha"));
}

}  // namespace
}  // namespace norvane::stub_core::testing
