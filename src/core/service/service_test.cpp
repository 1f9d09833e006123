/*
 * Checks two gates around the privileged service: the scan that refuses a second core while one is
 * running, and the launch of the service installer. The scan reads a temporary folder laid out
 * like /proc, so each case decides which processes exist, what command line and exe link they
 * show, and who owns them. The launcher runs real shell scripts written on the spot, and its
 * verdict follows from their exit code, output and running time. Both calls give a result that
 * tests false on refusal, so in the scan cases a failure is the sign that a core was found.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "src/core/service/core_processes.hpp"
#include "src/core/service/installer.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::service {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeProc : public ::testing::Test {
protected:
    // Without `exe` no link is made at all, which leaves the scan only argv0 to judge by.
    void add(const std::string& pid, const std::string& argv0,
             std::optional<std::string> exe = std::nullopt) {
        fs::create_directories(proc_.path() / pid);
        // Arguments end in NUL bytes, as the kernel writes them, hence the separate '\0'
        // characters: a NUL inside a string literal would cut the text short.
        std::ofstream(proc_.path() / pid / "cmdline", std::ios::binary) << argv0 << '\0' << "-d" << '\0';
        // The target need not exist; a dangling link still gives its text when read.
        if (exe) fs::create_symlink(*exe, proc_.path() / pid / "exe");
    }
    TempDir proc_;
};

TEST_F(FakeProc, CoreProcessesAreFoundByTheirExecutableName) {
    add("1", "/sbin/init");
    // Near misses: this one continues the core's name with a dash just as the accepted
    // "pallow-mihomo-alpha" does, so a plain prefix match would wrongly refuse here.
    add("20", "/opt/pallow-mihomo-helper");
    add("21", "pallow-mihomo.bak");
    // An entry whose name is no process id, and which has no cmdline, must not upset the scan.
    fs::create_directories(proc_.path() / "self");
    EXPECT_TRUE(ensure_no_core_process(proc_.path()));

    struct Case {
        std::string argv0;
        std::optional<std::string> exe;
        std::string found;
    };
    // The name matches whatever its case and is reported as spelled. In the last case argv0 says
    // "renamed" but the exe link decides, once the " (deleted)" that Linux appends for an unlinked
    // executable is dropped.
    for (const auto& c : {Case{"/opt/app/PALLOW-MIHOMO", std::nullopt, "PALLOW-MIHOMO"},
                          Case{"/opt/app/pallow-mihomo-alpha", std::nullopt, "pallow-mihomo-alpha"},
                          Case{"renamed", "/opt/app/pallow-mihomo (deleted)", "pallow-mihomo"}}) {
        TempDir proc;
        fs::create_directories(proc.path() / "77");
        std::ofstream(proc.path() / "77" / "cmdline", std::ios::binary) << c.argv0 << '\0';
        if (c.exe) fs::create_symlink(*c.exe, proc.path() / "77" / "exe");
        auto s = ensure_no_core_process(proc.path());
        ASSERT_FALSE(s) << c.argv0;
        EXPECT_EQ(s.error().render(),
                  "process " + c.found + " (PID 77) is still running; refusing a second core");
    }
    // A process folder that cannot be listed is a failure, not an empty list; otherwise a core
    // could start beside one nobody was able to see.
    auto missing = ensure_no_core_process(proc_.path() / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().render(), StartsWith("cannot inspect existing core processes"));
}

TEST(CoreProcessScan, CountsOnlyThisUsersCoresOfThisDataFolder) {
    const fs::path home = "/home/u/.local/share/com.norvane.pallow";
    struct Case {
        const char* what;
        bool foreign;  // the process runs as another user
        std::vector<std::string> argv;
        // True when the process must make the check fail.
        bool counts;
    };
    // A core is left out only when it demonstrably belongs elsewhere: one that names no data
    // folder still counts. Folders are compared after normalising, so a trailing slash changes
    // nothing.
    const Case cases[] = {
        {"ours, for our folder", false, {"/opt/pallow-mihomo", "-d", home.string(), "-f", "x.yaml"}, true},
        {"ours, folder named unnormalised", false, {"/opt/pallow-mihomo", "-d", home.string() + "/"}, true},
        {"ours, without a data folder", false, {"/opt/pallow-mihomo-alpha"}, true},
        {"ours, for another data folder", false, {"/opt/pallow-mihomo", "-d", "/srv/other"}, false},
        // Every spelling the core's flag parser takes, the last one winning.
        {"ours, our folder given as -d=", false, {"/opt/pallow-mihomo", "-d=" + home.string()}, true},
        {"ours, another folder given as -d=", false, {"/opt/pallow-mihomo", "-d=/srv/other"}, false},
        {"ours, our folder given as --d", false, {"/opt/pallow-mihomo", "--d", home.string()}, true},
        {"ours, another folder given as --d=", false, {"/opt/pallow-mihomo", "--d=/srv/other"}, false},
        {"ours, another folder named last",
         false,
         {"/opt/pallow-mihomo", "-d", home.string(), "-d=/srv/other"},
         false},
        {"ours, our folder named last",
         false,
         {"/opt/pallow-mihomo", "-d", "/srv/other", "--d", home.string()},
         true},
        {"another user's, for our folder", true, {"/opt/pallow-mihomo", "-d", home.string()}, false},
        {"another user's, without arguments", true, {"/opt/pallow-mihomo"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Run without root, these cases are skipped silently and the test still passes.
        if (c.foreign && ::geteuid() != 0) continue;  // needs to hand a process folder to another user
        TempDir proc;
        const fs::path dir = proc.path() / "300";
        fs::create_directories(dir);
        {
            // The inner scope closes the stream, so the full command line is in the file before
            // the scan reads it.
            std::ofstream out(dir / "cmdline", std::ios::binary);
            for (const auto& a : c.argv) out << a << '\0';
        }
        // Only the process folder changes hands; cmdline inside it keeps its owner, so the
        // folder's owner has to be what tells the user.
        if (c.foreign) ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        auto s = ensure_no_core_process(proc.path(), CoreOwner{::geteuid(), home});
        EXPECT_EQ(!s, c.counts) << (s ? "" : s.error().render());
    }
}

// A core of this user caught in the middle of its start shows its executable
// but no command line yet: the scan asks again until the arguments are
// there, and a process that ended meanwhile runs no core.
TEST(CoreProcessScan, ACoreStillStartingIsJudgedByTheArgumentsItShowsNext) {
    const fs::path home = "/home/u/.local/share/com.norvane.pallow";
    struct Case {
        const char* what;
        // Three states: no value removes the process, an empty list leaves the command line empty,
        // a filled list becomes the command line.
        std::optional<std::vector<std::string>> shown;  // nothing: the process ends instead
        std::chrono::milliseconds settle;
        bool counts;
    };
    // A bound a loaded machine never reaches where the arguments or the end come.
    constexpr auto kPatient = 30s;
    const Case cases[] = {
        {"then shows another data folder", std::vector<std::string>{"/opt/pallow-mihomo", "-d", "/srv/other"},
         kPatient, false},
        {"then shows our data folder", std::vector<std::string>{"/opt/pallow-mihomo", "-d", home.string()},
         kPatient, true},
        {"then ends", std::nullopt, kPatient, false},
        // Past the bound nothing tells it is not ours.
        {"shows nothing within the bound", std::vector<std::string>{}, 50ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir proc;
        const fs::path dir = proc.path() / "300";
        fs::create_directories(dir);
        // Creates an empty cmdline; together with the exe link below it is the half-started state
        // the scan has to wait on.
        std::ofstream(dir / "cmdline", std::ios::binary).flush();
        fs::create_symlink("/opt/pallow-mihomo", dir / "exe");
        // The thread uses this iteration's variables by reference, so it must be joined before
        // they go. Keep fatal assertions out of the stretch up to the join: returning with a
        // joinable thread terminates the program.
        std::thread starting([&] {
            std::this_thread::sleep_for(20ms);
            if (!c.shown) {
                // Only the link goes; the folder and its empty cmdline stay, and the scan must
                // read that as a process that has ended.
                fs::remove(dir / "exe");
                return;
            }
            if (c.shown->empty()) return;
            // Written aside and renamed into place, so the scan sees either nothing or every
            // argument. A partial read showing just "/opt/pallow-mihomo" would count as ours, even
            // though "-d /srv/other" was still to come.
            const fs::path next = dir / "cmdline.next";
            {
                std::ofstream out(next, std::ios::binary);
                for (const auto& a : *c.shown) out << a << '\0';
            }
            fs::rename(next, dir / "cmdline");
        });
        auto s = ensure_no_core_process(proc.path(), CoreOwner{::geteuid(), home}, c.settle);
        starting.join();
        EXPECT_EQ(!s, c.counts) << (s ? "" : s.error().render());
    }
}

class InstallerRun : public ::testing::Test {
protected:
    // Each call overwrites the same file, so a path from an earlier call then runs the newer body.
    // The explicit 0755 makes it executable and, whatever the umask, not writable by group or
    // others, which the launcher would refuse.
    fs::path script(const std::string& body) {
        auto path = dir_.path() / "installer";
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }
    TempDir dir_;
};

TEST_F(InstallerRun, ArgumentsVerdictsAndBoundedWait) {
    // The report has no single quote in it, so the scripts can echo it inside single quotes
    // unchanged.
    const std::string marker =
        std::string(service_ipc::kInstallerFailureMarker) +
        R"({"status":{"service_sha256":"s","protocol":{"build_version":"2.7.7","protocol":{"epoch":2,"revision":6},"min_client_revision":6},"cores":[{"name":"pallow-mihomo","availability":{"state":"digest_mismatch"}}],"core_busy":false}})";
    auto args_file = dir_.path() / "args";
    // The script logs one argument per line. The space in the path and the backticks and $(id) in
    // the prompt must arrive literally, which shows that no shell expands them on the way.
    auto ok =
        launch_service_installer(script("for a in \"$@\"; do echo \"$a\" >> '" + args_file.string() +
                                        "'; done\necho '" + marker + "'\n"),
                                 {{"pallow-mihomo", "/opt/my app/pallow-mihomo"}}, true, "Allow `id`; $(id)");
    ASSERT_TRUE(ok) << ok.error().failure.render();
    std::ifstream in(args_file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all,
              "--prepare-install\n--core-only\n--prompt\nAllow `id`; $(id)\n--core\npallow-mihomo\n/opt/my "
              "app/pallow-mihomo\n");

    // The same report that was accepted with exit code 0 becomes a verification failure with exit
    // code 1, and its digest_mismatch state turns up in the text as words.
    auto verified = launch_service_installer(script("echo '" + marker + "'\nexit 1\n"), {}, false, "p");
    ASSERT_FALSE(verified);
    ASSERT_TRUE(verified.error().verification);
    EXPECT_EQ(
        verified.error().failure.render(),
        "installation finished without satisfying the requested service and cores; pallow-mihomo: digest "
        "mismatch");

    // With no report in the output, the error quotes stdout, a space, then stderr: "out\n" and
    // "err\n" give "out\n err\n".
    auto plain = launch_service_installer(script("echo out\necho err >&2\nexit 3\n"), {}, false, "p");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().failure.render(), "service installation failed: out\n err\n");

    // exec puts sleep in the shell's place, so the process being waited for is the sleeper itself,
    // with no child left over.
    auto hung = launch_service_installer(script("exec sleep 30\n"), {}, false, "p", 200ms);
    ASSERT_FALSE(hung);
    EXPECT_THAT(hung.error().failure.render(), HasSubstr("did not finish"));

    auto absent = launch_service_installer(dir_.path() / "missing", {}, false, "p");
    ASSERT_FALSE(absent);
    EXPECT_THAT(absent.error().failure.render(), StartsWith("failed to launch the service installer"));
}

// Every caller, the core upgrade's hand-off included, goes through the same
// check: an installer (or a folder above it) that others can change is
// never started with root's rights.
TEST_F(InstallerRun, AnInstallerOthersCanChangeIsNeverRun) {
    // The script's only effect is to create this file, so its absence proves the script did not
    // run.
    auto ran = dir_.path() / "ran";
    auto installer = script("touch '" + ran.string() + "'\n");
    auto folder_open = dir_.path() / "open";
    fs::create_directories(folder_open);
    auto inner = folder_open / "installer";
    // Copied while the installer is still 0755, and the copy takes over that mode, so for `inner`
    // only the folder can be at fault.
    fs::copy_file(installer, inner);
    struct Case {
        const char* name;
        std::function<fs::path()> prepare;
        std::string reason;
    };
    // Cases run in order and their modes are not undone. Each chmod sets the whole mode: 0775
    // takes away the write right for others that 0757 gave, leaving the group's as the only fault.
    // The last case finds its folder still at 0777, yet expects the type as the reason.
    const Case cases[] = {
        {"file writable by others",
         [&] {
             ::chmod(installer.c_str(), 0757);
             return installer;
         },
         installer.string() + " can be changed by a user other than root"},
        {"file writable by its group",
         [&] {
             ::chmod(installer.c_str(), 0775);
             return installer;
         },
         installer.string() + " can be changed by a user other than root"},
        {"folder writable by others",
         [&] {
             ::chmod(folder_open.c_str(), 0777);
             return inner;
         },
         folder_open.string() + " can be changed by a user other than root"},
        {"a folder, not a file", [&] { return folder_open; }, "is not a regular file"},
    };
    for (const auto& c : cases) {
        auto refused =
            launch_service_installer(c.prepare(), {{"pallow-mihomo", "/opt/pallow-mihomo"}}, true, "p");
        ASSERT_FALSE(refused) << c.name;
        EXPECT_THAT(refused.error().failure.render(), StartsWith("failed to launch the service installer: "))
            << c.name;
        EXPECT_THAT(refused.error().failure.render(), HasSubstr(c.reason)) << c.name;
        // A refusal comes before the installer can report anything, so there is no verification to
        // carry.
        EXPECT_FALSE(refused.error().verification) << c.name;
        EXPECT_FALSE(fs::exists(ran)) << c.name;
    }
}

}  // namespace
}  // namespace norvane::service
