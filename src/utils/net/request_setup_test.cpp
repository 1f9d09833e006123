// The parts of a request that are worked out before anything is sent: time
// limits, status texts, delay-test targets and the shipped root bundle.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "src/utils/net/http_client.hpp"
#include "src/utils/net/proxy_delay.hpp"
#include "src/utils/net/trust_roots.hpp"

namespace norvane::net {
namespace {

using namespace std::chrono_literals;

// Only the connect limit is capped: 300 seconds become 30 for connecting but remain 300 in total.
// Shorter limits apply to both unchanged, and no timeout leaves both unset.
TEST(RequestLimits, ConnectingIsCappedAtThirtySeconds) {
    struct Case {
        std::optional<std::chrono::milliseconds> timeout, connect, total;
    };
    for (const auto& c : {Case{20s, 20s, 20s}, Case{300s, 30s, 300s}, Case{250ms, 250ms, 250ms},
                          Case{std::nullopt, std::nullopt, std::nullopt}}) {
        auto limits = request_limits(c.timeout);
        EXPECT_EQ(limits.connect, c.connect);
        EXPECT_EQ(limits.total, c.total);
    }
}

TEST(StatusText, UsesStandardReasonPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    // A code without a standard phrase is written as the bare number, with no trailing space.
    EXPECT_EQ(status_text(599), "599");
}

// The rows pin the derived parts: only https counts as secure and gets 443, while ftp falls back
// to port 80. The host is lower-cased, a default port disappears from the written URL, and
// fragment and user info are kept in it.
TEST(DelayTarget, IsTakenFromTheUrl) {
    struct Case {
        const char* url;
        const char* host;
        std::uint16_t port;
        bool secure;
        const char* written;
    };
    const Case cases[] = {
        {"https://www.Example.com", "www.example.com", 443, true, "https://www.example.com/"},
        {"http://127.0.0.1:8080/a/b?q=1#frag", "127.0.0.1", 8080, false,
         "http://127.0.0.1:8080/a/b?q=1#frag"},
        {"ftp://files.example.com/x", "files.example.com", 80, false, "ftp://files.example.com/x"},
        {"http://example.com:80/", "example.com", 80, false, "http://example.com/"},
        {"https://[::1]:8443/", "[::1]", 8443, true, "https://[::1]:8443/"},
        {"http://user:pw@example.com/", "example.com", 80, false, "http://user:pw@example.com/"},
    };
    for (const auto& c : cases) {
        auto t = parse_delay_target(c.url);
        ASSERT_TRUE(t) << c.url << ": " << t.error().render();
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->secure, c.secure) << c.url;
        EXPECT_EQ(t->url, c.written) << c.url;
    }
}

// Separates two failures: URLs that parse but name no host, and text that does not parse, such as
// a port above 65535.
TEST(DelayTarget, AddressesWithoutHostOrUnparsableFail) {
    for (const char* url : {"data:text/plain,hello", "mailto:someone@example.com"}) {
        auto t = parse_delay_target(url);
        ASSERT_FALSE(t) << url;
        EXPECT_EQ(t.error().render(), "Invalid URL: no host") << url;
    }
    for (const char* url : {"not a url", "http://exa mple.com/", "http://example.com:99999/"}) {
        auto t = parse_delay_target(url);
        ASSERT_FALSE(t) << url;
        // rfind with position 0 is a prefix test; the rest of the message is left open.
        EXPECT_EQ(t.error().render().rfind("invalid URL: ", 0), 0u) << t.error().render();
    }
}

TEST(RootBundle, ShipsBesideTheExecutable) {
    // Clears any path set earlier, so that the lookup below gives the default location.
    set_builtin_roots_file({});
    auto path = builtin_roots_file();
    ASSERT_EQ(path.filename(), kRootBundleName);
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read(f, nullptr, nullptr, nullptr);
    // Closed before the assertion, which would leave the test at once on failure.
    std::fclose(f);
    ASSERT_NE(infos, nullptr);
    // Debian's public roots: well over a hundred authorities.
    EXPECT_GT(sk_X509_INFO_num(infos), 100);
    // Frees the entries along with the stack that holds them.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

}  // namespace
}  // namespace norvane::net
