/*
 * Checks the proxy reader and writer against controller fixtures and small JSON texts. The fixture
 * tests read a reply, write it, rename the web view's keys back to the core's and read it again,
 * expecting an equal value. Tables of cases then fix which inputs are taken or refused and with
 * what message, and the writer tests compare exact output. Single objects go through read_proxy,
 * whole bodies through the reply functions.
 */
#include "libs/controller/model/proxy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "libs/controller/model/test_fixtures.hpp"

namespace norvane::controller {
namespace {

// Only used for error texts; the expected message in ReadBothFormsAndRefuseTheRest repeats it
// literally.
constexpr std::string_view kUrl = "http://localhost/proxies";

Result<Proxy> read_proxy(std::string_view text) {
    JsonReader r(text);
    auto p = deserialize_proxy_json(r);
    if (p) {
        // Without finish() text after the object would go unnoticed. It is called only after a
        // good read, so the first error is the one reported.
        if (auto s = r.finish(); !s) return std::unexpected(s.error());
    }
    return p;
}

// The web view's keys of a proxy object turned back into the core's, so that
// the written form can be read again.
void to_core_keys(nlohmann::json& proxy) {
    // Left as written, these keys would land in other_fields while the fields kept their defaults,
    // and the comparison after the second read would fail.
    for (auto [web, core] :
         {std::pair{"dialerProxy", "dialer-proxy"}, std::pair{"routingMark", "routing-mark"},
          std::pair{"providerName", "provider-name"}}) {
        auto it = proxy.find(web);
        if (it == proxy.end()) continue;
        // The value is copied before the old key is erased, since erasing makes the iterator
        // invalid.
        proxy[core] = *it;
        proxy.erase(web);
    }
}

TEST(ProxiesReply, FixtureSurvivesReadWriteRead) {
    auto body = testing::read_controller_fixture("proxies.json");
    auto first = deserialize_proxies_reply(body, kUrl);
    ASSERT_TRUE(first) << first.error().render();
    // Stops the test on a wrong count, because the lookups below throw for a missing name.
    ASSERT_EQ(first->proxies.size(), 302u);

    const Proxy& global = first->proxies.at("GLOBAL");
    EXPECT_EQ(global.type, ProxyKind::Selector);
    EXPECT_EQ(global.now, "DIRECT");
    ASSERT_TRUE(global.all);
    EXPECT_EQ(global.all->size(), 29u);
    // An absent "id" must stay absent, not turn into an empty text.
    EXPECT_FALSE(global.id);
    const Proxy& fallback = first->proxies.at("🔯 故障转移");
    EXPECT_EQ(fallback.type, ProxyKind::Fallback);
    EXPECT_EQ(fallback.expected_status, "200/204");
    EXPECT_EQ(fallback.fixed, fallback.now);
    const Proxy& http = first->proxies.at("Http-Corp <proxy>");
    EXPECT_EQ(http.type, ProxyKind::Http);
    EXPECT_FALSE(http.alive);
    EXPECT_TRUE(http.id);
    EXPECT_EQ(first->proxies.at("SSH-Jump").dialer_proxy, "VPS-Reality");
    EXPECT_EQ(first->proxies.at("WG-Home").routing_mark, 6666);

    std::string written;
    serialize_proxies_json(written, *first);
    // A second JSON library parses the output, so an error in the hand-written commas or escapes
    // shows up here and not in the module's own reader.
    auto web = nlohmann::json::parse(written);
    ASSERT_EQ(web["proxies"].size(), 302u);
    for (auto& [name, proxy] : web["proxies"].items()) to_core_keys(proxy);
    auto second = deserialize_proxies_reply(web.dump(), kUrl);
    ASSERT_TRUE(second) << second.error().render();
    // Compares all fields, other_fields included, so a member lost or changed on the way fails the
    // test.
    EXPECT_EQ(*second, *first);
}

TEST(GroupsReply, FixtureSurvivesReadWriteRead) {
    auto first = deserialize_groups_reply(testing::read_controller_fixture("group.json"), kUrl);
    ASSERT_TRUE(first) << first.error().render();
    ASSERT_EQ(first->proxies.size(), 15u);
    std::string written;
    serialize_groups_json(written, *first);
    auto web = nlohmann::json::parse(written);
    // The groups are array elements, so the keys are renamed per element and not per name.
    for (auto& proxy : web["proxies"]) to_core_keys(proxy);
    auto second = deserialize_groups_reply(web.dump(), kUrl);
    ASSERT_TRUE(second) << second.error().render();
    // Groups compares its vector in order, so this also checks that the groups keep their places.
    EXPECT_EQ(*second, *first);
}

// Each case pairs a text with a check of the record read from it; the text is printed when reading
// fails.
TEST(ProxyReader, AcceptsWhatTheCoreMaySend) {
    struct Case {
        std::string_view text;
        std::function<void(const Proxy&)> check;
    };
    const Case cases[] = {
        {"{}",
         [](const Proxy& p) {
             // No member is required: an empty object equals a default Proxy, whose type is
             // Direct, the first kind.
             EXPECT_EQ(p, Proxy{});
             EXPECT_EQ(p.type, ProxyKind::Direct);
         }},
        {R"({"type":"Selector"})", [](const Proxy& p) { EXPECT_EQ(p.type, ProxyKind::Selector); }},
        {R"({"type":"selector"})",
         [](const Proxy& p) {
             // Kinds are matched with regard to case, so the lower-case spelling is an unknown
             // kind that keeps its text.
             EXPECT_TRUE(p.type.is_other());
             EXPECT_EQ(p.type.text(), "selector");
         }},
        {R"({"hidden":null,"all":null,"now":null})",
         [](const Proxy& p) {
             // For optional members null means absent. The plain ones refuse it, as the cases with
             // "udp" and "type" in the next test show.
             EXPECT_FALSE(p.hidden);
             EXPECT_FALSE(p.all);
             EXPECT_FALSE(p.now);
         }},
        {R"({"dialerProxy":"a"})",
         [](const Proxy& p) {
             // The web spelling is not one of the core's keys: the field stays empty and the value
             // is kept under its own name.
             EXPECT_EQ(p.dialer_proxy, "");
             ASSERT_TRUE(p.other_fields.find("dialerProxy"));
             EXPECT_EQ(*p.other_fields.find("dialerProxy"), "a");
         }},
        {R"({"x":1,"x":[1,{"y":null}]})",
         [](const Proxy& p) {
             // An unknown key may be repeated; the last value stays and the count is 1. A known
             // key given twice is an error.
             ASSERT_EQ(p.other_fields.size(), 1u);
             EXPECT_EQ(*p.other_fields.find("x"), nlohmann::json::parse(R"([1,{"y":null}])"));
         }},
        {R"({"routing-mark":2147483647})", [](const Proxy& p) { EXPECT_EQ(p.routing_mark, 2147483647); }},
        {R"({"routing-mark":-2147483648})", [](const Proxy& p) { EXPECT_EQ(p.routing_mark, INT32_MIN); }},
        {R"({"history":[{"time":"t","delay":65535,"extra":1},["u",120],["v"]]})",
         [](const Proxy& p) {
             // Three forms of a sample: an object with an unknown member that is ignored, a full
             // array, and an array without the delay, which stays 0. 65535 is the largest value
             // the field can hold.
             EXPECT_EQ(p.history, (std::vector<DelayHistory>{{"t", 65535}, {"u", 120}, {"v", 0}}));
         }},
        {R"({"extra":{"https://a":[true],"https://b":{"alive":true,"history":[{"delay":5}]}}})",
         [](const Proxy& p) {
             // One URL has the positional form, the other the object form. What is left out keeps
             // its default: an empty history for the first, an empty time for the second.
             EXPECT_EQ(p.extra.at("https://a"), (Extra{true, {}}));
             EXPECT_EQ(p.extra.at("https://b"), (Extra{true, {{"", 5}}}));
         }},
    };
    for (const Case& c : cases) {
        auto p = read_proxy(c.text);
        ASSERT_TRUE(p) << c.text << ": " << p.error().render();
        c.check(*p);
    }
}

// Each text breaks one rule. The numbers lie just outside the ranges: 2147483648 is one above the
// largest i32, 65536 one above the largest u16.
TEST(ProxyReader, RefusesWrongTypesAndRepeatedKeys) {
    struct Case {
        std::string_view text, error;
    };
    for (const Case& c : {
             Case{"[]", "invalid type: sequence, expected struct Proxy"},
             Case{"null", "invalid type: null, expected struct Proxy"},
             Case{R"({"type":null})", "invalid type: null, expected a string"},
             Case{R"({"hidden":"true"})", "invalid type: string \"true\", expected a boolean"},
             Case{R"({"udp":1})", "invalid type: integer `1`, expected a boolean"},
             Case{R"({"udp":null})", "invalid type: null, expected a boolean"},
             Case{R"({"name":"a","name":"b"})", "duplicate field `name`"},
             Case{R"({"dialer-proxy":"","dialer-proxy":""})", "duplicate field `dialer-proxy`"},
             Case{R"({"routing-mark":2147483648})", "invalid value: integer `2147483648`, expected i32"},
             Case{R"({"routing-mark":1.0})", "invalid type: floating point `1.0`, expected i32"},
             Case{R"({"expectedStatus":200})", "invalid type: integer `200`, expected a string"},
             Case{R"({"all":["a",null]})", "invalid type: null, expected a string"},
             Case{R"({"history":[{"delay":65536}]})", "invalid value: integer `65536`, expected u16"},
             Case{R"({"history":[{"delay":-1}]})", "invalid value: integer `-1`, expected u16"},
             Case{R"({"history":[{"delay":1.5}]})", "invalid type: floating point `1.5`, expected u16"},
             Case{R"({"history":[["t",1,2]]})", "trailing characters"},
             Case{R"({"history":null})", "invalid type: null, expected a sequence"},
             Case{R"({"history":{}})", "invalid type: map, expected a sequence"},
             Case{R"({"extra":null})", "invalid type: null, expected a map"},
             Case{R"({"extra":{"u":{"alive":null}}})", "invalid type: null, expected a boolean"},
         }) {
        auto p = read_proxy(c.text);
        ASSERT_FALSE(p) << c.text;
        // rfind from position 0 can match only at the start, so this is a prefix test: what
        // follows the expected message does not matter.
        EXPECT_EQ(p.error().render().rfind(c.error, 0), 0u) << c.text << " gave " << p.error().render();
    }
}

TEST(ProxyReader, NestingBeyondTheLimitFailsTheReply) {
    // Puts the given number of nested arrays under the unknown key "x" of proxy "a". The text is
    // balanced at any depth, so only the limit can make it fail.
    auto nest = [](int levels) {
        return R"({"proxies":{"a":{"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}}}";
    };
    // Three objects enclose the unnamed key's value.
    EXPECT_TRUE(deserialize_proxies_reply(nest(124), kUrl));
    // 124 arrays and the three objects make 127 levels, which pass; one more makes 128 and is
    // refused. The limit thus also holds for values that are merely kept.
    EXPECT_FALSE(deserialize_proxies_reply(nest(125), kUrl));
}

TEST(ProxyWriter, WritesMembersInOrderAndLeavesOutAbsentOnes) {
    // A default Proxy shows which members are written regardless of their value; none of the
    // optional ones appear.
    std::string out;
    serialize_proxy_json(out, Proxy{});
    EXPECT_EQ(out,
              R"({"alive":false,"history":[],"extra":{},"name":"","udp":false,"uot":false,"type":"Direct",)"
              R"("xudp":false,"tfo":false,"mptcp":false,"smux":false,"interface":"","dialerProxy":"",)"
              R"("routingMark":0,"providerName":""})");

    Proxy full;
    // Present but empty or false: "all", "fixed" and "hidden" must be written, because the writer
    // asks for presence, not for content.
    full.all = std::vector<std::string>{};
    full.expected_status = "*";
    full.fixed = "";
    full.hidden = false;
    full.icon = "i";
    full.now = "n";
    full.test_url = "u";
    full.id = "id";
    // The quote, the backslash and the line break have to be escaped, while the non-ASCII
    // character passes through as it is.
    full.name = "名\"\\\n";
    full.routing_mark = -1;
    full.history = {{"2025-03-14T09:26:53.5+08:00", 0}, {"t", 65535}};
    full.type = ProxyType::from_text("Custom Kind");
    // The writer appends, so the first result has to go before the second is compared.
    out.clear();
    serialize_proxy_json(out, full);
    EXPECT_EQ(
        out, R"({"all":[],"expectedStatus":"*","fixed":"","hidden":false,"icon":"i","now":"n","testUrl":"u",)"
             R"("id":"id","alive":false,"history":[{"time":"2025-03-14T09:26:53.5+08:00","delay":0},)"
             R"({"time":"t","delay":65535}],"extra":{},"name":"名\"\\\n","udp":false,"uot":false,)"
             R"("type":"Custom Kind","xudp":false,"tfo":false,"mptcp":false,"smux":false,"interface":"",)"
             R"("dialerProxy":"","routingMark":-1,"providerName":""})");
}

TEST(ProxyWriter, NeverWritesAKeyTwice) {
    // A kept key with the name of a written member would make the web view
    // see that value instead of the field's: the field wins.
    auto p = read_proxy(R"({"dialer-proxy":"b","dialerProxy":"a","routingMark":5,"other":1})");
    ASSERT_TRUE(p);
    std::string out;
    serialize_proxy_json(out, *p);
    // The last place of the key must be where the pair with "b" starts, so no later "dialerProxy"
    // can override the field's value.
    EXPECT_EQ(out.find("\"dialerProxy\":\"b\""), out.rfind("\"dialerProxy\""));
    // The first and the last place of the key are the same, so it occurs once.
    EXPECT_EQ(out.find("\"routingMark\""), out.rfind("\"routingMark\""));
    EXPECT_NE(out.find("\"other\":1"), std::string::npos);
    auto parsed = nlohmann::json::parse(out);
    EXPECT_EQ(parsed["dialerProxy"], "b");
    // The field was never set, since "routing-mark" is missing; its default 0 wins over the kept
    // 5.
    EXPECT_EQ(parsed["routingMark"], 0);
}

// After "{" the history gets no comma; the text then ends in "]", so the list puts one before
// "proxies". An empty list still gives the member with [].
TEST(ProxyWriter, HistoryAndProxyListFieldsJoinAnOpenObject) {
    std::string out = "{";
    serialize_delay_history_field(out, std::vector<DelayHistory>{{"t", 1}});
    std::vector<Proxy> none;
    serialize_proxy_list_field(out, none);
    out += '}';
    EXPECT_EQ(out, R"({"history":[{"time":"t","delay":1}],"proxies":[]})");
}

// The envelope may be an object or an array with its one member by position: [[{}]] holds one
// group, and [] none.
TEST(ReplyBodies, ReadBothFormsAndRefuseTheRest) {
    struct Case {
        std::string_view body;
        bool ok;
        std::size_t count = 0;
    };
    // White space after the body is fine, a second value is not. Unknown members are skipped, but
    // "proxies" given twice is refused.
    for (const Case& c :
         {Case{"{}", true}, Case{"[]", true}, Case{"[[]]", true}, Case{"{\"proxies\":[]}", true},
          Case{"{\"proxies\":[{}],\"x\":[1]}\n", true, 1}, Case{"[[{}]]", true, 1},
          Case{"{\"proxies\":null}", false}, Case{"{\"proxies\":[1]}", false}, Case{"[[],[]]", false},
          Case{"{} {}", false}, Case{"", false}, Case{"\"x\"", false},
          Case{"{\"proxies\":[],\"proxies\":[]}", false}}) {
        auto groups = deserialize_groups_reply(c.body, kUrl);
        ASSERT_EQ(groups.has_value(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(groups->proxies.size(), c.count) << c.body;
        } else {
            // The message names the URL and is the same for each refused body; the details are in
            // the cause, which must therefore be set.
            EXPECT_EQ(groups.error().message(),
                      "error decoding response body for url (http://localhost/proxies)");
            ASSERT_NE(groups.error().cause(), nullptr);
        }
    }
    // A name may occur twice within "proxies" and counts once, while the member "proxies" itself
    // may not be repeated. A proxy given as an array is refused, as only the object form is read.
    for (const Case& c : {Case{"{}", true}, Case{"[]", true}, Case{"[{}]", true},
                          Case{"{\"proxies\":{\"a\":{},\"a\":{\"name\":\"2\"}}}", true, 1},
                          Case{"{\"proxies\":{},\"proxies\":{}}", false}, Case{"[{},{}]", false},
                          Case{"{\"proxies\":{}}x", false}, Case{"{\"proxies\":{\"a\":[]}}", false}}) {
        auto proxies = deserialize_proxies_reply(c.body, kUrl);
        ASSERT_EQ(proxies.has_value(), c.ok) << c.body;
        if (c.ok) EXPECT_EQ(proxies->proxies.size(), c.count) << c.body;
    }
    auto twice = deserialize_proxies_reply(R"({"proxies":{"a":{},"a":{"name":"2"}}})", kUrl);
    ASSERT_TRUE(twice);
    // The count above cannot tell which of the two entries stayed; the name shows it is the last.
    EXPECT_EQ(twice->proxies.at("a").name, "2");
    // A single proxy is the whole body: space around it is accepted, an array in its place is not.
    EXPECT_TRUE(deserialize_proxy_reply(" {\"name\":\"x\"}\n", kUrl));
    EXPECT_FALSE(deserialize_proxy_reply("[]", kUrl));
}

}  // namespace
}  // namespace norvane::controller
