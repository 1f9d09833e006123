// Run mode as a process: readiness, signals, logging, and the start-up
// faults tests can ask for.
#include "tests/support/stub-core/testing/harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

namespace norvane::stub_core::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The child runs in `elsewhere` while -d names `home`, so a relative socket name that turns up
// under `home` was resolved against the home directory and not the working directory.
TEST(RunMode, ControllerSocketUnderTheHomeWithTheCoresMode) {
    TempDir home, elsewhere;
    home.write("run.yaml", sample_config());
    Child child(
        {stub_core_path(), "-d", home.path(), "-f", home.file("run.yaml"), "-ext-ctl-unix", "ctl.sock"}, {},
        elsewhere.path(), elsewhere.file("out"), elsewhere.file("err"));
    HttpCall call;
    call.url = "http://localhost/version";
    call.unix_socket = home.file("ctl.sock");
    auto deadline = std::chrono::steady_clock::now() + 3000ms;
    // The socket file exists from the bind, a moment before its mode is changed. listen_unix
    // starts accepting only after the chmod, so once a request is answered the mode read below is
    // final.
    while (http(call).status != 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    struct stat st {};
    ASSERT_EQ(::stat(home.file("ctl.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_THAT(child.out(),
                HasSubstr("level=info msg=\"RESTful API unix listening at: " + home.file("ctl.sock")));
    EXPECT_EQ(child.err(), "");
}

// The file sets both values to something the test would notice: another port and another secret.
// The reported address and the 200 for the flag's token show that both flags won.
TEST(RunMode, FlagsOverrideTheControllerSettings) {
    int port = free_port();
    CoreUnderTest core(sample_config("external-controller: 127.0.0.1:1\nsecret: from-file\n"), {},
                       {"-ext-ctl", "127.0.0.1:" + std::to_string(port), "-secret", "from-flag"});
    ASSERT_TRUE(core.ready());
    EXPECT_EQ(core.tcp(), "127.0.0.1:" + std::to_string(port));
    HttpCall call;
    call.url = "http://" + core.tcp() + "/version";
    call.headers = {"Authorization: Bearer from-flag"};
    EXPECT_EQ(http(call).status, 200);
}

// With the pipe flag and its variable set, the core still has to become ready and answer on its
// Unix socket.
TEST(RunMode, PipeFlagIsAcceptedAndIgnored) {
    CoreUnderTest core(sample_config(), {{"LISTEN_NAMEDPIPE_SDDL", "D:(A;;GA;;;WD)"}},
                       {"-ext-ctl-pipe", "\\\\.\\pipe\\quorvel-mihomo"});
    ASSERT_TRUE(core.ready());
    EXPECT_EQ(on_socket(core, "GET", "/version").status, 200);
}

struct StopCase {
    std::string name;
    int signal;
    // GoogleTest finds PrintTo by argument-dependent lookup and uses it to show the case's name in
    // place of raw bytes.
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class Stops : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stops, ExitZeroAndRemoveTheSocket) {
    CoreUnderTest core(sample_config());
    ASSERT_TRUE(core.ready());
    core.child().signal(GetParam().signal);
    auto st = core.child().wait_for(5000ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    // ControllerServer::close unlinks the path it bound, so a file left here would mean the exit
    // went around it.
    EXPECT_FALSE(std::filesystem::exists(core.socket()));
    auto exits = core.events("exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["code"], 0);
}

INSTANTIATE_TEST_SUITE_P(RunMode, Stops,
                         ::testing::Values(StopCase{"interrupt", SIGINT}, StopCase{"terminate", SIGTERM}));

// A stop sent before the core listens for signals (here while it waits for
// its configuration from a pipe the test holds) is answered once it does:
// journaled, and the exit is the core's own, as after a stop that came later.
class EarlyStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(EarlyStops, AreAnsweredOnceTheCoreListens) {
    TempDir home;
    const std::string config = home.file("config.yaml");
    // Opening a FIFO for reading blocks until a writer opens it, which holds the core at the point
    // where it loads its configuration.
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    const std::string journal = home.file("journal.jsonl");
    Child child({stub_core_path(), "-d", home.path(), "-f", config, "-ext-ctl-unix", "ctl.sock"},
                {{"NORVANE_STUB_CORE_JOURNAL", journal}}, home.path(), home.file("out"), home.file("err"));
    // The start record shows that the core's own code is running. Signalling earlier could hit a
    // process that has not got that far, which is a different case from the one tested.
    auto started = [&] {
        for (const auto& record : read_journal(journal))
            if (record.value("event", "") == "start") return true;
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(started());
    child.signal(GetParam().signal);
    // The configuration arrives after the signal, once the core has the pipe
    // open; a core the signal ended never will.
    const std::string text = sample_config();
    int pipe = -1;
    deadline = std::chrono::steady_clock::now() + 30s;
    // A non-blocking open for writing fails with ENXIO while nobody has the FIFO open for reading,
    // so only that error is retried. The loop also ends when the child dies, so a core killed by
    // the signal does not cost the full 30 seconds.
    while ((pipe = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           child.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    if (pipe >= 0) {
        // The whole text has to go in with one write, as the descriptor is non-blocking and
        // nothing here retries a partial one. Closing the pipe afterwards gives the core its end
        // of file.
        EXPECT_EQ(::write(pipe, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(pipe);
    }
    auto st = child.wait_for(30000ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, 0) << "ended by the signal before the core listened for it";
    EXPECT_EQ(st->code, 0);
    std::vector<int> signals;
    for (const auto& record : read_journal(journal))
        if (record.value("event", "") == "signal") signals.push_back(record["signal"]);
    // Exactly one record is expected: the early signal is neither lost nor journaled twice.
    EXPECT_EQ(signals, std::vector<int>{GetParam().signal});
}

INSTANTIATE_TEST_SUITE_P(RunMode, EarlyStops,
                         ::testing::Values(StopCase{"interrupt", SIGINT}, StopCase{"terminate", SIGTERM}));

TEST(RunMode, HangupReloadsTheFile) {
    CoreUnderTest core(sample_config());
    ASSERT_TRUE(core.ready());
    // The new file must be in place before the signal, because the reload may read it at once. The
    // reload event is then awaited, since signal delivery does not wait for the core to act.
    core.dir().write("config.yaml", "proxies: [{name: Fresh, type: ss}]\n");
    core.child().signal(SIGHUP);
    ASSERT_TRUE(core.wait_event("reload"));
    EXPECT_EQ(on_socket(core, "GET", "/proxies/Fresh").status, 200);
    EXPECT_TRUE(core.child().running());
}

TEST(RunMode, ConfiguredLevelFiltersStdout) {
    std::string config = sample_config();
    // 15 is the length of "log-level: info". The sample configuration must contain that text, or
    // find returns npos and replace throws.
    config.replace(config.find("log-level: info"), 15, "log-level: warning");
    CoreUnderTest core(config);
    ASSERT_TRUE(core.ready());
    // A PUT to /configs logs its start message at info level, so it serves as the probe: absent
    // from stdout at warning, present once the level is debug.
    on_socket(core, "PUT", "/configs", "{}");
    EXPECT_THAT(core.child().out(), Not(HasSubstr("level=info")));
    EXPECT_EQ(on_socket(core, "PATCH", "/configs", R"({"log-level":"debug"})").status, 204);
    // The payload names debug as well, so the configuration it loads asks for the same level the
    // PATCH has just set.
    on_socket(core, "PUT", "/configs", R"({"payload":"log-level: debug\n"})");
    EXPECT_THAT(core.child().out(), HasSubstr("level=info msg=\"Start initial configuration in progress\""));
}

TEST(RunMode, BadConfigurationIsFatal) {
    CoreUnderTest core("mode: sideways\n", {}, {}, false);
    // The core has to end by itself with code 1, and the missing socket file shows that no
    // controller was left behind.
    auto st = core.child().wait_for(5000ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    EXPECT_THAT(core.child().out(),
                HasSubstr("level=fatal msg=\"Parse config error: invalid mode: sideways\""));
    EXPECT_FALSE(std::filesystem::exists(core.socket()));
}

struct StartFault {
    std::string name;
    // Passed to the core as the value of NORVANE_STUB_CORE.
    std::string behaviour;
    int exit_code;  // -1: keeps running
    bool reaches_ready;
    std::string out_part;  // in stdout
    friend void PrintTo(const StartFault& c, std::ostream* os) { *os << c.name; }
};

class StartFaults : public ::testing::TestWithParam<StartFault> {};

TEST_P(StartFaults, Behave) {
    const auto& c = GetParam();
    CoreUnderTest core(sample_config(), {{"NORVANE_STUB_CORE", c.behaviour}}, {}, false);
    // A case that should not become ready has to sit out the whole wait, so it gets 150 ms; the
    // others return as soon as the event arrives and can afford a limit of 5 seconds.
    auto ready = core.wait_event("ready", 0, c.reaches_ready ? 5000ms : 150ms);
    EXPECT_EQ(ready.has_value(), c.reaches_ready);
    // Zero would count as an expected exit code too; only a negative value asks for a core that is
    // still running.
    if (c.exit_code >= 0) {
        auto st = core.child().wait_for(5000ms);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->code, c.exit_code);
    } else {
        EXPECT_TRUE(core.child().running());
    }
    if (!c.out_part.empty()) {
        EXPECT_THAT(core.child().out(), HasSubstr(c.out_part));
    }
}

// The exit codes 4 and 5 differ from the 1 of an ordinary fatal error, so a case cannot pass
// because the core failed for some other reason. A malformed behaviour value is reported like a
// configuration error and ends with 1.
INSTANTIATE_TEST_SUITE_P(
    RunMode, StartFaults,
    ::testing::Values(
        StartFault{"never_ready", "{never-ready: true}", -1, false, ""},
        StartFault{"exit_before_ready", "{exit-before-ready: 4}", 4, false, "level=fatal"},
        StartFault{"exit_after_ready", "{exit-after-ready: 5, exit-after-ready-ms: 20}", 5, true,
                   "level=fatal"},
        StartFault{
            "busy_mixed_port", "{mixed-port-busy: true}", 1, false,
            "level=fatal msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:0: bind: address "
            "already in use\""},
        StartFault{"bad_behaviour", "{tick-ms: fast}", 1, false, "Parse config error: stub-core: tick-ms"}));

TEST(RunMode, ReadyAfterTheConfiguredDelay) {
    // Taken before the process is started, so the measured span includes the whole delay and a
    // slow machine can only lengthen it.
    auto start = std::chrono::steady_clock::now();
    CoreUnderTest core(sample_config(), {{"NORVANE_STUB_CORE", "{ready-delay-ms: 150}"}}, {}, false);
    HttpCall call;
    call.url = "http://localhost/version";
    call.unix_socket = core.socket();
    // The early request starts after 50 ms and gives up after 100 ms more, at about 150 ms. The
    // core's own delay begins later than `start`, so no answer is due by then.
    call.timeout_ms = 100;
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(http(call).status, 200);
    ASSERT_TRUE(core.wait_event("ready"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // Ready now: the answer gets what a loaded machine needs.
    call.timeout_ms = 30000;
    EXPECT_EQ(http(call).status, 200);
}

TEST(RunMode, ReadyOnceTheReleaseFileIsThere) {
    TempDir tmp;
    const std::string release = tmp.file("release");
    CoreUnderTest core(sample_config(), {{"NORVANE_STUB_CORE", "{ready-when-file: '" + release + "'}"}}, {},
                       false);
    // Without the file the core must stay alive but not ready; the running check rules out a core
    // that is silent because it has exited.
    EXPECT_FALSE(core.wait_event("ready", 0, 150ms));
    EXPECT_TRUE(core.child().running());
    // Creating the file is the release.
    tmp.write("release", "");
    ASSERT_TRUE(core.wait_event("ready"));
}

}  // namespace
}  // namespace norvane::stub_core::testing
