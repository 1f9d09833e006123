// The plugin state: creation from the application's options and the
// replacement of the endpoint snapshot.

#include "libs/controller/mihomo.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "libs/controller/http_client.hpp"
#include "libs/controller/request.hpp"
#include "libs/controller/testing/support.hpp"

namespace norvane::controller {
namespace {

using namespace testing;

// The host ends up in the request URL next to the port, so text carrying a port, a path or a user
// part must fail. An IPv6 address needs its brackets to keep its own colons apart from the one
// before the port, and a zone suffix is refused even inside them. The last case has a label of 64
// letters, one more than the 63 that DNS allows.
TEST(ControllerHost, AcceptsNamesAndAddressesOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},
        {"localhost", true},
        {"core-1.example.org", true},
        {"[::1]", true},
        {"[fe80::1%25eth0]", false},
        {"::1", false},
        {"", false},
        {"-bad.example", false},
        {"a..b", false},
        {"host/path", false},
        {"host:1", false},
        {"user@host", false},
        {"ho st", false},
        {"[::1", false},
        {std::string(64, 'a') + ".org", false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(valid_controller_host(host), ok) << host;
}

// The protocol is left at its default here, and the first check shows that this default is the
// local socket. No server is started for that path: create is expected to succeed without a peer.
TEST(MihomoCreate, ChoosesTheTransportFromTheEndpoint) {
    ControllerPluginOptions options;
    options.socket_path = "/run/user/0/core.sock";
    auto local = Mihomo::create(options);
    ASSERT_TRUE(local);
    EXPECT_EQ((*local)->current_controller_config()->protocol, ControllerProtocol::LocalSocket);

    // The fallback when no socket path could be had is an address.
    options.socket_path = "127.0.0.1:9097";
    // create takes the options by value, so its switch to TCP stays in its own copy. The caller's
    // protocol is still the local socket, which the failing cases below depend on.
    auto tcp = Mihomo::create(options);
    ASSERT_TRUE(tcp);
    auto config = (*tcp)->current_controller_config();
    EXPECT_EQ(config->protocol, ControllerProtocol::Tcp);
    EXPECT_EQ(config->external_host, "127.0.0.1");
    EXPECT_EQ(config->external_port, 9097);

    struct Bad {
        std::optional<std::string> socket_path;
        std::string text;
    };
    // Each entry stops create at a different step: no path at all, a text that is neither an
    // absolute path nor host:port, and a path of 201 bytes that passes the leading slash test and
    // has to fail when the client is built. An empty text means that only the failure is checked,
    // not its wording.
    const Bad bad[] = {
        {std::nullopt, "Missing socket_path parameter"},
        {"relative/core.sock",
         "controller endpoint `relative/core.sock` is neither an absolute socket path nor "
         "host:port"},
        {"/" + std::string(200, 'x'), ""},
    };
    for (const auto& b : bad) {
        options.socket_path = b.socket_path;
        auto r = Mihomo::create(options);
        ASSERT_FALSE(r);
        if (!b.text.empty()) EXPECT_EQ(r.error().text(), b.text);
    }

    ControllerPluginOptions bad_host;
    bad_host.protocol = ControllerProtocol::Tcp;
    bad_host.external_host = "evil/host";
    EXPECT_FALSE(Mihomo::create(bad_host));
}

// A snapshot taken before the setters must keep its values, because they edit a copy. Both absent
// values are checked twice: as cleared fields in the new snapshot and by their effect on a
// request.
TEST(MihomoEndpoint, SettersReplaceTheSnapshotAndKeepOlderOnes) {
    ControllerPluginOptions options;
    options.protocol = ControllerProtocol::Tcp;
    options.external_host = "127.0.0.1";
    options.external_port = 9090;
    options.secret = "a";
    auto m = *Mihomo::create(options);
    auto before = m->current_controller_config();

    m->update_controller("localhost", std::nullopt);
    m->set_secret(std::nullopt);
    auto after = m->current_controller_config();
    EXPECT_EQ(before->external_host, "127.0.0.1");
    EXPECT_EQ(before->external_port, 9090);
    EXPECT_EQ(before->secret, "a");
    EXPECT_EQ(after->external_host, "localhost");
    EXPECT_FALSE(after->external_port);
    EXPECT_FALSE(after->secret);
    // Copying a snapshot copies the pointer to the client, so a change of host, port or secret
    // goes on using the same client object.
    EXPECT_EQ(after->client, before->client);

    auto request = send_controller_request(after, "GET", "/configs");
    ASSERT_TRUE(request);
    // update_controller cleared the port, so the 9090 here is the default and not the value given
    // at creation.
    EXPECT_EQ(request->url(), "http://localhost:9090/configs");
    for (const auto& [name, value] : request->headers) EXPECT_NE(name, "Authorization");
}

// Each thread writes one field only, so the last value of each field is known: h2000, s2000 and
// 2000. If replace stored its copy without comparing, a copy made from an older snapshot could put
// back another thread's earlier value, and a final value could be lost.
TEST(MihomoEndpoint, RacingWritersAllTakeEffect) {
    ControllerPluginOptions options;
    options.protocol = ControllerProtocol::Tcp;
    options.external_host = "h0";
    auto m = *Mihomo::create(options);
    constexpr int kRounds = 2000;
    std::thread hosts([&] {
        for (int i = 1; i <= kRounds; ++i) m->set_external_host("h" + std::to_string(i));
    });
    std::thread secrets([&] {
        for (int i = 1; i <= kRounds; ++i) m->set_secret("s" + std::to_string(i));
    });
    std::thread ports([&] {
        for (int i = 1; i <= kRounds; ++i) m->set_external_port(static_cast<std::uint16_t>(i));
    });
    hosts.join();
    secrets.join();
    ports.join();
    auto last = m->current_controller_config();
    EXPECT_EQ(last->external_host, "h" + std::to_string(kRounds));
    EXPECT_EQ(last->secret, "s" + std::to_string(kRounds));
    EXPECT_EQ(last->external_port, kRounds);
}

// The same object must reach the second server after the switch, which takes both a new path and a
// new client: a snapshot with the new path and the old client would still talk to the first. The
// relative path at the end must be refused.
TEST(MihomoEndpoint, PointingAtANewSocketMovesLaterRequests) {
    FakeController first;
    FakeController second;
    first.on("GET", "/version", {200, R"({"meta":true,"version":"first"})"});
    second.on("GET", "/version", {200, R"({"meta":true,"version":"second"})"});
    auto m = mihomo_for(first);
    EXPECT_EQ(run(m->request_core_version())->version, "first");
    ASSERT_TRUE(m->set_controller_pipe(second.socket_path()));
    EXPECT_EQ(m->current_controller_config()->socket_path, second.socket_path());
    EXPECT_EQ(m->current_controller_config()->client->socket_path(), second.socket_path());
    EXPECT_EQ(run(m->request_core_version())->version, "second");
    EXPECT_FALSE(m->set_controller_pipe("relative.sock"));
}

// Creation falls back to TCP here, so set_controller_pipe has to change the protocol too. With the
// path and the client alone replaced, the snapshot would still say TCP.
TEST(MihomoEndpoint, ASocketAfterTheTcpFallbackMovesLaterRequestsToIt) {
    FakeController socket_core;
    socket_core.on("GET", "/version", {200, R"({"meta":true,"version":"socket"})"});
    ControllerPluginOptions options;
    options.socket_path = "127.0.0.1:9";  // the start could not have a socket
    auto m = *Mihomo::create(options);
    ASSERT_EQ(m->current_controller_config()->protocol, ControllerProtocol::Tcp);
    ASSERT_TRUE(m->set_controller_pipe(socket_core.socket_path()));
    EXPECT_EQ(m->current_controller_config()->protocol, ControllerProtocol::LocalSocket);
    auto version = run(m->request_core_version());
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(version->version, "socket");
}

// The order of steps carries this test. wait_requests returns once the first server has the
// request, so the call has already taken its snapshot when the endpoint changes; without that wait
// it could start late and read the new one. The reply is held until after the change, which keeps
// the request open across it.
TEST(MihomoEndpoint, ARequestUnderWayKeepsItsSnapshot) {
    FakeController first(FakeController::Transport::Tcp);
    FakeController second(FakeController::Transport::Tcp);
    ScriptedReply held{200, R"({"meta":true,"version":"first"})"};
    held.held = true;  // answered only once the endpoint has changed
    first.on("GET", "/version", held);
    second.on("GET", "/version", {200, R"({"meta":true,"version":"second"})"});
    auto m = mihomo_for(first);
    auto pending = runtime::asio::co_spawn(runtime::global().task_executor(), m->request_core_version(),
                                           runtime::asio::use_future);
    ASSERT_TRUE(first.wait_requests(1));
    m->update_controller("127.0.0.1", second.port());
    // pending.get() blocks this thread until the reply arrives, so the reply must be released
    // before it.
    first.release_ws();
    EXPECT_EQ(pending.get()->version, "first");
    EXPECT_EQ(run(m->request_core_version())->version, "second");
}

// The source yields the bytes 0 to 15, which makes the two fixed fields visible. Byte 6 turns from
// 06 into 46 for version 4, and byte 8 from 08 into 88 for the variant; the others appear
// unchanged.
TEST(StreamIdentifiers, AreVersion4AndReadInEveryStandardForm) {
    std::uint8_t counter = 0;
    RandomSource counting = [&](std::span<std::uint8_t> out) -> Status {
        for (auto& b : out) b = counter++;
        return {};
    };
    auto id = StreamId::random(counting);
    ASSERT_TRUE(id);
    std::string text = id->text();
    EXPECT_EQ(text, "00010203-0405-4607-8809-0a0b0c0d0e0f");
    EXPECT_EQ(id->json(), "\"" + text + "\"");

    // Upper and lower case, the form without hyphens, the braced form and the urn:uuid: prefix
    // must all give the same identifier.
    for (std::string form :
         {"00010203-0405-4607-8809-0a0b0c0d0e0f", "000102030405460788090A0B0C0D0E0F",
          "{00010203-0405-4607-8809-0A0B0C0D0E0F}", "urn:uuid:00010203-0405-4607-8809-0a0b0c0d0e0f"}) {
        auto parsed = StreamId::parse(form);
        ASSERT_TRUE(parsed) << form;
        EXPECT_EQ(*parsed, *id) << form;
    }
    // Besides short input, these cover a last character that is not a hexadecimal digit, a wrong
    // separator, and braces around the form without hyphens, which are accepted only around the
    // hyphenated one.
    for (std::string bad : {"", "0001", "00010203-0405-4607-8809-0a0b0c0d0e0g",
                            "00010203_0405_4607_8809_0a0b0c0d0e0f", "{000102030405460788090a0b0c0d0e0f}"}) {
        EXPECT_FALSE(StreamId::parse(bad)) << bad;
    }

    RandomSource broken = [](std::span<std::uint8_t>) -> Status {
        return fail("entropy source unavailable");
    };
    // A failing source must yield an error and no identifier, with the source's own message kept
    // behind the added context.
    auto none = StreamId::random(broken);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().render(), "failed to draw a stream identifier: entropy source unavailable");
}

}  // namespace
}  // namespace norvane::controller
