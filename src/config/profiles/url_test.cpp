#include "src/config/profiles/url.hpp"

#include <gtest/gtest.h>

namespace norvane::config {
namespace {

struct RewriteCase {
    const char* input;
    const char* expected;
};

TEST(SubscriptionUrlTest, QueryAfterAmpersandInThePath) {
    const RewriteCase cases[] = {
        {"https://example.com/api/sub?id=7&flag=x", "https://example.com/api/sub?id=7&flag=x"},
        {"https://example.com/api/sub&id=7&flag=x", "https://example.com/api/sub?id=7&flag=x"},
        {"https://example.com/api/sub&q=a~b&name=a%20b", "https://example.com/api/sub?q=a%7Eb&name=a+b"},
        {"https://example.com/sub&k=v=w", "https://example.com/sub?k=v%3Dw"},
        {"https://example.com/sub&flag", "https://example.com/sub?flag="},
        {"https://example.com/sub&&a=1", "https://example.com/sub?a=1"},
        {"https://example.com/sub&", "https://example.com/sub?"},
        {"https://example.com/sub&a=1#frag", "https://example.com/sub?a=1#frag"},
        // A "?" with nothing after it is a query: nothing is moved.
        {"https://example.com/sub&a=1?", "https://example.com/sub&a=1?"},
        {"https://example.com/sub", "https://example.com/sub"},
        // Form decoding: "+" is a space, escapes are read, other bytes re-encoded.
        {"https://example.com/s&n=a+b%2Bc&t=%E4%BD%A0", "https://example.com/s?n=a+b%2Bc&t=%E4%BD%A0"},
        {"https://example.com/s&x=%ZZ", "https://example.com/s?x=%25ZZ"},
        // Other schemes take the same repair.
        {"ftp://example.com/a&b=1", "ftp://example.com/a?b=1"},
    };
    for (const auto& c : cases) {
        auto url = parse_subscription_url(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error().render();
        EXPECT_EQ(url->href(), c.expected) << c.input;
    }
}

TEST(SubscriptionUrlTest, TextThatIsNoUrlFailsWithMaskedInput) {
    auto url = parse_subscription_url("not a url");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().render(),
              "failed to parse subscription URL: relative URL without a base, input: not a url");

    auto secret =
        parse_subscription_url("https://user:pw@example.com:99999/0123456789abcdefXYZ?token=s3cr3t");
    ASSERT_FALSE(secret);
    EXPECT_EQ(
        secret.error().render(),
        "failed to parse subscription URL: invalid port number, input: https://***@example.com:99999/***"
        "?token=***");
}

struct NormalizeCase {
    const char* input;
    std::optional<std::string> expected;
};

TEST(NormalizeHttpUrlTest, CanonicalTextOfWebLinksOnly) {
    const NormalizeCase cases[] = {
        {"  HTTPS://Example.COM:443/a/./b/../c  ", "https://example.com/a/c"},
        {"https://example.com", "https://example.com/"},
        {"\xE3\x80\x80https://example.com/x\xC2\xA0", "https://example.com/x"},  // Unicode white space
        {"http://example.com:80/", "http://example.com/"},
        {"http://example.com:8080", "http://example.com:8080/"},
        {"https://example.com/a b/\"q\"?x=1 2&y='#f g",
         "https://example.com/a%20b/%22q%22?x=1%202&y=%27#f%20g"},
        {"https://example.com/%2e/x/%2E%2e/y", "https://example.com/y"},
        {"https:example.com\\a\\b", "https://example.com/a/b"},
        {"https://user:p@ss@Example.com/", "https://user:p%40ss@example.com/"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/"},
        {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
        {"https://B\xC3\x9C"
         "CHER.de/",
         "https://xn--bcher-kva.de/"},
        {"https://ex%41mple.com/", "https://example.com/"},
        {"ftp://example.com/", std::nullopt},
        {"data:text/plain,abc", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},
        {"https://example.com:65536/", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {"https://1.2.3.256/", std::nullopt},
        {"https://[::1/", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_http_url(c.input), c.expected) << c.input;
    }
}

TEST(MaskUrlTest, KeepsSchemeHostAndShortSegments) {
    const RewriteCase cases[] = {
        {"https://example.com/0123456789abcdef/0123456789abcdefg",
         "https://example.com/0123456789abcdef/***"},
        {"https://example.com/sub?token=abc&flag", "https://example.com/sub?token=***&flag"},
        {"https://example.com/sub?", "https://example.com/sub?"},
        {"no scheme/at all?x=1", "no scheme/at all?x=***"},
        {"https://user:pass@example.com:8443/x", "https://***@example.com:8443/x"},
        {"https://example.com", "https://example.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url(c.input), c.expected) << c.input;
}

TEST(MaskUrlTest, MasksEveryLinkInAText) {
    const RewriteCase cases[] = {
        {"failed (https://example.com/abcdefghijklmnopqrstuvwxyz?token=1) twice",
         "failed (https://example.com/***?token=***) twice"},
        {"at \"http://h/p?k=v\" and https://g/q?a=b]", "at \"http://h/p?k=***\" and https://g/q?a=***]"},
        {"no link here", "no link here"},
        {"ends at a wide blank http://h/x?k=v\u3000rest", "ends at a wide blank http://h/x?k=***\u3000rest"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_urls_in_text(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace norvane::config
