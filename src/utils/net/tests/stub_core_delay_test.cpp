// The delay test against the stand-in core: a real request through its mixed
// port to a loopback server.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "libs/logging/capture.hpp"
#include "src/platform/testing/free_port.hpp"
#include "src/utils/net/network_sources.hpp"
#include "src/utils/net/proxy_delay.hpp"
#include "src/utils/net/tests/test_pki.hpp"
#include "src/utils/net/tests/test_servers.hpp"
#include "src/utils/net/trust_roots.hpp"

// POSIX expects the program to declare this itself; StubCore reads it to build the child's
// environment.
extern char** environ;

namespace norvane::net {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::SeenRequest;
using testing::TestServer;
using testing::TlsMode;

// The port is free at the moment of the call but not reserved, so callers must allow for someone
// else binding it first.
std::uint16_t free_port() {
    return platform::testing::free_loopback_port();
}

// The stand-in core in run mode with a mixed port, in its own home folder.
class StubCore {
public:
    // Expects an existing folder, since opening the config file does not create one. It starts the
    // process and returns without waiting, so wait_ready has to succeed before the mixed port is
    // used.
    explicit StubCore(const std::filesystem::path& home) : home_(home) {
        mixed_port_ = free_port();
        // The temporary stream is closed at the end of this statement, so the config is complete
        // on disk before the child starts.
        std::ofstream(home_ / "config.yaml") << "mixed-port: " << mixed_port_ << "\nlog-level: info\n";
        std::string program = std::string(NORVANE_STUB_CORE_DIR) + "/pallow-mihomo";
        std::vector<std::string> args{program,
                                      "-d",
                                      home_.string(),
                                      "-f",
                                      (home_ / "config.yaml").string(),
                                      "-ext-ctl-unix",
                                      (home_ / "ctl.sock").string()};
        // The entry is added first and an inherited one of the same name is skipped below, so the
        // child sees a single journal path, the one inside this home folder.
        std::vector<std::string> env{"NORVANE_STUB_CORE_JOURNAL=" + journal().string()};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("NORVANE_STUB_CORE_JOURNAL=")) env.emplace_back(*e);
        // These arrays point into the strings of args and env. Neither vector may change between
        // here and the spawn, or the pointers would dangle. Both arrays must end in a null
        // pointer.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        auto log = (home_ / "core.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // File actions run in the order they were added. Standard output has to be on the log
        // already when standard error is made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // A failed spawn leaves the pid unspecified, so it is set to -1. wait_ready then returns
        // false at once and stop does nothing.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~StubCore() { stop(); }

    // Waits for the core's ready record; true when its mixed port listens.
    bool wait_ready() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            // Reopened and read from the start on each pass. Until the child has created the
            // journal, the stream yields no lines and the loop just tries again.
            std::ifstream in(journal());
            std::string line;
            while (std::getline(in, line)) {
                // Parsing without exceptions turns a half-written last line into a discarded
                // value, which is not an object. It is skipped and read again on the next pass.
                auto record = nlohmann::json::parse(line, nullptr, false);
                if (record.is_object() && record.value("event", "") == "ready")
                    return record.value("mixed", 0) == mixed_port_;
            }
            // With WNOHANG the call returns 0 while the child runs and its pid once it has ended.
            // That call also reaps the child, so the pid is cleared to keep stop from signalling a
            // number the system may have reused.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        // After a timeout the child may still be running; stop, called by the destructor, ends it.
        return false;
    }

    // May be called repeatedly, as a test can stop the core before the destructor does. Waiting
    // for the killed child means its listening socket is closed on return.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::uint16_t mixed_port() const { return mixed_port_; }

private:
    std::filesystem::path journal() const { return home_ / "journal.jsonl"; }

    std::filesystem::path home_;
    std::uint16_t mixed_port_ = 0;
    // Above zero while there is a child to reap, otherwise -1.
    pid_t pid_ = -1;
};

// Gives each test its own authority, folder and running core.
class StubCoreDelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ca_ = std::make_unique<testing::TestAuthority>("Shipped Test Root");
        testing::write_bundle(dir_.path() / "shipped.pem", {ca_->cert_pem()});
        set_builtin_roots_file(dir_.path() / "shipped.pem");
        // A test beside this one may take the free port before the core
        // binds it; the core then ends, and another port is tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // A separate folder per attempt, so the journal of a core that failed to start is not
            // read as that of the next one.
            auto home = dir_.path() / ("core-" + std::to_string(attempt));
            std::filesystem::create_directories(home);
            core_ = std::make_unique<StubCore>(home);
            if (core_->wait_ready()) break;
            // Destroys the failed core. After five failures the pointer is null, and the assertion
            // below stops the test before its body runs.
            core_.reset();
        }
        ASSERT_TRUE(core_);
        // The system proxy is on: tests go through the core's mixed port.
        NetworkSources sources;
        auto port = core_->mixed_port();
        // Holds the number rather than the core, so the route still names this port after a test
        // has stopped the process.
        sources.mixed_port = [port]() -> runtime::Task<std::uint16_t> { co_return port; };
        sources.route_settings = [] { return ProxyRouteSettings{true, false}; };
        install_network_sources(sources);
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the route is withdrawn while the core object
        // still exists.
        install_network_sources({});
        set_builtin_roots_file({});
    }

    template <class T>
    static T run(runtime::Task<T> task) {
        return runtime::global().block_on(std::move(task));
    }

    static std::size_t error_lines(const logging::RecordCapture& capture) {
        std::size_t n = 0;
        // The comparison adds 1 for an Error record and 0 for others.
        for (auto& r : capture.records()) n += r.level == logging::Level::Error;
        return n;
    }

    // Declared first and therefore destroyed last, after the core that writes into it has been
    // killed.
    testing::TempDir dir_;
    std::unique_ptr<testing::TestAuthority> ca_;
    std::unique_ptr<StubCore> core_;
};

TEST_F(StubCoreDelayTest, MeasuresRealRequestsThroughTheMixedPort) {
    TestServer plain(TlsMode::None, nullptr, [](const SeenRequest&) {
        return Answer{testing::http_response(204, "No Content", "")};
    });
    auto cert = ca_->issue_loopback();
    TestServer secure(TlsMode::Modern, &cert, [](const SeenRequest&) {
        return Answer{testing::http_response(204, "No Content", "")};
    });

    auto head =
        run(measure_proxy_delay("http://127.0.0.1:" + std::to_string(plain.port()) + "/generate_204"));
    ASSERT_TRUE(head) << head.error().render();
    EXPECT_GE(*head, 1u);
    EXPECT_LT(*head, kDelayUnreachable);
    auto requests = plain.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Checks the method alone, since the rest of the line depends on how the core forwards the
    // request.
    EXPECT_EQ(requests[0].request_line.rfind("HEAD ", 0), 0u) << requests[0].request_line;

    auto handshake = run(measure_proxy_delay("https://localhost:" + std::to_string(secure.port()) + "/"));
    ASSERT_TRUE(handshake) << handshake.error().render();
    EXPECT_GE(*handshake, 1u);
    EXPECT_LT(*handshake, kDelayUnreachable);
    // Counts connections rather than requests, because a secure measurement ends with the
    // handshake and sends no request.
    EXPECT_EQ(secure.connections(), 1);
}

TEST_F(StubCoreDelayTest, RefusedPortsAnswerTheUnreachableValue) {
    // Serves as the target in both blocks. In the second the failure comes earlier, at the mixed
    // port, so the target is not reached.
    std::uint16_t closed = free_port();
    {
        // The core cannot open the tunnel to a closed target port.
        logging::RecordCapture capture;
        EXPECT_EQ(run(test_delay("https://127.0.0.1:" + std::to_string(closed) + "/")), kDelayUnreachable);
        EXPECT_EQ(error_lines(capture), 1u);
    }
    {
        // The core is gone: its mixed port refuses the connection.
        core_->stop();
        // Created after the stop and separate from the first capture, so it counts just the record
        // of this run.
        logging::RecordCapture capture;
        EXPECT_EQ(run(test_delay("http://127.0.0.1:" + std::to_string(closed) + "/")), kDelayUnreachable);
        EXPECT_EQ(error_lines(capture), 1u);
    }
}

// The connection through the core succeeds and only the answer is missing, so the 200ms limit ends
// the run. That gives the unreachable value without an error record.
TEST_F(StubCoreDelayTest, SilentTargetRunsOutTheLimitWithoutLogging) {
    TestServer silent(TlsMode::None, nullptr, [](const SeenRequest&) { return Answer::silence(); });
    logging::RecordCapture capture;
    auto answer =
        run(test_delay("http://127.0.0.1:" + std::to_string(silent.port()) + "/", DelayTestOptions{200ms}));
    EXPECT_EQ(answer, kDelayUnreachable);
    EXPECT_EQ(error_lines(capture), 0u);
}

}  // namespace
}  // namespace norvane::net
