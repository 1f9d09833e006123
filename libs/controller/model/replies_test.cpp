/*
 * Checks the small controller replies, the Brutal option and the upgrade channel through their
 * public functions. Most tests walk a table of JSON texts, where an empty optional marks a text
 * that must be refused, and compare either the value read or the error text. Fixture files supply
 * sample replies, and several tests write a record back to check its exact JSON form.
 */
#include "libs/controller/model/replies.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/controller/model/small_records.hpp"
#include "libs/controller/model/test_fixtures.hpp"

namespace norvane::controller {
namespace {

constexpr std::string_view kUrl = "http://localhost/proxies/a/delay";

// Covers the object and array forms, the range of the number and the error text that names the
// url.
TEST(ProxyDelayReply, ReadsDelayAndRefusesTheRest) {
    struct Case {
        std::string_view body;
        std::optional<std::uint32_t> delay;
    };
    // The bounds are those of 32 unsigned bits: 4294967295 is read and 4294967296 refused. 1e2 is
    // refused although it equals 100, because an exponent does not count as an integer here. [250]
    // gives the delay by position, and a second element is one too many.
    for (const Case& c :
         {Case{R"({"delay":120})", 120u}, Case{R"({"delay":0})", 0u}, Case{"{}", 0u},
          Case{R"({"message":"Timeout"})", 0u}, Case{"[250]", 250u}, Case{"[]", 0u},
          Case{" \n{\"delay\":4294967295}\r\n", 4294967295u}, Case{"[1,2]", {}},
          Case{R"({"delay":4294967296})", {}}, Case{R"({"delay":-1})", {}}, Case{R"({"delay":1.5})", {}},
          Case{R"({"delay":1e2})", {}}, Case{R"({"delay":"120"})", {}}, Case{R"({"delay":null})", {}},
          Case{R"({"delay":5,"delay":6})", {}}, Case{R"({"delay":5}x)", {}}, Case{"", {}},
          Case{"\"5\"", {}}}) {
        auto d = deserialize_proxy_delay_reply(c.body, kUrl);
        // Stops the whole test on a mismatch, so the branches below can read the value or the
        // error that the row expects.
        ASSERT_EQ(d.has_value(), c.delay.has_value()) << c.body;
        if (d) {
            EXPECT_EQ(d->delay, *c.delay) << c.body;
        } else {
            EXPECT_EQ(d.error().message(),
                      "error decoding response body for url (http://localhost/proxies/a/delay)");
        }
    }
    // The outer message is the same for all refused bodies; the reason is in its cause. rfind with
    // position 0 matches at the start only, so whatever follows the field name is left open.
    auto repeated = deserialize_proxy_delay_reply(R"({"delay":5,"delay":6})", kUrl);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().cause()->message().rfind("duplicate field `delay`", 0), 0u);
    auto fixture = deserialize_proxy_delay_reply(testing::read_controller_fixture("delay.json"), kUrl);
    ASSERT_TRUE(fixture);
    EXPECT_EQ(proxy_delay_to_json(*fixture), R"({"delay":87})");
}

// An empty object or array still counts as an error body, with an empty message, while a body that
// is not JSON fails to decode.
TEST(ErrorResponseBody, YieldsTheMessageOrADecodingFailure) {
    struct Case {
        std::string_view body;
        std::optional<std::string_view> message;
    };
    // Null is refused because the message is a plain string, not an optional one. Unknown members
    // such as "error" are passed over, and white space around the object is allowed, but a full
    // stop after it is not.
    for (const Case& c :
         {Case{R"({"message":"x"})", "x"}, Case{"{}", ""}, Case{R"({"error":1,"message":"m"})", "m"},
          Case{R"(["one"])", "one"}, Case{"[]", ""}, Case{" {\"message\":\"a\"} \n", "a"},
          Case{R"({"message":null})", {}}, Case{R"({"message":1})", {}},
          Case{R"({"message":"a","message":"b"})", {}}, Case{"", {}}, Case{"  ", {}},
          Case{"<html>404</html>", {}}, Case{"\"text\"", {}}, Case{R"(["a","b"])", {}},
          Case{R"({"message":"a"}.)", {}}}) {
        auto e = parse_error_response_body(c.body, "http://localhost/rules");
        ASSERT_EQ(e.has_value(), c.message.has_value()) << c.body;
        if (e) {
            EXPECT_EQ(e->message, *c.message);
        } else {
            EXPECT_EQ(e.error().message(), "error decoding response body for url (http://localhost/rules)");
        }
    }
    // Asserts just that these bodies decode; their messages are not compared.
    for (auto name : {"error_not_found.json", "error_timeout.json", "error_delay_failed.json",
                      "error_unauthorized.json"}) {
        EXPECT_TRUE(parse_error_response_body(testing::read_controller_fixture(name), kUrl)) << name;
    }
}

TEST(VersionReply, KeepsFurtherMembers) {
    auto v = deserialize_version_reply(testing::read_controller_fixture("version.json"), kUrl);
    ASSERT_TRUE(v) << v.error().render();
    EXPECT_TRUE(v->meta);
    EXPECT_EQ(v->version, "v1.19.2");
    std::string out;
    serialize_version_json(out, *v);
    EXPECT_EQ(out, R"({"meta":true,"version":"v1.19.2"})");
    // Reading the written text again must give an equal record, further members included.
    auto again = deserialize_version_reply(out, kUrl);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);

    // "premium" comes first in the body but is written last, since kept members follow the two
    // known ones. The missing "meta" stays false and is still written.
    auto extra = deserialize_version_reply(R"({"premium":false,"version":"v2"})", kUrl);
    ASSERT_TRUE(extra);
    EXPECT_FALSE(extra->meta);
    // The writer appends, so the text of the first record has to go first.
    out.clear();
    serialize_version_json(out, *extra);
    EXPECT_EQ(out, R"({"meta":false,"version":"v2","premium":false})");
    // A repeated member is refused even when both values agree, and the text "true" does not pass
    // for a boolean.
    for (std::string_view body :
         {R"({"meta":true,"meta":true})", R"({"version":1})", "[]", R"({"meta":"true"})"}) {
        EXPECT_FALSE(deserialize_version_reply(body, kUrl)) << body;
    }
}

// Reads a text that holds one Brutal value and nothing else. The deserializer takes one value from
// a reader it may share with a larger document, so the end of the text is checked here, and only
// after a successful read, which keeps the first error.
Result<std::optional<BrutalOption>> read_brutal(std::string_view text) {
    JsonReader r(text);
    auto b = deserialize_brutal_option_json(r);
    if (b) {
        if (auto s = r.finish(); !s) return std::unexpected(s.error());
    }
    return b;
}

TEST(BrutalOptionJson, ReadsBothFormsAndWritesPresentTexts) {
    struct Case {
        std::string_view text, written;
    };
    // A null "down" reads like an absent one and is not written. The unknown "speed" is dropped,
    // as the record has no place to keep it, and the array form comes back as an object.
    for (const Case& c : {Case{"{}", R"({"enabled":false})"},
                          Case{R"({"enabled":true,"up":"50","down":null})", R"({"enabled":true,"up":"50"})"},
                          Case{R"([true,"10","20"])", R"({"enabled":true,"up":"10","down":"20"})"},
                          Case{"[]", R"({"enabled":false})"},
                          Case{R"({"speed":1,"down":"9"})", R"({"enabled":false,"down":"9"})"}}) {
        auto b = read_brutal(c.text);
        // Two levels are checked: that the read succeeded, and that it gave an option rather than
        // null.
        ASSERT_TRUE(b && *b) << c.text;
        std::string out;
        serialize_brutal_option_json(out, **b);
        EXPECT_EQ(out, c.written) << c.text;
    }
    auto null = read_brutal("null");
    ASSERT_TRUE(null);
    EXPECT_FALSE(*null);
    struct Bad {
        std::string_view text, error;
    };
    // Only the start of each rendered error is compared. Null is refused for "enabled" although
    // "up" and "down" accept it.
    for (const Bad& c : {Bad{R"({"up":50})", "invalid type: integer `50`, expected a string"},
                         Bad{R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
                         Bad{R"({"enabled":null})", "invalid type: null, expected a boolean"},
                         Bad{R"([true,"10","20",1])", "trailing characters"},
                         Bad{R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
                         Bad{"5", "invalid type: integer `5`, expected struct BrutalOption"}}) {
        auto b = read_brutal(c.text);
        ASSERT_FALSE(b) << c.text;
        EXPECT_EQ(b.error().render().rfind(c.error, 0), 0u) << c.text << " gave " << b.error().render();
    }
}

TEST(CoreUpgradeChannelArgument, AcceptsTheThreeNames) {
    struct Case {
        std::string_view json;
        std::optional<CoreUpgradeChannel> channel;
        std::string_view error;
    };
    // The braces are a mark for the replacement below, not a format call.
    const std::string_view unknown = "unknown variant `{}`, expected one of `release`, `alpha`, `auto`";
    // For a row whose JSON is a text, the error column holds just the name to put into the
    // unknown-variant message; for the other refused rows it holds the full message. Names are
    // matched by case, so "Alpha" fails.
    for (const Case& c : {
             Case{R"("alpha")", CoreUpgradeChannel::Alpha, ""},
             Case{R"("release")", CoreUpgradeChannel::Release, ""},
             Case{R"({"auto":null})", CoreUpgradeChannel::Auto, ""},
             Case{R"("Alpha")", {}, "Alpha"},
             Case{R"("ALPHA")", {}, "ALPHA"},
             Case{R"("")", {}, ""},
             Case{R"({"auto":1})", {}, "invalid type: integer `1`, expected unit"},
             Case{R"({"auto":null,"alpha":null})", {}, "invalid value: map, expected map with a single key"},
             Case{R"({})", {}, "invalid value: map, expected map with a single key"},
             Case{"null", {}, "invalid type: null, expected string or map"},
             Case{"3", {}, "invalid type: integer `3`, expected string or map"},
             Case{"[]", {}, "invalid type: sequence, expected string or map"},
         }) {
        auto ch = match_core_upgrade_channel(nlohmann::json::parse(c.json));
        ASSERT_EQ(ch.has_value(), c.channel.has_value()) << c.json;
        if (ch) {
            EXPECT_EQ(*ch, *c.channel);
        } else if (c.json.front() == '"') {
            // With the name Alpha, the two characters {} become Alpha between the backquotes; with
            // the empty name nothing is left between them.
            std::string expected(unknown);
            expected.replace(expected.find("{}"), 2, c.error);
            EXPECT_EQ(ch.error().render(), expected);
        } else {
            EXPECT_EQ(ch.error().render(), c.error) << c.json;
        }
    }
    EXPECT_EQ(core_upgrade_query(CoreUpgradeChannel::Alpha, false), "channel=alpha&force=false");
}

}  // namespace
}  // namespace norvane::controller
