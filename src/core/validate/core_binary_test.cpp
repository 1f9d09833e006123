/*
 * Checks which names select a core executable, what is said of a file that cannot run, and that a
 * separate script says the same. The first test swaps the folder provider and restores the default
 * before looking at the default folder. The other two write small files into a temporary folder,
 * some made from the first bytes of the test binary itself, and compare exact message text.
 * core_file_problem looks only at a file's type, head and permission, so a truncated program is
 * enough.
 */
#include "src/core/validate/core_binary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/platform/process.hpp"
#include "src/platform/testing/temp_home.hpp"

namespace norvane::validate {
namespace {

namespace fs = std::filesystem;

TEST(CoreBinary, OnlyTheTwoCoreNamesSelectAnExecutable) {
    set_core_dir_provider(
        []() -> Result<std::filesystem::path> { return std::filesystem::path("/opt/cores"); });
    EXPECT_EQ(core_executable_path("pallow-mihomo").value(), "/opt/cores/pallow-mihomo");
    EXPECT_EQ(core_executable_path("pallow-mihomo-alpha").value(), "/opt/cores/pallow-mihomo-alpha");
    // Near misses must fail as firmly as strangers: among them are a path out of the folder, an
    // absolute path, an added extension, other letter case and a trailing space.
    for (std::string_view name : {"", "../bin/sh", "/bin/sh", "pallow-mihomo.exe", "PALLOW-MIHOMO",
                                  "pallow-mihomo ", "verge-mihomo"}) {
        auto path = core_executable_path(name);
        ASSERT_FALSE(path) << name;
        EXPECT_EQ(path.error().message(), "unknown core \"" + std::string(name) + "\"");
    }
    // A name a restored archive chose reaches the texts escaped: no line
    // end, terminal escape, C1 control or bidirectional override stays raw,
    // and a quote in it cannot end the quoted name.
    struct Shown {
        std::string_view name;
        std::string_view message;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows: joined,
    // \x9B and 2Jb would read as \x9B2. In UTF-8 the bytes C2 9B are U+009B, and E2 80 AE are
    // U+202E.
    for (Shown c :
         {Shown{"a\nb", "unknown core \"a\\nb\""}, Shown{"a\x1b[2Jb", "unknown core \"a\\u{1b}[2Jb\""},
          Shown{"a\xC2\x9B"
                "2Jb",
                "unknown core \"a\\u{9b}2Jb\""},
          Shown{"ahsup\xE2\x80\xAE"
                "exe",
                "unknown core \"ahsup\\u{202e}exe\""},
          Shown{"a\" b", "unknown core \"a\\\" b\""}}) {
        auto path = core_executable_path(c.name);
        ASSERT_FALSE(path) << c.name;
        EXPECT_EQ(path.error().message(), c.message);
    }
    // The provider is global to the process, so without this later tests would still be sent to
    // /opt/cores.
    set_core_dir_provider(nullptr);
    auto dir = core_executable_dir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(std::filesystem::exists(*dir / "validate_test"));
}

// The core file as the system will judge it when the program runs it: each
// way a file there can fail to be a program of this machine, named with the
// fix that makes it one.
TEST(CoreFile, NamesWhatKeepsItFromRunningWithTheFix) {
    platform::testing::TempDir tmp;
    // Only the first bytes of a program are judged: those of this test binary.
    const std::string program = platform::testing::read_file("/proc/self/exe").substr(0, 64);
    ASSERT_GT(program.size(), 20u);
    std::string foreign = program;
    // Low byte 183 and high byte 0 give machine 183 in a little-endian header. Class and byte
    // order stay those of the test binary, so only the machine differs.
    foreign[18] = static_cast<char>(183);  // e_machine: aarch64
    foreign[19] = 0;
    const auto at = [&](const std::string& name) { return tmp.path() / name; };
    const auto shown = [&](const std::string& name) { return "\"" + at(name).string() + "\""; };
    const auto chmod = [&](const std::string& name, const std::string& quoted) {
        return "the core file " + shown(name) + " is not executable; make it so with: chmod +x " + quoted;
    };
    const auto no_program = [&](const std::string& name, const std::string& why) {
        return "the core file " + shown(name) + " is not a program (" + why +
               "): put the unpacked mihomo release binary there";
    };
    const std::string missing = ": put a mihomo release binary there as an executable file";
    const std::string neither = "it begins with neither an ELF header nor \"#!\"";
    enum class Kind { Absent, Folder, File };
    struct Case {
        std::string name;
        Kind kind;
        std::string bytes;
        fs::perms mode;
        std::string problem;  // empty: it runs
    };
    // Leaves out every execute bit, which leads to the chmod message and not to the one about this
    // account.
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    // notes.txt, empty and release.gz have all owner permissions, so only their contents can be at
    // fault; unpacked and script have good contents, so only the mode can. release.gz states its
    // length, 8, because the literal holds a zero byte that would otherwise end it.
    const std::vector<Case> cases = {
        {"absent", Kind::Absent, "", fs::perms::none, "no core executable at " + shown("absent") + missing},
        {"folder", Kind::Folder, "", fs::perms::owner_all,
         "no core executable at " + shown("folder") + missing},
        {"unpacked", Kind::File, program, rw, chmod("unpacked", "'" + at("unpacked").string() + "'")},
        {"it's mine", Kind::File, program, rw,
         chmod("it's mine", "'" + tmp.path().string() + "/it'\\''s mine'")},
        {"script", Kind::File, "#!/bin/sh\nexit 0\n", rw, chmod("script", "'" + at("script").string() + "'")},
        {"notes.txt", Kind::File, "mihomo v1.19 for linux\n", fs::perms::owner_all,
         no_program("notes.txt", neither)},
        {"empty", Kind::File, "", fs::perms::owner_all, no_program("empty", neither)},
        {"release.gz", Kind::File, std::string("\x1f\x8b\x08\x00rest", 8), fs::perms::owner_all,
         no_program("release.gz", "it is a compressed archive, not unpacked")},
        {"arm64", Kind::File, foreign, fs::perms::owner_all,
         "the core file " + shown("arm64") +
             " is a program for another machine (aarch64, 64-bit; this one runs x86_64, 64-bit): put the "
             "mihomo release binary built for this machine there"},
        {"ready", Kind::File, program, fs::perms::owner_all, ""},
        {"ready script", Kind::File, "#!/bin/sh\nexit 0\n", fs::perms::owner_all, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == Kind::Folder) fs::create_directories(at(c.name));
        if (c.kind == Kind::File) {
            // The temporary stream closes at the end of this statement, so the bytes are written
            // out before the mode is changed and the file is judged.
            std::ofstream(at(c.name), std::ios::binary) << c.bytes;
            fs::permissions(at(c.name), c.mode, fs::perm_options::replace);
        }
        EXPECT_EQ(core_file_problem(at(c.name)).value_or(""), c.problem);
    }
    // Through a link, the file it names is judged.
    fs::create_symlink(at("ready"), at("link"));
    EXPECT_EQ(core_file_problem(at("link")), std::nullopt);
    // The message names the link and not its target, since the path is shown as given; chmod on
    // the link still changes the file it points to.
    fs::create_symlink(at("unpacked"), at("link to unpacked"));
    EXPECT_EQ(core_file_problem(at("link to unpacked")).value_or(""),
              "the core file " + shown("link to unpacked") +
                  " is not executable; make it so with: chmod +x '" + at("link to unpacked").string() + "'");
}

// `scripts/run` says what the program says of the core file beside it: the
// script's check against the program's, on each way a file there can fail.
TEST(CoreFile, TheRunScriptNamesEachProblemAsTheProgramDoes) {
    platform::testing::TempDir tmp;
    const std::string program = platform::testing::read_file("/proc/self/exe").substr(0, 64);
    std::string foreign = program;
    foreign[18] = static_cast<char>(183);
    foreign[19] = 0;
    struct Case {
        std::string name;
        // Optional because an empty file and no file at all are different cases with different
        // messages.
        std::optional<std::string> bytes;  // nothing: no file
        fs::perms mode;
    };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    const std::vector<Case> cases = {
        {"absent", std::nullopt, fs::perms::none},
        {"unpacked", program, rw},
        {"it's mine", program, rw},
        {"script", "#!/bin/sh\n", rw},
        {"notes.txt", "mihomo\n", fs::perms::owner_all},
        {"empty", "", fs::perms::owner_all},
        {"release.zip", std::string("PK\x03\x04rest", 8), fs::perms::owner_all},
        {"arm64", foreign, fs::perms::owner_all},
        {"ready", program, fs::perms::owner_all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path core = tmp.path() / c.name;
        if (c.bytes) {
            std::ofstream(core, std::ios::binary) << *c.bytes;
            fs::permissions(core, c.mode, fs::perm_options::replace);
        }
        auto ran = platform::run_process({NORVANE_CHECK_CORE_SCRIPT, {core.string(), "/proc/self/exe"}, {}});
        ASSERT_TRUE(ran) << ran.error().render();
        // The program's own answer serves as the expected value, so a changed message in
        // core_file_problem must be matched in the script too.
        const std::optional<std::string> problem = core_file_problem(core);
        // A problem goes with exit code 1 and its text plus one line end on stdout; no problem
        // goes with 0 and an empty stdout.
        EXPECT_EQ(ran->exit_code, problem ? 1 : 0) << ran->stderr_text;
        EXPECT_EQ(ran->stdout_text, problem ? *problem + "\n" : "");
    }
}

}  // namespace
}  // namespace norvane::validate
