// The typed client calls against a scripted controller on a Unix socket or TCP.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>

#include "libs/controller/http_client.hpp"
#include "libs/controller/model/test_fixtures.hpp"
#include "libs/controller/testing/support.hpp"

namespace norvane::controller {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// One row of the wire table: `call` runs a typed request whose record has already been dropped, so
// requests with different result types share one signature, and the remaining strings are what the
// fake must have received.
struct WireCase {
    std::string name;
    std::function<runtime::Task<PluginStatus>(const Mihomo&)> call;
    std::string method;
    std::string target;
    std::string body;
};

// Awaits any typed request and keeps just its error, so calls that yield different records fit the
// one `PluginStatus` signature the tables store. The task is taken by value so that it lives in
// the coroutine frame; a reference to the caller's temporary could dangle once the table's lambda
// has returned.
runtime::Task<PluginStatus> ignore_value(auto task) {
    auto r = co_await std::move(task);
    if (!r) co_return std::unexpected(r.error());
    co_return PluginStatus{};
}

TEST(ClientCalls, SendTheirRequestsAsTheControllerExpects) {
    FakeController fake;
    // Requests without a route of their own get an empty 204, which is enough for the PUT, PATCH
    // and DELETE rows because they yield no record. The GET rows need real bodies to decode.
    fake.otherwise({204, ""});
    fake.on("GET", "/proxies", {200, R"({"proxies":{}})"});
    fake.on("GET", "/version", {200, R"({"meta":true,"version":"v1"})"});
    fake.on("GET", "/configs", {200, read_controller_fixture("configs.json")});
    // The route is given in its encoded form: `HK 01/a` becomes `HK%2001%2Fa`, which keeps the
    // slash of the name inside one path segment.
    fake.on("GET", "/group/HK%2001%2Fa", {200, R"({"name":"HK 01/a","type":"Selector"})"});
    fake.on("GET", "/providers/rules", {200, R"({"providers":{}})"});
    fake.on("GET", "/providers/proxies", {200, R"({"providers":{}})"});
    auto m = mihomo_for(fake);

    // Targets and bodies are compared as exact text, so the table pins the encoding too: `Proxy-1`
    // has to arrive as `Proxy%2D1`, with even the hyphen escaped, while `香港 01` stays as plain
    // UTF-8 in the JSON body.
    const WireCase cases[] = {
        {"proxies", [](const Mihomo& m) { return ignore_value(m.request_proxies()); }, "GET", "/proxies", ""},
        {"version", [](const Mihomo& m) { return ignore_value(m.request_core_version()); }, "GET", "/version",
         ""},
        {"reload", [](const Mihomo& m) { return m.request_reload_configs(false, "/h/a \"b\".yaml"); }, "PUT",
         "/configs?force=false", R"({"path":"/h/a \"b\".yaml"})"},
        {"reload forced", [](const Mihomo& m) { return m.request_reload_configs(true, "/h/c.yaml"); }, "PUT",
         "/configs?force=true", R"({"path":"/h/c.yaml"})"},
        {"base config", [](const Mihomo& m) { return ignore_value(m.request_base_config()); }, "GET",
         "/configs", ""},
        {"group", [](const Mihomo& m) { return ignore_value(m.request_group("HK 01/a")); }, "GET",
         "/group/HK%2001%2Fa", ""},
        {"rule providers", [](const Mihomo& m) { return ignore_value(m.request_rule_providers()); }, "GET",
         "/providers/rules", ""},
        {"proxy providers", [](const Mihomo& m) { return ignore_value(m.request_proxy_providers()); }, "GET",
         "/providers/proxies", ""},
        {"close all", [](const Mihomo& m) { return m.request_close_all_connections(); }, "DELETE",
         "/connections", ""},
        {"select", [](const Mihomo& m) { return m.request_select_node("Proxy-1", "香港 01"); }, "PUT",
         "/proxies/Proxy%2D1", R"({"name":"香港 01"})"},
        {"patch",
         [](const Mihomo& m) {
             // The inner pair of braces makes this an object with one key; with single braces
             // nlohmann::json would build the array `["mode","global"]` instead.
             return m.request_patch_base_config(nlohmann::json{{"mode", "global"}});
         },
         "PATCH", "/configs", R"({"mode":"global"})"},
        {"patch null", [](const Mihomo& m) { return m.request_patch_base_config(nlohmann::json()); }, "PATCH",
         "/configs", "null"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        auto result = run(c.call(*m));
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        auto requests = fake.requests();
        // Exactly one new request per call: a hidden retry or an extra probe would fail the row
        // here. This also guarantees that `requests.back()` belongs to the current row and not to
        // an earlier one.
        ASSERT_EQ(requests.size(), ++seen) << c.name;
        const auto& r = requests.back();
        EXPECT_EQ(r.method, c.method) << c.name;
        EXPECT_EQ(r.target, c.target) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(r.headers.at("host"), "localhost");
        // The content type is expected on the GET and DELETE rows as well, although they send no
        // body.
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
        EXPECT_FALSE(r.headers.contains("authorization")) << c.name;
    }
}

TEST(ClientCalls, JudgeRepliesByTheirStatus) {
    FakeController fake;
    auto m = mihomo_for(fake);
    struct Case {
        unsigned status;
        std::string body;
        std::optional<std::string> failure;
    };
    // 299 and 300 pin the upper edge of the success range, and the first row shows that a success
    // body is not even parsed. The empty body of the 300 row is not JSON, so the error falls back
    // to the call's own context followed by the decoding failure. An empty `message`, as in the
    // 500 row, still counts as a message and leaves nothing after the comma.
    const Case cases[] = {
        {200, "not json, never read", std::nullopt},
        {204, "", std::nullopt},
        {299, "", std::nullopt},
        {300, "",
         "Failed Response, close all connections failed, error decoding response body for url "
         "(http://localhost/connections)"},
        {404, R"({"message":"Resource not found"})", "Failed Response, Resource not found"},
        {500, R"({"message":""})", "Failed Response, "},
    };
    for (const auto& c : cases) {
        // Registering the same method and path again replaces the earlier reply, which lets one
        // fake and one client serve the whole table.
        fake.on("DELETE", "/connections", {c.status, c.body});
        auto r = run(m->request_close_all_connections());
        if (!c.failure) {
            EXPECT_TRUE(r) << c.status;
            continue;
        }
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().text(), *c.failure);
    }
}

TEST(ClientCalls, ReadSuccessBodiesIntoRecords) {
    FakeController fake;
    auto m = mihomo_for(fake);

    // Surrounding blanks are allowed, and a missing `proxies` key reads as an empty map rather
    // than as a failure.
    fake.on("GET", "/proxies", {200, " {} "});
    auto empty = run(m->request_proxies());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->proxies.empty());

    fake.on("GET", "/proxies", {200, read_controller_fixture("proxies.json")});
    auto full = run(m->request_proxies());
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_TRUE(full->proxies.contains("GLOBAL"));

    // Text after a complete document makes the whole body invalid. A reader that stopped at the
    // closing brace would report an empty list here instead of an error.
    fake.on("GET", "/proxies", {200, R"({"proxies":{}} and more)"});
    auto trailing = run(m->request_proxies());
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().kind(), PluginErrorKind::Http);
    EXPECT_EQ(trailing.error().text(), "error decoding response body for url (http://localhost/proxies)");

    // Absent `meta` and `version` take the defaults false and empty, and the unknown `premium` key
    // is kept in `other_fields` instead of being dropped.
    fake.on("GET", "/version", {200, R"({"premium":false})"});
    auto version = run(m->request_core_version());
    ASSERT_TRUE(version);
    EXPECT_FALSE(version->meta);
    EXPECT_EQ(version->version, "");
    EXPECT_TRUE(version->other_fields.contains("premium"));

    // When the controller sends a message, that message is the whole reason, and the call's
    // context `get group[...] failed` is left out.
    fake.on("GET", "/group/G", {404, R"({"message":"Resource not found"})"});
    EXPECT_EQ(run(m->request_group("G")).error().text(), "Failed Response, Resource not found");
    // This body is not JSON, so the context text is used. It names the group as the caller wrote
    // it, `a/b`, while the URL keeps the encoded form `a%2Fb`.
    fake.on("GET", "/group/a%2Fb", {404, "404 page not found"});
    EXPECT_EQ(run(m->request_group("a/b")).error().text(),
              "Failed Response, get group[a/b] failed, error decoding response body for url "
              "(http://localhost/group/a%2Fb)");
}

// A malformed list is the decoding failure, not records: the quick reader of
// the long lists refuses every body the general reader refuses.
TEST(ClientCalls, MalformedListsAreDecodingFailures) {
    FakeController fake;
    auto m = mihomo_for(fake);
    struct Case {
        std::string path;
        std::function<runtime::Task<PluginStatus>(const Mihomo&)> call;
        std::string body;
    };
    // In both bodies a second colon follows the finished string `a`, and four closing braces
    // answer three opening ones. The error sits inside a nested record, so a reader has to check
    // the inner values to find it.
    const Case cases[] = {
        {"/proxies", [](const Mihomo& client) { return ignore_value(client.request_proxies()); },
         R"({"proxies":{"n":{"name":"a":}}}})"},
        {"/providers/proxies",
         [](const Mihomo& client) { return ignore_value(client.request_proxy_providers()); },
         R"({"providers":{"p":{"name":"a":}}}})"},
    };
    for (const auto& c : cases) {
        fake.on("GET", c.path, {200, c.body});
        auto read = run(c.call(*m));
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().kind(), PluginErrorKind::Http) << c.path;
        EXPECT_EQ(read.error().text(),
                  "error decoding response body for url (http://localhost" + c.path + ")");
    }
}

TEST(ClientCalls, ASilentControllerFailsAfterTheTimeOut) {
    FakeController fake;
    fake.on("GET", "/version", {.hang = true});
    fake.on("PUT", "/configs", {.hang = true});
    fake.on("GET", "/proxies", {200, R"({"proxies":{}})", "application/json", {}, false, true});
    auto options = quick_options();
    options.timeout = std::chrono::milliseconds(150);
    // The two limits differ so that the reload shows which one it uses: under the general 150 ms
    // it would end too early for the 240 ms bound below.
    options.operations.reload = std::chrono::milliseconds(250);
    auto m = mihomo_for(fake, options);

    auto start = Clock::now();
    auto version = run(m->request_core_version());
    auto took = Clock::now() - start;
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().kind(), PluginErrorKind::Http);
    EXPECT_EQ(version.error().text(), "error sending request for url (http://localhost/version)");
    // `text()` gives the short message without its cause; the cause, here the time-out, shows up
    // when the failure is rendered in full.
    EXPECT_EQ(version.error().to_failure().render(),
              "error sending request for url (http://localhost/version): operation timed out");
    // The 10 ms of slack under the 150 ms limit absorbs timer rounding, and the wide upper bound
    // leaves room for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::milliseconds(1000));

    // The reload has its own, longer time-out.
    start = Clock::now();
    auto reload = run(m->request_reload_configs(true, "/x.yaml"));
    took = Clock::now() - start;
    ASSERT_FALSE(reload);
    EXPECT_GE(took, std::chrono::milliseconds(240));

    // Cut while the body is read: the body's failure.
    auto proxies = run(m->request_proxies());
    ASSERT_FALSE(proxies);
    EXPECT_EQ(proxies.error().text(), "error decoding response body for url (http://localhost/proxies)");
}

TEST(ClientCalls, NoCoreListeningIsASendFailure) {
    TempFolder folder;
    auto options = quick_options();
    // The folder exists but nothing creates the socket file, so the connect fails with ENOENT,
    // whose system text is looked for in the rendered failure.
    options.socket_path = folder.path() + "/absent.sock";
    auto m = *Mihomo::create(options);
    auto r = run(m->request_proxies());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "error sending request for url (http://localhost/proxies)");
    EXPECT_THAT(r.error().to_failure().render(), HasSubstr("No such file or directory"));

    options = quick_options();
    options.protocol = ControllerProtocol::Tcp;
    options.external_host = "127.0.0.1";
    // Nothing is expected to listen on port 1 of the loopback address, so the kernel refuses the
    // connection at once and no time-out is involved.
    options.external_port = 1;
    auto tcp = *Mihomo::create(options);
    auto refused = run(tcp->request_core_version());
    ASSERT_FALSE(refused);
    // Over TCP the URL in the message carries the configured host and port, whereas the socket
    // client above reports `localhost`.
    EXPECT_EQ(refused.error().text(), "error sending request for url (http://127.0.0.1:1/version)");
    EXPECT_THAT(refused.error().to_failure().render(), HasSubstr("refused"));
}

TEST(ClientCalls, OverTcpTheSecretGoesAsBearer) {
    FakeController fake(FakeController::Transport::Tcp);
    fake.on("GET", "/version", {200, R"({"meta":true,"version":"x"})"});
    auto options = quick_options();
    // The space and the slash show that the secret goes into the header as it stands, neither
    // percent-encoded nor quoted.
    options.secret = "s e/cret";
    auto m = mihomo_for(fake, options);
    ASSERT_TRUE(run(m->request_core_version()));
    auto r = fake.requests().at(0);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer s e/cret");
    EXPECT_EQ(r.headers.at("host"), "localhost");

    // Clearing the secret on a live client has to take effect with the next request, so the header
    // must come from the current configuration and not from the one the client was created with.
    m->set_secret(std::nullopt);
    ASSERT_TRUE(run(m->request_core_version()));
    EXPECT_FALSE(fake.requests().at(1).headers.contains("authorization"));
}

// A Unix socket whose backlog is full: every further connection is refused
// with EAGAIN until the server accepts.
struct FullSocket {
    TempFolder folder;
    // Members are initialized in the order of declaration, so `folder` has to stay above `path`.
    // It is also destroyed after the destructor body has closed the descriptors.
    std::string path = folder.path() + "/busy.sock";
    int listener = -1;
    std::vector<int> queued;

    FullSocket() {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy stops one byte short of the array, and the zeroed `addr` supplies the
        // terminator.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Linux still queues a connection or so with a backlog of 0, so the loop below connects
        // until it is refused instead of relying on a fixed count.
        EXPECT_EQ(::listen(listener, 0), 0);
        for (int i = 0; i < 16; ++i) {
            // Non-blocking, because a blocking connect to a full queue would wait for an accept
            // that does not come, and the constructor would hang.
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                ::close(fd);
                break;
            }
            queued.push_back(fd);
        }
    }
    ~FullSocket() {
        for (int fd : queued) ::close(fd);
        ::close(listener);
    }
};

TEST(ClientCalls, ABusySocketIsTriedAgainOnlyUntilTheTimeOut) {
    FullSocket busy;
    auto options = quick_options();
    options.socket_path = busy.path;
    options.timeout = std::chrono::milliseconds(300);
    auto m = *Mihomo::create(options);
    auto start = Clock::now();
    auto r = run(m->request_core_version());
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "error sending request for url (http://localhost/version)");
    EXPECT_THAT(r.error().to_failure().render(), HasSubstr("busy"));
    // The two bounds together show the retry: a client that gave up at the first EAGAIN would
    // return well before 250 ms, and one that ignored its 300 ms limit would run past the upper
    // bound.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// A forked child plays a controller that runs as another user, and its exit code tells the parent
// whether any byte reached it.
TEST(ClientCalls, APeerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0777);
    std::string path = folder.path() + "/other.sock";
    // The pipe orders the two processes: the parent waits for one byte, which the child writes
    // after `listen` has succeeded. Without it the client could connect too early and fail for a
    // missing socket instead.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // Both must happen before `listen`, because on Linux a connecting client sees the peer's
        // credentials as they were at that call. `_exit` ends the child without running the
        // destructors and exit handlers copied by the fork.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0)
            ::_exit(3);
        char c = 'r';
        (void)::write(ready[1], &c, 1);
        int peer = ::accept(fd, nullptr, nullptr);
        // Anything the client sent would arrive here; report it by the exit code.
        char buffer[16];
        // A connection closed without data reads as 0 and a failed accept gives -1; both end in
        // exit code 0. One received byte is enough for exit code 10.
        ssize_t n = peer >= 0 ? ::read(peer, buffer, sizeof(buffer)) : -1;
        ::_exit(n > 0 ? 10 : 0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto options = quick_options();
    options.socket_path = path;
    auto m = *Mihomo::create(options);
    auto r = run(m->request_core_version());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "error sending request for url (http://localhost/version)");
    EXPECT_THAT(r.error().to_failure().render(), HasSubstr("runs as user 65534"));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the client sent bytes to a foreign peer";
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace norvane::controller
