/*
 * Most tests spawn probe processes against a temporary home folder and judge them by the lines
 * they print and their exit codes; others call acquire_singleton_instance in this process. The
 * fixture points XDG_DATA_HOME at that folder for both, so they meet on the same lock file and
 * record. The running instance is played either by a probe started with "hold" and steered through
 * its standard input, or by the test itself, which takes flock on the lock file and plants a
 * record. A flock ends when its last descriptor closes, so closing the descriptor or ending the
 * holder is what lets a waiting start go on.
 */
#include "src/utils/singleton/singleton.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/server/handover_client.hpp"
#include "src/utils/server/server.hpp"
#include "src/utils/singleton/record.hpp"
#include "src/utils/singleton/testing/child_process.hpp"
#include "src/utils/singleton/testing/late_answers.hpp"

namespace norvane::singleton {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using testing::ChildProcess;
using testing::LateAnswers;

// lstat describes a symbolic link itself instead of its target. The mask drops the file type bits,
// so a plain file whose st_mode is 0100600 compares equal to 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// the kernel and then hear nothing.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero here, so the kernel picks a free port; getsockname reads back
        // which one it was.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The backlog lets the kernel finish up to about 16 handshakes with nobody calling accept,
        // so a client sees a working connection that stays silent.
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A listener of another account on 127.0.0.1 (the test runs as root): it
// takes every connection and counts what it is sent.
class OtherAccountListener {
public:
    // The child reports through two pipes: its port once, then one long for each connection that
    // has ended. When a pipe or the fork fails, port_ stays 0, which the test that uses this class
    // checks for.
    explicit OtherAccountListener(uid_t account) {
        int ports[2], counts[2];
        if (::pipe(ports) != 0 || ::pipe(counts) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ports[0]);
            ::close(counts[0]);
            // The group goes first, because a process that has given up root may no longer change
            // it. The listener is made only after both calls, so its socket belongs to the other
            // account.
            if (::setgid(account) != 0 || ::setuid(account) != 0) ::_exit(1);
            SilentListener listener;
            std::uint16_t port = listener.port();
            (void)!::write(ports[1], &port, sizeof port);
            for (;;) {
                int conn = ::accept(listener.fd(), nullptr, nullptr);
                if (conn < 0) continue;
                char buf[4096];
                long total = 0;
                pollfd p{conn, POLLIN, 0};
                // A connection counts as over when the peer closes it or sends nothing for 200 ms,
                // so a silent client cannot keep its count from being reported.
                while (::poll(&p, 1, 200) > 0) {
                    ssize_t n = ::read(conn, buf, sizeof buf);
                    if (n <= 0) break;
                    total += n;
                }
                (void)!::write(counts[1], &total, sizeof total);
                ::close(conn);
            }
        }
        ::close(ports[1]);
        ::close(counts[1]);
        // Blocks until the child has its port. The parent's copy of the write end is closed by
        // now, so a child that exited early gives end of file here and port_ becomes 0 instead of
        // the read hanging.
        if (::read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ports[0]);
        counts_ = counts[0];
    }
    // The child loops for ever, so it has to be killed; waitpid then collects it so that no zombie
    // stays behind.
    ~OtherAccountListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (counts_ >= 0) ::close(counts_);
    }
    OtherAccountListener(const OtherAccountListener&) = delete;
    OtherAccountListener& operator=(const OtherAccountListener&) = delete;
    std::uint16_t port() const { return port_; }
    // The bytes each connection brought that has ended so far.
    std::vector<long> received() {
        std::vector<long> out;
        // The zero timeout in the loop below takes what is already in the pipe and never waits for
        // a connection that is still open.
        pollfd p{counts_, POLLIN, 0};
        long n = 0;
        while (::poll(&p, 1, 0) > 0 && ::read(counts_, &n, sizeof n) == sizeof n) out.push_back(n);
        return out;
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    int counts_ = -1;
};

// Gives each test its own home folder and the helpers that start probes in it. Probes are separate
// processes because the lock is held for the rest of a process's life.
class SingletonTest : public ::testing::Test {
protected:
    // A probe process of this test's home folder.
    std::unique_ptr<ChildProcess> probe(std::vector<std::string> args = {},
                                        std::optional<std::string> wait_ms = std::nullopt) {
        // An empty wait_ms removes NORVANE_HANDOVER_WAIT_MS from the child's environment, so a
        // value set outside the tests cannot leak in and the default of 20 seconds holds.
        return std::make_unique<ChildProcess>(
            SINGLETON_PROBE, std::move(args),
            std::map<std::string, std::optional<std::string>>{
                {"XDG_DATA_HOME", data_.string()},
                {"NORVANE_HANDOVER_WAIT_MS", wait_ms},
                // A connection a busy machine is slow to report is no cause these tests look for.
                {"NORVANE_HANDOVER_CONNECT_MS", "30000"}});
    }
    // Runs a probe to its end: its printed lines and exit code.
    std::pair<std::vector<std::string>, int> run_probe(std::vector<std::string> args = {},
                                                       std::optional<std::string> wait_ms = std::nullopt) {
        auto child = probe(std::move(args), std::move(wait_ms));
        std::vector<std::string> lines;
        while (auto line = child->read_line()) lines.push_back(*line);
        // read_line ends the loop at end of file, or after 30 seconds without a line. An exit code
        // of -1 means that the probe did not end in the time wait allows.
        return {lines, child->wait().value_or(-1)};
    }
    // A first instance that holds the lock and serves; ready when asked.
    std::unique_ptr<ChildProcess> first_instance(bool ready) {
        auto first = probe({"hold"});
        // Waiting for this line orders the test: once it is read, the lock is held and the
        // embedded server runs, so a second start made afterwards is sure to be second.
        EXPECT_EQ(first->read_line(), "Primary");
        if (ready) {
            first->write_line("ready");
            EXPECT_EQ(first->read_line(), "ready");
        }
        return first;
    }
    InstanceRecord record() {
        // An unreadable record fails the test but still yields an empty one, so the checks that
        // follow run on port 0 and an empty token.
        auto r = read_instance_record(record_);
        EXPECT_TRUE(r) << r.error().render();
        return r.value_or(InstanceRecord{});
    }

    // The order of these members matters: each path is built from the one above it, and data_home_
    // comes last, so it is destroyed before the folder it points to.
    TempDir tmp_;
    fs::path data_ = tmp_.path() / "data";
    fs::path home_ = data_ / "com.norvane.pallow";
    fs::path lock_ = home_ / "singleton-instance.lock";
    fs::path record_ = home_ / "singleton-instance.json";
    ScopedEnv data_home_{"XDG_DATA_HOME", data_.string()};
};

TEST_F(SingletonTest, FirstStartCreatesPrivateFilesAndServesOnTheRecordedPort) {
    auto first = first_instance(false);
    EXPECT_EQ(mode_of(data_), 0700u);
    EXPECT_EQ(mode_of(home_), 0700u);
    EXPECT_EQ(mode_of(lock_), 0600u);
    EXPECT_EQ(fs::file_size(lock_), 0u);
    EXPECT_EQ(mode_of(record_), 0600u);
    InstanceRecord r = record();
    EXPECT_NE(r.port, 0);
    EXPECT_TRUE(std::regex_match(r.token, std::regex("[0-9a-f]{64}"))) << r.token;

    // Gives the HTTP status of the answer, or 0 when the request itself failed, so a dead server
    // cannot pass for any expected status.
    auto ask = [&](std::string token) {
        return runtime::global()
            .block_on(server::send_handover_request(r.port, std::move(token), "/commands/visible", 5s))
            .value_or(0);
    };
    EXPECT_EQ(ask(r.token), 503u);  // not ready yet
    // The first instance is still not ready at this point, so 404 instead of 503 shows that a
    // wrong token is turned away before readiness is looked at.
    EXPECT_EQ(ask("wrong"), 404u);
    first->write_line("ready");
    EXPECT_EQ(first->read_line(), "ready");
    EXPECT_EQ(ask(r.token), 200u);
    EXPECT_EQ(first->read_line(), "restored");
}

TEST_F(SingletonTest, ASecondStartHandsOverToTheReadyFirstInstance) {
    auto first = first_instance(true);
    auto [lines, code] = run_probe();
    EXPECT_EQ(lines, std::vector<std::string>{"Secondary"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(first->read_line(), "restored");

    // A link argument of the clash scheme is handed over whole.
    const std::string link = "clash://install-config?url=https%3A%2F%2Fa.example%2Fsub&name=My Sub+1";
    // The link carries "&", "%3A", a space and "+", each of which would be changed or cut off if
    // the argument went into the query without being encoded, or were decoded twice.
    std::tie(lines, code) = run_probe({link});
    EXPECT_EQ(lines, std::vector<std::string>{"Secondary"});
    EXPECT_EQ(first->read_line(), "link: " + link);

    // Once the first has ended, the next start is the first instance again
    // on the same port, with a new token.
    InstanceRecord before = record();
    // Closing its standard input is how a holding probe is told to end. The record must be read
    // before this, since the next instance writes a new one.
    first->close_stdin();
    EXPECT_EQ(first->wait(), 0);
    auto next = first_instance(false);
    EXPECT_EQ(record().port, before.port);
    EXPECT_NE(record().token, before.token);
}

TEST_F(SingletonTest, ALinkLongerThanTheHandOverTakesIsRefusedAtOnce) {
    auto first = first_instance(true);
    const std::string prefix = "clash://install-config?url=https://a.example/";
    const auto began = std::chrono::steady_clock::now();
    // The filler alone is as long as the limit, so with the prefix the link is too long even
    // before encoding. The note is set to 10 seconds and the bound below to 5, so a start that
    // waited would be told apart from one that refused at once.
    auto [lines, code] = run_probe({prefix + std::string(server::kMaxHandoverTarget, 'a')}, "10000");
    // Exactly one line also shows that no waiting note came before the failure.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("failure: the running instance cannot take this start's request: the link "
                             "is too long to hand over ("))
        << lines[0];
    EXPECT_EQ(code, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the refusal waited for the running instance";

    // The first instance is untouched and still takes a short link.
    std::tie(lines, code) = run_probe({prefix + "ok"});
    EXPECT_EQ(lines, std::vector<std::string>{"Secondary"});
    EXPECT_EQ(first->read_line(), "link: " + prefix + "ok");
}

// The running instance takes the link at once; its answer comes late, or
// never on that connection. A late answer ends the start as handed over
// without asking again; a lost one makes it ask again with the same id, and
// the link is imported once either way.
TEST_F(SingletonTest, ALinkTakenByTheRunningInstanceIsHandedOverOnceHoweverLateTheAnswer) {
    using Answer = LateAnswers::Answer;
    // The bound on connecting and sending; the answers come four times as late.
    constexpr auto kLimit = 100ms;
    // `plan` says what happens to the answers of the first connections in turn, and `rest` what
    // happens to those after them.
    struct Case {
        const char* what;
        std::vector<Answer> plan;
        Answer rest;
        // At least: a start starved on a busy machine may also run out of
        // its bound before its request went out.
        int connections;
    };
    // The counts follow from the plan: each lost answer forces one more request, so two lost
    // answers need at least three connections.
    const std::vector<Case> cases = {
        {"every answer late", {}, Answer::Late, 1},
        {"the first answer lost, the next late", {Answer::Lost}, Answer::Late, 2},
        {"the first two answers lost", {Answer::Lost, Answer::Lost}, Answer::OnTime, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The running instance's server, with its real routes.
        std::mutex mutex;
        std::vector<std::string> imported;
        // The last callback collects what the server imports. It runs on the runtime's side while
        // this thread waits, which is why the list has a mutex.
        server::RouteEnvironment env{[] { return true; }, [] { return false; }, [] { return std::nullopt; },
                                     [] {},
                                     [&](std::string link) {
                                         std::lock_guard lock(mutex);
                                         imported.push_back(std::move(link));
                                     }};
        // The routes and the planted record must share this token, or the server would turn the
        // request down.
        const std::string token(64, 'c');
        auto listener = std::make_shared<boost::asio::ip::tcp::acceptor>(
            runtime::global().executor(),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        const std::uint16_t server_port = listener->local_endpoint().port();
        auto [stop_server, stop_signal] = server::make_shutdown_signal();
        auto served = boost::asio::co_spawn(
            runtime::global().task_executor(),
            server::run_embedded_server(listener, std::make_shared<const server::EmbeddedRoutes>(token, env),
                                        stop_signal),
            boost::asio::use_future);

        // The answers come after 4 x 100 ms = 400 ms, well past the 100 ms bound on connecting, so
        // the start succeeds only if awaiting an answer is not cut off by that bound.
        LateAnswers relay(server_port, 4 * kLimit, c.plan, c.rest);
        fs::remove_all(home_);
        fs::create_directories(home_);
        int held = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        // A flock belongs to the open file description, not to the process. The call below opens
        // the file anew and therefore finds the lock taken, although the same process holds it.
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        // The record names the relay's port, not the server's, so that every hand-over passes
        // through the relay.
        ASSERT_TRUE(write_instance_record(record_, {relay.port(), token}));

        const std::string link = "clash://install-config?url=https%3A%2F%2Fa.example%2Fsub&name=Late";
        SingletonOptions options;
        options.policy.request_limit = kLimit;
        // The program comes first; the link has to be the argument right after it to be handed
        // over.
        options.args = {"norvane", link};
        auto outcome = runtime::global().block_on(acquire_singleton_instance(options));
        ::close(held);
        // The relay stops before the server does, so a request still under way reaches the routes
        // and a second import would show in the list.
        relay.stop();  // every request it passed on has been answered
        stop_server.send();
        EXPECT_EQ(served.wait_for(10s), std::future_status::ready);

        ASSERT_TRUE(outcome) << outcome.error().render();
        EXPECT_EQ(*outcome, SingletonOutcome::Secondary);
        EXPECT_GE(relay.connections(), c.connections);
        std::lock_guard lock(mutex);
        // One entry is expected even where three connections carried the link, as the repeated
        // requests share one hand-over id.
        EXPECT_EQ(imported, std::vector<std::string>{link});
    }
}

TEST_F(SingletonTest, ASecondStartWaitsUntilTheFirstIsReady) {
    auto first = first_instance(false);
    // The note is due after 1000 ms, which it words as "1 s".
    auto second = probe({}, "1000");
    // Still retrying: the first answers "starting", which the note names.
    auto said = second->read_line();
    ASSERT_TRUE(said);
    EXPECT_TRUE(said->starts_with(
        "waiting: the running instance has not taken over this start after 1 s (it is still starting)"))
        << *said;
    EXPECT_EQ(second->read_line(200ms), std::nullopt);
    first->write_line("ready");
    EXPECT_EQ(second->read_line(), "Secondary");
    EXPECT_EQ(second->wait(), 0);
}

TEST_F(SingletonTest, ASecondStartBecomesTheFirstWhenTheFirstEndsMeanwhile) {
    auto first = first_instance(false);
    const std::uint16_t port = record().port;
    auto second = probe({"hold"});
    // No wait time is given, so the note is 20 seconds away and silence here means the second
    // start has neither taken the lock nor handed over.
    EXPECT_EQ(second->read_line(100ms), std::nullopt);
    first->close_stdin();
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(second->read_line(), "Primary");
    // The record outlives the instance that wrote it, and the successor takes its port from there.
    EXPECT_EQ(record().port, port);
}

// Whatever keeps the hand-over from going through, a second start waits as
// long as the lock holder runs: it says once, past the note's time, why it
// still waits, and goes on as the first instance once the holder has ended.
TEST_F(SingletonTest, ASecondStartWaitsAsLongAsTheLockHolderRunsAndSaysWhy) {
    SilentListener silent;
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string reason;
    };
    const std::string unreadable = "its instance record cannot be read: ";
    std::vector<Case> cases = {
        {"no record", [] {}, unreadable},
        {"an empty record",
         [&] {
             // The mode is set to 0600, as in a record written by an instance, so that the content
             // is the only thing wrong with the file.
             std::ofstream(record_).close();
             ::chmod(record_.c_str(), 0600);
         },
         unreadable},
        {"a record that is no JSON",
         [&] {
             std::ofstream(record_) << "port=1";
             ::chmod(record_.c_str(), 0600);
         },
         unreadable},
        {"a record of a server that never answers",
         [&] {
             ASSERT_TRUE(write_instance_record(record_, {silent.port(), "token"}));
         },
         "it has this start's request and has not answered yet"},
    };
    // A port the record names held by another account's program: nothing is sent to it.
    std::optional<OtherAccountListener> squatter;
    // Only root can start a process under another account, so without root this case is left out
    // and the others still run.
    if (::geteuid() == 0) {
        squatter.emplace(65534);
        // Port 0 means the child could not change its account or report its port.
        ASSERT_NE(squatter->port(), 0);
        cases.push_back(
            {"a record whose port another account serves",
             [&] {
                 ASSERT_TRUE(write_instance_record(record_, {squatter->port(), std::string(64, 'a')}));
             },
             fmt::format("its server did not take the request: the server at 127.0.0.1:{} belongs to user ",
                         squatter->port())});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home_);
        fs::create_directories(home_);
        // O_CLOEXEC matters here: a probe that inherited this descriptor would share the lock, and
        // closing it in the test would no longer release it.
        int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        // The record is planted under the lock and before the second start begins, so that start
        // finds a held lock and this record from its first look.
        c.plant();
        auto second = probe({}, "100");
        const std::string note = "waiting: the running instance has not taken over this start after 100 ms (";
        auto said = second->read_line();
        ASSERT_TRUE(said);
        EXPECT_TRUE(said->starts_with(note + c.reason)) << *said;
        EXPECT_TRUE(said->ends_with(
            "; it holds the single-instance lock, so this start waits for it as long as it runs"))
            << *said;
        // Said once; no failure follows while the holder runs.
        EXPECT_EQ(second->read_line(300ms), std::nullopt);
        ::close(fd);
        // With the lock gone the start goes on as the first instance, whatever the record held; a
        // bad record delays it only while the lock is held.
        EXPECT_EQ(second->read_line(), "Primary");
        EXPECT_EQ(second->wait(), 0);
    }
    if (squatter) {
        // Connections themselves are allowed, since the owner of the server may be found out only
        // after connecting; what counts is that none of them brought a byte.
        for (long bytes : squatter->received()) EXPECT_EQ(bytes, 0) << "the request reached another account";
    }
}

// A first instance held still (as a stalled machine holds it) past every
// bound of the hand-over: the second start waits for it, and the link is
// taken once it goes on.
TEST_F(SingletonTest, ASecondStartHandsOverToAFirstInstanceHeldStill) {
    auto first = first_instance(true);
    // A stopped process keeps its lock and its listening socket, so the kernel still accepts
    // connections for it while nothing answers.
    ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
    const std::string link = "clash://install-config?url=https%3A%2F%2Fa.example%2Fsub&name=Still";
    auto second = probe({link}, "100");
    auto said = second->read_line();
    ASSERT_TRUE(said);
    EXPECT_TRUE(said->starts_with("waiting: ")) << *said;
    EXPECT_EQ(second->read_line(500ms), std::nullopt);
    ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
    EXPECT_EQ(second->read_line(), "Secondary");
    EXPECT_EQ(second->wait(), 0);
    // Ending the first instance lets the loop below run to end of file. It gathers all that was
    // printed, so a link taken twice would show as a second line.
    first->close_stdin();
    std::vector<std::string> taken;
    while (auto line = first->read_line(10s)) taken.push_back(*line);
    EXPECT_EQ(taken, std::vector<std::string>{"link: " + link});
}

TEST_F(SingletonTest, RecordsOfEndedInstancesDoNotBlockAStart) {
    SilentListener taken;
    fs::create_directories(home_);
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::function<void(const InstanceRecord&)> check;
    };
    std::uint16_t free_port = 0;
    {
        SilentListener probe_port;
        // The listener is closed at the end of this block, which leaves a port that was free a
        // moment ago for the first case.
        free_port = probe_port.port();
    }
    const std::vector<Case> cases = {
        {"a record whose port is free: the port is reused",
         [&] {
             ASSERT_TRUE(write_instance_record(record_, {free_port, std::string(64, '0')}));
         },
         [&](const InstanceRecord& r) {
             EXPECT_EQ(r.port, free_port);
             // Only the port is carried over: a token from an ended instance must not open the new
             // one.
             EXPECT_NE(r.token, std::string(64, '0'));
         }},
        {"a record whose port another program holds: a new port",
         [&] {
             ASSERT_TRUE(write_instance_record(record_, {taken.port(), "t"}));
         },
         [&](const InstanceRecord& r) { EXPECT_NE(r.port, taken.port()); }},
        {"an unreadable record: any port",
         [&] {
             std::ofstream(record_) << "{";
             ::chmod(record_.c_str(), 0600);
         },
         [&](const InstanceRecord& r) { EXPECT_NE(r.port, 0); }},
        {"a record planted as a link: replaced, the target untouched",
         [&] {
             // Writing through the link would change this file, so its content tells whether the
             // record was replaced or followed.
             std::ofstream(tmp_.path() / "target") << "keep";
             fs::create_symlink(tmp_.path() / "target", record_);
         },
         [&](const InstanceRecord&) {
             EXPECT_FALSE(fs::is_symlink(record_));
             std::ifstream in(tmp_.path() / "target");
             EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the record of the previous round; on a symbolic link this removes the link and
        // not its target.
        fs::remove(record_);
        c.plant();
        // This instance lives until the end of the round, where its destructor kills and collects
        // it, so the lock is free again for the next case.
        auto first = first_instance(false);
        c.check(record());
    }
}

TEST_F(SingletonTest, AWidenedLockFileIsMadePrivateAgain) {
    fs::create_directories(home_);
    // The chmod that follows sets 0666 exactly, whatever the umask took from the new file's mode.
    std::ofstream(lock_).close();
    ::chmod(lock_.c_str(), 0666);
    auto [lines, code] = run_probe();
    EXPECT_EQ(lines, std::vector<std::string>{"Primary"});
    EXPECT_EQ(mode_of(lock_), 0600u);
}

TEST_F(SingletonTest, ASecondAttemptInTheSameProcessFails) {
    auto [lines, code] = run_probe({"twice"});
    // The lock must be recognised as this process's own: taken for another instance's, it would
    // make the process wait for itself.
    EXPECT_EQ(lines, (std::vector<std::string>{"Primary", "failure: singleton lock is already initialized"}));
    EXPECT_EQ(code, 1);
}

TEST_F(SingletonTest, RefusesLockFilesThatAreNotPlainPrivateFiles) {
    const std::string not_ordinary =
        "failed to initialize singleton lock: current-user lock is not an ordinary, single-link file";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"a folder", [&] { fs::create_directories(lock_); }, not_ordinary},
        {"a link to a file",
         [&] {
             fs::create_directories(home_);
             std::ofstream(tmp_.path() / "target").close();
             fs::create_symlink(tmp_.path() / "target", lock_);
         },
         not_ordinary},
        {"a file with a second link",
         [&] {
             // The second name raises the link count to 2, while the file is otherwise an ordinary
             // one owned by this user.
             fs::create_directories(home_);
             std::ofstream(lock_).close();
             fs::create_hard_link(lock_, tmp_.path() / "second-link");
         },
         not_ordinary},
        {"a FIFO",
         [&] {
             fs::create_directories(home_);
             ::mkfifo(lock_.c_str(), 0600);
         },
         not_ordinary},
        {"a home folder that is a file",
         [&] {
             // The parent exists and the home path is a plain file, so the start fails at creating
             // the folder, before it reaches the lock.
             fs::create_directories(data_);
             std::ofstream(home_).close();
         },
         fmt::format("failed to initialize singleton lock: failed to create folder \"{}\": Not a directory",
                     home_.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data_);
        // This link lies outside data_, so the line above does not remove it.
        fs::remove(tmp_.path() / "second-link");
        c.plant();
        // Runs in this process, and can do so case after case because a failed call leaves no lock
        // held; a success would make the later calls fail as already initialized.
        auto result = runtime::global().block_on(acquire_singleton_instance());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().render(), c.failure);
    }
}

TEST_F(SingletonTest, RefusesALockFileOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
    fs::create_directories(home_);
    std::ofstream(lock_).close();
    // Only the owner is wrong here: the file is ordinary and has a single link, so the ownership
    // check is what must answer.
    ASSERT_EQ(::chown(lock_.c_str(), 65534, 65534), 0);
    auto result = runtime::global().block_on(acquire_singleton_instance());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "failed to initialize singleton lock: current-user lock belongs to a different user");
}

TEST_F(SingletonTest, FailsWhenTheHomeFolderIsUnknown) {
    // Both variables have to go, as the data folder falls back to one under HOME when
    // XDG_DATA_HOME is not set.
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    auto result = runtime::global().block_on(acquire_singleton_instance());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "failed to resolve singleton instance record path: Failed to get the app home directory");
}

}  // namespace
}  // namespace norvane::singleton
