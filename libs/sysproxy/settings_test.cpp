/*
 * Pins the exact results of the server-text parsing, the debug and JSON forms of the records, and
 * the messages and kinds of the package's errors. The cases call the functions directly and
 * install no Windows layer.
 */
#include "libs/sysproxy/settings.hpp"

#include <gtest/gtest.h>

#include "libs/sysproxy/error.hpp"

namespace norvane::sysproxy {
namespace {

// Each value runs through proxy_server_part and then parse_proxy_server, the same chain
// read_system_proxy uses, so a row shows the combined result. "[::1]" keeps its brackets because
// the text after its last colon, "1]", is no port and the URL rules then return the bracketed
// host.
TEST(ProxyServerText, GivesHostAndPort) {
    struct Case {
        std::string value;
        std::string host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:7897", "127.0.0.1", 7897},
        {"http=127.0.0.1:7897;https=127.0.0.1:7897", "127.0.0.1", 7897},
        {" HTTP=10.0.0.5:81 ;ftp=10.0.0.6:21", "10.0.0.5", 81},
        {"https=10.0.0.1:443;socks=10.0.0.2:81", "10.0.0.1", 443},
        {"http=", "", 80},
        {"10.0.0.1:81;x=y", "", 80},
        {"[::1]:81", "::1", 81},
        {"[::1]", "[::1]", 80},
        {"localhost", "localhost", 80},
        {"proxy:65536", "proxy:65536", 80},
        {"proxy:+81", "proxy", 81},
        {":81", "", 81},
        {"proxy:-1", "proxy:-1", 80},
    };
    for (const auto& c : cases) {
        HostPort hp = parse_proxy_server(proxy_server_part(c.value));
        EXPECT_EQ(hp.host, c.host) << c.value;
        EXPECT_EQ(hp.port, c.port) << c.value;
    }
}

// The quotes inside the bypass text check the escaping, and the exact JSON text also fixes the
// order of the fields.
TEST(SysproxyRecords, DebugAndJsonForms) {
    Sysproxy p{"::1", "a;\"b\"", 7897, true};
    EXPECT_EQ(debug_text(p), R"(Sysproxy { host: "::1", bypass: "a;\"b\"", port: 7897, enable: true })");
    EXPECT_EQ(sysproxy_json(p), R"({"enable":true,"server":"::1:7897","bypass":"a;\"b\""})");
    EXPECT_EQ(autoproxy_json({"http://127.0.0.1:1/commands/pac", false}),
              R"({"enable":false,"url":"http://127.0.0.1:1/commands/pac"})");
}

TEST(SysproxyErrors, KeepTheirVariantBeneathContext) {
    Failure call = system_call_error(5);
    EXPECT_EQ(call.message(), "Windows system call failed: Access is denied. (0x80070005)");
    EXPECT_EQ(sysproxy_error_kind(call), SysproxyErrorKind::SystemCall);
    EXPECT_TRUE(chain_has_system_call(call.context("outer")));
    EXPECT_FALSE(chain_has_system_call(Failure("plain").context("outer")));
    // 4242 is 0x1092, which lands in the low half beneath 0x8007; zero, checked next, stays zero
    // instead of gaining that prefix.
    EXPECT_EQ(hresult_text(hresult_from_win32(4242)), "0x80071092");
    EXPECT_EQ(hresult_from_win32(0), 0);

    Failure write = proxy_write_error({1, 3}, system_call_error(87));
    EXPECT_EQ(write.message(), "proxy write failed (1 of 3 writes completed)");
    // The write progress must still be found after a context is put around the failure.
    auto progress = proxy_write_progress(write.context("outer"));
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->completed, 1);
    EXPECT_EQ(progress->total, 3);
    EXPECT_EQ(debug_text(not_support_error()), "NotSupport");
}

}  // namespace
}  // namespace norvane::sysproxy
