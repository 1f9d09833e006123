/*
 * Checks how YAML settings become listener entries and how the probe judges ports. The entry tests
 * need no sockets; the probe tests hold real loopback sockets on ports the system picks and put
 * those ports into requests or configurations. A held socket has to stay alive until the probe
 * that should meet it has returned.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "libs/values/yaml.hpp"
#include "src/core/listener/entries.hpp"
#include "src/core/listener/probe.hpp"

namespace norvane::listener {
namespace {

// Text that is not a mapping fails the test but still yields an empty mapping, so the caller can
// go on.
values::YamlMapping yaml(std::string_view text) {
    auto value = values::parse_yaml_value(text);
    EXPECT_TRUE(value && value->is_mapping()) << text;
    return value && value->is_mapping() ? value->as_mapping() : values::YamlMapping{};
}

// A bad address makes value() throw, so a mistyped one ends the test instead of being compared.
IpAddress ip(std::string_view text) {
    return IpAddress::parse(text).value();
}

// A socket held by the test as "another program".
class Held {
public:
    // Binds to port 0 so the system chooses a free port, then asks for the number. `listen_too`
    // decides whether a TCP connection attempt would be answered or refused.
    Held(const char* address, int type, bool listen_too) {
        IpAddress a = ip(address);
        fd_ = ::socket(a.v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
        // The zeroed storage is what leaves the port at 0.
        sockaddr_storage s{};
        socklen_t len;
        if (a.v6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&s);
            sa->sin6_family = AF_INET6;
            std::memcpy(&sa->sin6_addr, a.bytes.data(), 16);
            len = sizeof *sa;
            // Keeps an IPv6 socket from taking the same port for IPv4 too.
            int one = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&s);
            sa->sin_family = AF_INET;
            std::memcpy(&sa->sin_addr, a.bytes.data(), 4);
            len = sizeof *sa;
        }
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&s), len), 0) << std::strerror(errno);
        if (listen_too) ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
        // The system reports the port in network byte order.
        port_ = ntohs(a.v6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    }
    ~Held() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(ListenerEntries, BindAddressesFollowLanAccessBindAddressAndIpv6) {
    struct Case {
        std::string yaml;
        std::vector<std::string> addresses;  // or the error
    };
    const Case cases[] = {
        {"{}", {"127.0.0.1"}},
        {"{allow-lan: 'true', bind-address: '::1'}", {"127.0.0.1"}},
        {"{allow-lan: true}", {"0.0.0.0", "::"}},
        {"{allow-lan: true, ipv6: false, bind-address: ' * '}", {"0.0.0.0"}},
        {"{allow-lan: true, ipv6: yes-please, bind-address: ''}", {"0.0.0.0", "::"}},
        {"{allow-lan: true, bind-address: LocalHost}", {"127.0.0.1"}},
        {"{allow-lan: true, ipv6: false, bind-address: '[::1]'}", {"::1"}},
        {"{allow-lan: !!bool true, bind-address: 192.168.1.10}", {"192.168.1.10"}},
        {"{allow-lan: true, bind-address: 010.0.0.1}",
         {"invalid bind-address 010.0.0.1: invalid IP address syntax"}},
        {"{allow-lan: true, bind-address: '[eth0]'}",
         {"invalid bind-address [eth0]: invalid IP address syntax"}},
    };
    for (const auto& c : cases) {
        auto bindings = read_listener_bindings(yaml(c.yaml));
        std::vector<std::string> got;
        if (bindings) {
            for (const auto& a : *bindings) got.push_back(a.text());
        } else {
            // A failure is put in the same list as the addresses, so one comparison serves both
            // outcomes.
            got.push_back(bindings.error().render());
        }
        EXPECT_EQ(got, c.addresses) << c.yaml;
    }
}

TEST(ListenerEntries, ReadsPortsPerAddressAndTransport) {
    auto entries =
        read_listener_entries(yaml("{mixed-port: 7897, socks-port: '+07898', port: 7899, redir-port: 0, "
                                   "tproxy-port: x, allow-lan: true}"));
    ASSERT_TRUE(entries) << entries.error().render();
    // The invalid "redir-port" and "tproxy-port" values must not cause an error, since those keys
    // are not read. "port" gives TCP entries alone, hence ten lines and not twelve.
    std::vector<std::string> got;
    for (const auto& e : *entries)
        got.push_back(fmt::format("{} {} {}", e.label, socket_address_text(e.address, e.port),
                                  transport_text(e.transport)));
    EXPECT_EQ(
        got, (std::vector<std::string>{"mixed 0.0.0.0:7897 TCP", "mixed 0.0.0.0:7897 UDP",
                                       "mixed [::]:7897 TCP", "mixed [::]:7897 UDP", "socks 0.0.0.0:7898 TCP",
                                       "socks 0.0.0.0:7898 UDP", "socks [::]:7898 TCP", "socks [::]:7898 UDP",
                                       "http 0.0.0.0:7899 TCP", "http [::]:7899 TCP"}));

    // 0 and 65536 lie just outside the range, the quoted texts hold characters that are not
    // digits, and the last value carries a tag.
    for (std::string bad : {"0", "65536", "-1", "1.5", "' 1'", "null", "true", "'0x10'", "!port 5"}) {
        auto read = read_listener_entries(yaml("{socks-port: " + bad + "}"));
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().render(), "socks-port must be an integer between 1 and 65535") << bad;
    }
}

TEST(ListenerEntries, ConflictRule) {
    auto e = [](const char* a, std::uint16_t port, ListenerTransport t) {
        return ListenerEntry{"x", port, ip(a), t};
    };
    using enum ListenerTransport;
    EXPECT_TRUE(listeners_conflict(e("0.0.0.0", 7897, Tcp), e("127.0.0.1", 7897, Tcp)));
    EXPECT_FALSE(listeners_conflict(e("0.0.0.0", 7897, Tcp), e("127.0.0.1", 7897, Udp)));
    // The two wildcards can share a port because they belong to different families.
    EXPECT_FALSE(listeners_conflict(e("0.0.0.0", 7897, Tcp), e("::", 7897, Tcp)));
    EXPECT_TRUE(listeners_conflict(e("::1", 7897, Udp), e("::", 7897, Udp)));
    EXPECT_FALSE(listeners_conflict(e("127.0.0.1", 7897, Tcp), e("127.0.0.2", 7897, Tcp)));
    EXPECT_FALSE(listeners_conflict(e("127.0.0.1", 7897, Tcp), e("127.0.0.1", 7898, Tcp)));
    // An empty list covers nothing.
    EXPECT_FALSE(covered_by(e("127.0.0.1", 1, Tcp), {}));
}

TEST(ListenerProbeRequest, RefusesWhatCannotBeProbed) {
    using enum ListenerTransport;
    struct Case {
        std::string address;
        std::vector<ListenerTransport> transports;
        std::string message;
    };
    const Case cases[] = {
        {"127.0.0.1:0", {Tcp}, "listener port must be between 1 and 65535"},
        {"127.0.0.1", {Tcp}, "listener address must include a port"},
        {"localhost:abc", {Tcp}, "invalid listener port abc"},
        {"localhost:", {Tcp}, "invalid listener port "},
        {"my-host:7897", {Tcp}, "invalid listener host my-host"},
        {"my-host:7897", {}, "invalid listener host my-host"},
        {" 127.0.0.1:7897 ", {}, "listener transport list cannot be empty"},
        {"192.0.2.1:7897", {Tcp}, "listener cannot listen on 192.0.2.1:7897 over TCP: "},
    };
    for (const auto& c : cases) {
        auto outcome = probe_listener_request({c.address, c.transports});
        ASSERT_TRUE(std::holds_alternative<ProbeInvalid>(outcome))
            << c.address << " " << outcome_json(outcome);
        // The message of the last row goes on with the system's error text, so just the beginning
        // is compared.
        EXPECT_TRUE(std::get<ProbeInvalid>(outcome).message.starts_with(c.message)) << c.address;
    }
}

TEST(ListenerProbe, TellsTakenPortsFromFreeOnes) {
    using enum ListenerTransport;
    Held listening("127.0.0.1", SOCK_STREAM, true);
    auto p = std::to_string(listening.port());
    EXPECT_EQ(probe_listener_request({"localhost:" + p, {Tcp, Tcp}}),
              (ListenerProbeOutcome{ProbeConflict{listening.port(), Tcp}}));
    // Bound without listening: the bind fails but nothing answers, so it is free.
    Held bound("127.0.0.1", SOCK_STREAM, false);
    // The bind reports the address in use, but the connection attempt is refused, which turns the
    // result into free.
    EXPECT_EQ(probe_listener_request({"127.0.0.1:" + std::to_string(bound.port()), {Tcp}}),
              (ListenerProbeOutcome{ProbeAvailable{}}));
    // Someone on every address of the port takes the specific one too.
    Held wildcard("0.0.0.0", SOCK_STREAM, true);
    EXPECT_EQ(probe_listener_request({"127.0.0.1:" + std::to_string(wildcard.port()), {Tcp}}),
              (ListenerProbeOutcome{ProbeConflict{wildcard.port(), Tcp}}));
    // UDP has no listening step; holding the port is enough, because the probe makes no connection
    // attempt for UDP.
    Held udp("127.0.0.1", SOCK_DGRAM, false);
    // The IPv4-mapped address is valid IPv6 text, so the complaint is about the empty list and
    // nothing is bound.
    EXPECT_EQ(probe_listener_request({"[::ffff:127.0.0.1]:1", {}}),
              (ListenerProbeOutcome{ProbeInvalid{"listener transport list cannot be empty"}}));
    EXPECT_EQ(probe_listener_request({"127.0.0.1:" + std::to_string(udp.port()), {Udp}}),
              (ListenerProbeOutcome{ProbeConflict{udp.port(), Udp}}));
    Held v6("::1", SOCK_STREAM, true);
    // Without brackets the last colon separates the port, leaving "::1" as the host.
    EXPECT_EQ(probe_listener_request({"::1:" + std::to_string(v6.port()), {Tcp}}),
              (ListenerProbeOutcome{ProbeConflict{v6.port(), Tcp}}));
}

TEST(ListenerProbe, CandidateAgainstItselfAndTheRunningListeners) {
    using enum ListenerTransport;
    // Equal mixed and SOCKS ports conflict before any socket is opened.
    EXPECT_EQ(validate_listener_change({}, yaml("{mixed-port: 1, socks-port: 1}"), false),
              (ListenerProbeOutcome{ProbeConflict{1, Tcp}}));
    Held running("127.0.0.1", SOCK_STREAM, true);
    auto config = yaml("{mixed-port: " + std::to_string(running.port()) + "}");
    // The running core holds its own sockets: they are not probed again.
    EXPECT_EQ(validate_listener_change(config, config, true), (ListenerProbeOutcome{ProbeAvailable{}}));
    // With the current configuration left out, the same port is really probed and found taken.
    EXPECT_EQ(validate_listener_change(config, config, false),
              (ListenerProbeOutcome{ProbeConflict{running.port(), Tcp}}));
    // The current configuration is read first, so its error is the one returned although the
    // candidate is valid.
    auto invalid = validate_listener_change(yaml("{port: 0}"), config, true);
    EXPECT_EQ(invalid, (ListenerProbeOutcome{ProbeInvalid{"current proxy listener configuration is invalid: "
                                                          "port must be an integer between 1 and 65535"}}));
    EXPECT_EQ(outcome_json(ProbeConflict{7897, Udp}),
              R"({"status":"conflict","port":7897,"transport":"udp"})");
}

}  // namespace
}  // namespace norvane::listener
