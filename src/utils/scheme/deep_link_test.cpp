/*
 * Runs the deep link functions and the URL text helpers beneath them over tables of input and
 * expected output. A parsing table gives the address and name a link must yield, or nothing, and a
 * second one gives the reason reported for links that yield nothing. Further tests pin what a log
 * line may show, byte-exact encoding results and which texts count as absolute URLs. The tests
 * share no state and call pure text functions, so they can run in any order.
 */
#include "src/utils/scheme/deep_link.hpp"

#include <gtest/gtest.h>

#include "src/utils/scheme/url_text.hpp"

namespace norvane::scheme {
namespace {

// Rows are judged by address and name together, since an unencoded address swallows the pairs
// behind it while the name is still read from the same query.
TEST(DeepLink, ReadsTheSubscriptionAddressAndName) {
    struct Case {
        const char* link;
        std::optional<std::string> url;  // nullopt: nothing
        // Left out of a row, this expects no name at all, which differs from the empty name that
        // "name=" gives.
        std::optional<std::string> name = std::nullopt;
    };
    // The encoded rows show the limit of two decoding rounds. "https%253A" becomes "https%3A" and
    // then "https:", which has a scheme. "http%25253A" is still "http%3A" after two rounds, so no
    // colon appears and the link is refused.
    const Case cases[] = {
        {"clash://install-config?url=https%3A%2F%2Fa.example%2Fsub%3Ftoken%3D1",
         "https://a.example/sub?token=1"},
        {"quorvel://install-config?url=https%253A%252F%252Fa.example%252Fsub", "https://a.example/sub"},
        // Unencoded: every pair after "url=" stays in the address; a name
        // after it is both the name and part of the address.
        {"clash://install-config?url=https://a.example/s?x=1&y=2&name=Mine",
         "https://a.example/s?x=1&y=2&name=Mine", "Mine"},
        {"clash://install-config?name=My+Sub%21&url=http://a.example/s", "http://a.example/s", "My Sub!"},
        {"clash://install-config?name=first&name=second&url=http://a.example/", "http://a.example/", "first"},
        {"clash://install-config?name=&url=http://a.example/", "http://a.example/", ""},
        // The first "url=" wins, also inside a longer key or an earlier value.
        {"clash://install-config?suburl=http://a.example/1&url=http://b.example/2",
         "http://a.example/1&url=http://b.example/2"},
        {"clash://install-config?x=aurl=http://a.example/", "http://a.example/"},
        // Encoded white space is no white space around the raw address.
        {"clash://x?url=%20http://a.example/a%20b%20", " http://a.example/a b "},
        {"clash://x?url=  http://a.example/a b  ", "http://a.example/a b"},
        {"clash://x?url=http://a.example/#fragment", "http://a.example/"},
        {"CLASH://x?url=http://a.example/", "http://a.example/"},
        {"clash:install?url=http://a.example/", "http://a.example/"},
        // Nothing to import.
        {"other://install-config?url=http://a.example/", std::nullopt},
        {"clash://install-config", std::nullopt},
        {"clash://install-config#url=http://a.example/", std::nullopt},
        {"clash://install-config?name=x", std::nullopt},
        // Only web addresses are imported.
        {"clash://install-config?url=file:///etc/passwd", std::nullopt},
        {"clash://install-config?url=javascript%3Aalert(1)", std::nullopt},
        {"clash://install-config?url=not a url", std::nullopt},
        {"clash://install-config?url=http://", std::nullopt},
        {"clash://install-config?url=http://exa mple.com/", std::nullopt},
        {"clash://install-config?url=http://a.example:99999/", std::nullopt},
        {"clash://install-config?url=http%25253A%25252F%25252Fa.example", std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the link to the failure messages below, which would otherwise not tell which row
        // failed.
        SCOPED_TRACE(c.link);
        auto link = parse_deep_link_url(c.link);
        if (!c.url) {
            // The streamed address is evaluated just when the expectation fails, and then the
            // optional does hold a link.
            EXPECT_FALSE(link) << link->url;
            continue;
        }
        // Must be an assertion: the lines below dereference the optional. A failure here ends the
        // whole test, so later rows go unchecked.
        ASSERT_TRUE(link);
        EXPECT_EQ(link->url, *c.url);
        // Compares two optionals, so absent equals absent but not an empty string.
        EXPECT_EQ(link->name, c.name);
    }
}

// The reasons follow the order of reading. The https row carries a good "url=" and still reports
// the scheme, and a link with a name but no "url=" counts as missing its address, not as refused.
TEST(DeepLink, SaysWhyALinkGivesNothing) {
    struct Case {
        const char* link;
        DeepLinkProblem problem;
    };
    const Case cases[] = {
        {"https://a.example/?url=http://b.example/", DeepLinkProblem::OtherScheme},
        {"clash://install-config", DeepLinkProblem::MissingUrl},
        {"quorvel://install-config?name=x", DeepLinkProblem::MissingUrl},
        {"clash://install-config?url=file:///etc/passwd", DeepLinkProblem::RefusedAddress},
        {"quorvel://install-config?url=javascript%3Aalert(1)", DeepLinkProblem::RefusedAddress},
        {"clash://install-config?url=http://", DeepLinkProblem::RefusedAddress},
    };
    for (const auto& c : cases) {
        auto read = read_deep_link(c.link);
        // Stops the test on an unexpected success, because error() may not be called on a result
        // that holds a value.
        ASSERT_FALSE(read) << c.link;
        EXPECT_EQ(read.error(), c.problem) << c.link;
    }
    // The counterpart: a good link gives a value, so the refusals above do not come from a reader
    // that refuses everything.
    EXPECT_TRUE(read_deep_link("quorvel://install-config?url=https://a.example/s"));
}

TEST(DeepLink, LogsShowNeitherAddressNorCredentials) {
    struct Case {
        const char* link;
        const char* shown;
    };
    // User name and password vanish while host and port 8443 stay. A link without a host keeps its
    // scheme alone, and one with nothing after the host is shown unchanged, without "***".
    const Case cases[] = {
        {"clash://install-config?url=https://a.example/sub?token=secret", "clash://install-config/***"},
        {"https://user:pw@a.example:8443/sub?token=secret", "https://a.example:8443/***"},
        {"clash:install?url=x", "clash:/***"},
        {"https://a.example", "https://a.example"},
        {"no link at all", "***"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_link_for_log(c.link), c.shown) << c.link;
}

TEST(UrlText, DecodesAndEncodesAsTheUrlStandardDoes) {
    // Both cases of hexadecimal digits decode, '+' is kept, and the malformed "%zz" and the
    // cut-off "%4" pass through untouched.
    EXPECT_EQ(percent_decode("a%2Fb%2fc+%zz%4"), "a/b/c+%zz%4");
    // A lone FF byte turns into the replacement character, while C3 and A9, escaped separately,
    // join into one valid character. Repairing UTF-8 before decoding would miss both.
    EXPECT_EQ(percent_decode("%FF%C3%A9"), "\xEF\xBF\xBD\xC3\xA9");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Covers a doubled '&', a name without '=', an empty name and a repeated name, whose pairs are
    // both kept in order. The extra parentheses stop the macro from splitting the braces at their
    // commas.
    EXPECT_EQ(parse_form_pairs("a=1&&b&c=x+y%2B&=v&a=2"),
              (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y+"}, {"", "v"}, {"a", "2"}}));
    // Form encoding writes a space as '+' and escapes '~', but leaves "*-._" alone.
    EXPECT_EQ(form_urlencode("clash://a b?x=1&y=~*-._"), "clash%3A%2F%2Fa+b%3Fx%3D1%26y%3D%7E*-._");
    EXPECT_EQ(utf8_lossy("ok\xC3\xA9\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80\xC3"),
              "ok\xC3\xA9"                                        // kept
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"              // overlong: each byte
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"              // surrogate: each byte
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"  // past U+10FFFF: each byte
              "\xEF\xBF\xBD");                                    // cut at the end
}

TEST(UrlText, TellsAbsoluteAddresses) {
    struct Case {
        const char* text;
        bool absolute;
    };
    // "http:a.example" passes because slashes after a special scheme are optional, and
    // "mailto:someone" because other schemes need no host. In "https%3A" the '%' cannot be part of
    // a scheme, so the encoded address is not absolute until decoded.
    const Case cases[] = {
        {"https://a.example/x?y#z", true},
        {"http://user:pw@a.example:80/", true},
        {"http:a.example", true},
        {"HTTP://A.EXAMPLE", true},
        {"http://[::1]:8080/", true},
        {"http://127.0.0.1/", true},
        {"http://0x7f.1/", true},
        {"mailto:someone", true},
        {"file:///etc/hosts", true},
        {"http://", false},
        {"http://a b/", false},
        {"http://a.example:65536/", false},
        {"http://a.example:x/", false},
        {"http://256.1.1.1/", false},
        {"http://[::1/", false},
        {"https%3A%2F%2Fa.example", false},
        {"/relative/path", false},
        {"", false},
        {"1http://a.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_absolute_url(c.text), c.absolute) << c.text;
}

}  // namespace
}  // namespace norvane::scheme
