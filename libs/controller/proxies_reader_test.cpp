// The fast readers of the proxy list and the provider list must agree with
// the general readers on every body they accept, and leave every other body
// to them.

#include "libs/controller/proxies_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <iterator>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/controller/model/test_fixtures.hpp"

namespace norvane::controller {
namespace {

// The same address goes to the general and the combined readers, for provider bodies too, so when
// two rendered failures differ, the address is not the cause.
constexpr std::string_view kUrl = "http://localhost/proxies";

// One body for the agreement checks. Where the last field is false, the case asks just that the
// fast reader yield nothing. Whether the body is then a value or a failure is not written in the
// table but taken from the general reader at run time.
struct Case {
    std::string name;
    std::string body;
    bool fast;  // the fast reader takes it
};

// The general reader's result is the reference for the other three. A failed ASSERT returns from
// this function alone, so the caller's loop goes on with its next case; the name streamed into
// each check tells which body failed.
void expect_agreement(const Case& c) {
    auto fast = read_proxies_fast(c.body);
    auto general = deserialize_proxies_reply(c.body, kUrl);
    EXPECT_EQ(fast.has_value(), c.fast) << c.name;
    if (fast) {
        // This has to be an ASSERT because the next line dereferences the general result. The
        // message may call error(), since it is evaluated just when the check fails, and then
        // there is an error to render.
        ASSERT_TRUE(general) << c.name << ": " << general.error().render();
        EXPECT_EQ(*fast, *general) << c.name;
    }
    // Read from a view, and in place from a string with room past its end.
    std::string padded = c.body;
    // A copied string promises no spare capacity, so the room is asked for explicitly: the two
    // bytes of "{}" get a capacity of at least 66. Without it the string overload might not take
    // its in-place path and that path would go untested.
    padded.reserve(c.body.size() + 64);
    // The explicit string_view picks the view overload; passing c.body itself would pick the
    // string one and leave the other unread. Both results are computed before the first pass of
    // the loop.
    for (auto combined :
         {read_proxies_reply(std::string_view(c.body), kUrl), read_proxies_reply(padded, kUrl)}) {
        // Once this holds, both results have a value or both have a failure, so each branch below
        // may read the general result without a check of its own.
        ASSERT_EQ(combined.has_value(), general.has_value()) << c.name;
        if (combined) {
            EXPECT_EQ(*combined, *general) << c.name;
        } else {
            EXPECT_EQ(combined.error().render(), general.error().render()) << c.name;
        }
    }
}

// Builds balanced empty arrays: nested(2) is "[[]]". The result is well-formed JSON for a depth of
// 1 or more, while 0 gives an empty text, which is no value. The depth must not be negative,
// because it is converted to an unsigned count.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ProxiesReader, AgreesWithTheGeneralReader) {
    // One complete proxy, joined from adjacent literals. It is used below under the keys "a" and
    // "b" while its own name stays "N", so those cases also show that a key need not equal the
    // proxy's name.
    const std::string node =
        R"({"alive":true,"dialer-proxy":"","extra":{},"history":[{"time":"t1","delay":120}],"id":"i","interface":"",)"
        R"("mptcp":false,"name":"N","routing-mark":0,"smux":false,"tfo":false,"type":"Shadowsocks","udp":true,)"
        R"("uot":false,"xudp":false})";
    // Raw literals hand JSON escapes to the reader unchanged, while in ordinary literals C++
    // resolves them first: the "a\tb" of the control character case holds a real tab byte. Limits
    // are tested from both sides: a mark of -2147483648 is taken and 2147483648 is left. Repeats
    // differ by level: the same key twice in the map of proxies is taken, the same member twice
    // within one proxy is not.
    const Case cases[] = {
        {"fixture", testing::read_controller_fixture("proxies.json"), true},
        {"empty", "{}", true},
        {"empty map", R"( {"proxies":{}} )", true},
        {"core reply", R"({"proxies":{"a":)" + node + R"(,"b":)" + node + "}}", true},
        {"escapes",
         R"({"proxies":{"\u00e9\ud83c\udded\"\/":{"name":"\u00e9\ud83c\udded\"\/","type":"New\tKind"}}})",
         true},
        {"optionals null",
         R"({"proxies":{"g":{"name":"g","all":null,"fixed":null,"now":null,"hidden":null}}})", true},
        {"group members",
         R"({"proxies":{"g":{"name":"g","type":"URLTest","all":["a","b"],"now":"a","fixed":"","hidden":true,)"
         R"("icon":"","testUrl":"http://t","expectedStatus":"*"}}})",
         true},
        {"extra and marks",
         R"({"proxies":{"n":{"name":"n","routing-mark":-2147483648,"provider-name":"p",)"
         R"("extra":{"http://a":{"alive":false,"history":[{"delay":0,"time":"x"}]},"http://a":{"alive":true}}}}})",
         true},
        {"names out of order and twice",
         R"({"proxies":{"b":{"name":"b"},"a":{"name":"a"},"b":{"name":"b2"}}})", true},
        // The general reader keeps these, or refuses them, with its own texts and limits.
        {"unknown member", R"({"proxies":{"n":{"name":"n","premium":true}}})", false},
        {"other top-level members", R"({"x":[1],"proxies":{"a":)" + node + "}}", false},
        {"deep top-level member", R"({"x":)" + nested(130) + R"(,"proxies":{}})", false},
        {"history sample with unknown member",
         R"({"proxies":{"n":{"history":[{"time":"t","delay":1,"x":[]}]}}})", false},
        {"deep member of a sample", R"({"proxies":{"n":{"history":[{"x":)" + nested(130) + "}]}}}", false},
        {"deep other member", R"({"proxies":{"n":{"x":)" + nested(200) + "}}}", false},
        {"array form", R"([{"a":{"name":"a"}}])", false},
        {"named member twice", R"({"proxies":{"n":{"name":"n","name":"m"}}})", false},
        {"proxies twice", R"({"proxies":{},"proxies":{}})", false},
        {"delay too large", R"({"proxies":{"n":{"history":[{"time":"t","delay":70000}]}}})", false},
        {"delay negative zero", R"({"proxies":{"n":{"history":[{"time":"t","delay":-0}]}}})", false},
        {"mark negative zero", R"({"proxies":{"n":{"routing-mark":-0}}})", false},
        // A "-0" outside numbers is no number.
        {"negative zero in a name", R"({"proxies":{"a-0, b":{"name":"a-0, b"}}})", true},
        {"negative zero in a name and a zero mark",
         R"({"proxies":{"a-0, b":{"name":"a-0, b","routing-mark":0}}})", true},
        {"delay with fraction", R"({"proxies":{"n":{"history":[{"time":"t","delay":1.0}]}}})", false},
        {"mark too large", R"({"proxies":{"n":{"routing-mark":2147483648}}})", false},
        {"alive null", R"({"proxies":{"n":{"alive":null}}})", false},
        {"history sample as array", R"({"proxies":{"n":{"history":[["t",5]]}}})", false},
        {"lone surrogate", R"({"proxies":{"n":{"name":"\ud800"}}})", false},
        {"lone low surrogate", R"({"proxies":{"n":{"name":"\udc00x"}}})", false},
        {"trailing text", R"({"proxies":{}} x)", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"bad text", "{\"proxies\":{\"n\":{\"name\":\"\xFF\"}}}", false},
        {"empty body", "", false},
        // Malformed bodies: read on demand, the fast reader must still see
        // every fault and leave the failure text to the general reader.
        {"unclosed top object", R"({"proxies":{"n":{"name":"n"}})", false},
        {"unclosed proxy", R"({"proxies":{"n":{"name":"n"}}x)", false},
        {"closed twice", R"({"proxies":{"n":{"name":"n"}}}})", false},
        {"second document", R"({"proxies":{}} {"proxies":{}})", false},
        {"missing comma", R"({"proxies":{"n":{"name":"n" "udp":true}}})", false},
        {"missing colon", R"({"proxies":{"n":{"name" "n"}}})", false},
        {"trailing comma in a proxy", R"({"proxies":{"n":{"name":"n",}}})", false},
        {"trailing comma in a list", R"({"proxies":{"g":{"all":["a",]}}})", false},
        {"unquoted key", R"({"proxies":{"n":{name:"n"}}})", false},
        {"bad literal", R"({"proxies":{"n":{"udp":tru}}})", false},
        {"literal run on", R"({"proxies":{"n":{"udp":truex}}})", false},
        {"null run on", R"({"proxies":{"n":{"hidden":nul}}})", false},
        {"leading zero", R"({"proxies":{"n":{"routing-mark":01}}})", false},
        {"plus sign", R"({"proxies":{"n":{"routing-mark":+1}}})", false},
        {"number run on", R"({"proxies":{"n":{"routing-mark":1x}}})", false},
        {"exponent", R"({"proxies":{"n":{"routing-mark":1e2}}})", false},
        {"bad escape", R"({"proxies":{"n":{"name":"a\x"}}})", false},
        {"bad escape in a key", R"({"proxies":{"a\x":{"name":"n"}}})", false},
        {"escaped key", R"({"proxies":{"n":{"na\u006de":"n"}}})", true},
        {"escaped quote in a text", R"({"proxies":{"n":{"name":"a\"b","id":"\\"}}})", true},
        {"escapes in members", R"({"proxies":{"g":{"all":["\u0041","b\n"],"now":"\u0041"}}})", true},
        {"raw control character", "{\"proxies\":{\"n\":{\"name\":\"a\tb\"}}}", false},
        {"raw line break in a key", "{\"proxies\":{\"a\nb\":{\"name\":\"n\"}}}", false},
        {"text where an object belongs", R"({"proxies":{"n":"x"}})", false},
        {"number where a text belongs", R"({"proxies":{"n":{"name":5}}})", false},
        {"object where a text belongs", R"({"proxies":{"n":{"name":{}}}})", false},
        {"text where a list belongs", R"({"proxies":{"g":{"all":"a"}}})", false},
        {"number in a member list", R"({"proxies":{"g":{"all":["a",1]}}})", false},
        {"colons and quotes in keys", R"({"proxies":{"a:b":{"name":"a:b"},"c\":":{"name":"\":"}}})", true},
        {"white space around texts",
         "{ \"proxies\" : { \"n\" : { \"name\" : \"n\" , \"all\" : [ \"a\" , \"b\" ] } } }", true},
        // A colon after a text, which must not be stepped over as if a key.
        {"colon after a text", R"({"proxies":{"n":{"name":"a":}}}})", false},
        {"colon after a member", R"({"proxies":{"g":{"all":["a":]}}}})", false},
        {"colon after a type", R"({"proxies":{"n":{"type":"Direct":"x"}}}})", false},
    };
    for (const auto& c : cases) expect_agreement(c);
}

// A list of thousands of nodes: a fault far into the body still leaves it to
// the general reader.
TEST(ProxiesReader, ReadsLargeListsAsTheGeneralReaderDoes) {
    constexpr int kNodes = 4000;
    // The prefixes hold quotes, backslashes, brackets and multi-byte characters, so a reader that
    // loses track of where a text ends meets false structure. The number appended by name_of keeps
    // names distinct although the prefixes recur: indexes 0 and 7 give "plain 0" and "plain 7".
    const std::string tricky[] = {"plain ", "a}},\"b{\"c ", "q\"\\", "{{[", "é😀 ", "back\\\\", "tab\t}"};
    auto name_of = [&](int i) { return tricky[i % std::size(tricky)] + std::to_string(i); };
    // `space` goes between all tokens; `node` may change one node's text.
    auto list = [&](std::string_view space, const std::function<std::string(int, std::string)>& node = {}) {
        std::string body = "{" + std::string(space) + R"("proxies")" + std::string(space) + ":{";
        for (int i = 0; i < kNodes; ++i) {
            // Dumping the name as a JSON string adds the quotes and escapes that the raw text
            // needs; the tab in "tab\t}" would otherwise make the whole body malformed. The same
            // escaped form serves as the key and as the name member.
            std::string name = nlohmann::json(name_of(i)).dump();
            std::string text =
                std::string(space) + name + ":" + std::string(space) +
                R"({"alive":true,"extra":{"http://a":{"alive":true,"history":[{"time":"t","delay":1}]},)"
                R"("http://b":{"alive":false,"history":[]}},"history":[{"time":"2025-03-14T09:26:53+08:00",)"
                R"("delay":12}],"id":"x-0a","name":)" +
                name + R"(,"routing-mark":0,"type":"Vmess","udp":true})";
            // An empty std::function throws when called, so the default argument has to be tested
            // for first.
            if (node) text = node(i, std::move(text));
            body += (i ? "," : "") + text;
        }
        return body + std::string(space) + "}" + std::string(space) + "}" + std::string(space);
    };
    // Changes the first occurrence and returns the text untouched when there is none. If the
    // node's text above is edited so that a pattern no longer matches, the late-node cases
    // expected to be left would be taken and fail, but the repeated-name case would still pass
    // without testing a repeat.
    auto replace = [](std::string text, std::string_view from, std::string_view to) {
        auto at = text.find(from);
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    std::string group_members;
    for (int i = 0; i < kNodes; ++i) group_members += (i ? "," : "") + nlohmann::json(name_of(i)).dump();

    // The edits sit at the far end, at node 3990 or 3999, so the reader has gone through nearly
    // the whole list before it meets them. In the repeated-name case the key of node 3999 becomes
    // that of node 3, "{{[3"; the pattern includes the colon, so the name member keeps its own
    // text. The group is put in front of node 0 and brings its own comma, which makes 4001
    // entries.
    const Case cases[] = {
        {"core reply", list(""), true},
        {"white space between tokens", list("\n  "), true},
        {"group of every node",
         list("",
              [&](int i, std::string text) {
                  return i == 0 ? R"("AAA group":{"all":[)" + group_members +
                                      R"(],"name":"AAA group","type":"Selector"},)" + text
                                : text;
              }),
         true},
        {"name repeated far apart",
         list("",
              [&](int i, std::string text) {
                  return i == kNodes - 1 ? replace(text, nlohmann::json(name_of(i)).dump() + ":",
                                                   nlohmann::json(name_of(3)).dump() + ":")
                                         : text;
              }),
         true},
        {"-0 in a late node",
         list("",
              [&](int i, std::string text) {
                  return i == kNodes - 10 ? replace(text, R"("routing-mark":0)", R"("routing-mark":-0)")
                                          : text;
              }),
         false},
        {"unknown member in a late node",
         list("",
              [&](int i, std::string text) {
                  return i == kNodes - 10 ? replace(text, R"("udp":true)", R"("udp":true,"premium":1)")
                                          : text;
              }),
         false},
    };
    for (const auto& c : cases) expect_agreement(c);
}

// Holds the provider readers to the same rules as expect_agreement holds the proxy ones. The flag
// in the case here speaks of read_proxy_providers_fast, so a table for one function cannot be
// passed to the other.
void expect_provider_agreement(const Case& c) {
    auto fast = read_proxy_providers_fast(c.body);
    auto general = deserialize_proxy_providers_reply(c.body, kUrl);
    EXPECT_EQ(fast.has_value(), c.fast) << c.name;
    if (fast) {
        ASSERT_TRUE(general) << c.name << ": " << general.error().render();
        EXPECT_EQ(*fast, *general) << c.name;
    }
    std::string padded = c.body;
    padded.reserve(c.body.size() + 64);
    for (auto combined : {read_proxy_providers_reply(std::string_view(c.body), kUrl),
                          read_proxy_providers_reply(padded, kUrl)}) {
        ASSERT_EQ(combined.has_value(), general.has_value()) << c.name;
        if (combined) {
            EXPECT_EQ(*combined, *general) << c.name;
        } else {
            EXPECT_EQ(combined.error().render(), general.error().render()) << c.name;
        }
    }
}

TEST(ProxiesReader, ReadsProvidersAsTheGeneralReaderDoes) {
    const std::string node =
        R"({"alive":true,"extra":{},"history":[{"time":"t1","delay":120}],"id":"i","name":"N",)"
        R"("type":"Shadowsocks","udp":true})";
    // Wraps two copies of the node in one provider and splices the given members in after its
    // list, so they must start with a comma or be empty. The provider already has name, type,
    // vehicleType and proxies; passing ,"name":"q" is therefore how the repeated-member case is
    // made.
    auto provider = [&](std::string_view members) {
        return R"({"providers":{"p":{"name":"p","type":"Proxy","vehicleType":"HTTP","proxies":[)" + node +
               "," + node + "]" + std::string(members) + "}}}";
    };
    const Case cases[] = {
        {"fixture", testing::read_controller_fixture("providers_proxies.json"), true},
        {"empty", "{}", true},
        {"empty map", R"({"providers":{}})", true},
        {"core reply",
         provider(R"(,"testUrl":"http://t","expectedStatus":"204","updatedAt":"2025-03-14T09:26:53Z",)"
                  R"("subscriptionInfo":{"Upload":1,"Download":-2,"Total":9223372036854775807,"Expire":0})"),
         true},
        {"nulls", provider(R"(,"updatedAt":null,"subscriptionInfo":null)"), true},
        {"some usage", provider(R"(,"subscriptionInfo":{"Total":5})"), true},
        {"other kinds",
         R"({"providers":{"d":{"name":"d","type":"Rule","vehicleType":"Compatible","proxies":[]}}})", true},
        {"name twice", R"({"providers":{"a":{"name":"1"},"a":{"name":"2"}}})", true},
        {"escaped texts and keys", R"({"providers":{"\u00e9":{"n\u0061me":"\u00e9\"","testUrl":"a\/b"}}})",
         true},
        // The general reader keeps these, or refuses them, with its own texts.
        {"escaped key repeating a member", R"({"providers":{"a":{"name":"x","n\u0061me":"y"}}})", false},
        {"usage as a list", provider(R"(,"subscriptionInfo":[1,2,3,4])"), false},
        {"usage with fraction", provider(R"(,"subscriptionInfo":{"Upload":1.5})"), false},
        {"usage negative zero", provider(R"(,"subscriptionInfo":{"Upload":-0})"), false},
        {"usage too large", provider(R"(,"subscriptionInfo":{"Upload":9223372036854775808})"), false},
        {"usage member twice", provider(R"(,"subscriptionInfo":{"Upload":1,"Upload":2})"), false},
        {"unknown usage member", provider(R"(,"subscriptionInfo":{"Other":1})"), false},
        {"unknown provider member", provider(R"(,"premium":true)"), false},
        {"member twice", provider(R"(,"name":"q")"), false},
        {"test url null", provider(R"(,"testUrl":null)"), false},
        {"proxies null", R"({"providers":{"p":{"proxies":null}}})", false},
        {"proxy with unknown member", R"({"providers":{"p":{"proxies":[{"name":"n","premium":1}]}}})", false},
        {"proxy not an object", R"({"providers":{"p":{"proxies":["n"]}}})", false},
        {"provider not an object", R"({"providers":{"p":[]}})", false},
        {"other top-level member", R"({"x":1,"providers":{}})", false},
        {"providers twice", R"({"providers":{},"providers":{}})", false},
        {"trailing text", R"({"providers":{}} x)", false},
        {"unclosed", R"({"providers":{"p":{"name":"p"})", false},
        {"trailing comma", R"({"providers":{"p":{"name":"p",}}})", false},
        {"bad escape", R"({"providers":{"p":{"name":"\x"}}})", false},
        {"raw control character", "{\"providers\":{\"p\":{\"name\":\"a\tb\"}}}", false},
        {"array form", R"([{"providers":{}}])", false},
        {"empty body", "", false},
        {"colon after a text", R"({"providers":{"p":{"name":"a":}}}})", false},
        {"colon after a kind", R"({"providers":{"p":{"vehicleType":"HTTP":}}}})", false},
    };
    for (const auto& c : cases) expect_provider_agreement(c);
}

// The readers of one reply kind: the fast one, the general one, and the
// combined one over a view and over a held string.
template <class T>
struct Readers {
    // The fast reader has no address parameter because it gives no failure text: it yields a value
    // or nothing.
    std::optional<T> (*fast)(std::string_view);
    Result<T> (*general)(std::string_view, std::string_view);
    Result<T> (*view)(std::string_view, std::string_view);
    Result<T> (*held)(const std::string&, std::string_view);
};

// The same overloaded name stands in the last two places; the pointer type of each field selects
// the view or the string version. Swapping those two fields in the struct would swap the overloads
// without a compile error here.
constexpr Readers<Proxies> kProxiesReaders{read_proxies_fast, deserialize_proxies_reply, read_proxies_reply,
                                           read_proxies_reply};
constexpr Readers<ProxyProviders> kProvidersReaders{read_proxy_providers_fast,
                                                    deserialize_proxy_providers_reply,
                                                    read_proxy_providers_reply, read_proxy_providers_reply};

// Empty when every reader gives the general reader's value or failure text
// for `body`; else what differs.
template <class T>
std::string disagreement(const Readers<T>& r, const std::string& body) {
    // The differences come back as text instead of failed assertions, so the caller can count them
    // and stop early. A fast reader that yields nothing is not reported here, whatever the body;
    // which bodies it has to take is pinned by the fixed tables and by the check of the seeds.
    auto fast = r.fast(body);
    auto general = r.general(body, kUrl);
    if (fast && !general)
        return "the fast reader takes a body the general one refuses: " + general.error().render();
    // The general result can be dereferenced here because the check before has already returned
    // for a fast value without a general one.
    if (fast && *fast != *general) return "the fast reader reads another value";
    std::string padded = body;
    padded.reserve(body.size() + 64);
    for (auto combined : {r.view(body, kUrl), r.held(padded, kUrl)}) {
        if (combined.has_value() != general.has_value()) return "the combined reader decides otherwise";
        if (combined && *combined != *general) return "the combined reader reads another value";
        if (!combined && combined.error().render() != general.error().render())
            return "the combined reader fails with " + combined.error().render() +
                   " where the general one fails with " + general.error().render();
    }
    return {};
}

// Small replies cut from the core's own: a plain node, a node with delay
// history under a test URL, a group (its member list shortened).
std::string proxies_seed() {
    // Lookups use at(), which throws when the fixture lacks a name, so a changed fixture stops the
    // test instead of slipping a null node into the seed.
    auto all = nlohmann::json::parse(testing::read_controller_fixture("proxies.json")).at("proxies");
    nlohmann::json picked = nlohmann::json::object();
    for (const char* name : {"DIRECT", "HK-BGP-01", "♻️ 自动选择"}) picked[name] = all.at(name);
    auto& members = picked["♻️ 自动选择"]["all"];
    // The group must have at least three members in the fixture, since an iterator past the end is
    // undefined behaviour.
    members.erase(members.begin() + 3, members.end());
    return nlohmann::json{{"proxies", picked}}.dump();
}

// A provider with its usage and two nodes, and one without usage.
std::string providers_seed() {
    auto all =
        nlohmann::json::parse(testing::read_controller_fixture("providers_proxies.json")).at("providers");
    nlohmann::json picked = nlohmann::json::object();
    for (auto [name, kept] : {std::pair{"backup-sub", 2}, std::pair{"default", 1}}) {
        // The assignment yields a reference to the copy inside picked, so the erase below shortens
        // what is dumped. Each provider needs at least as many proxies as its kept count, 2 and 1
        // here.
        auto& provider = picked[name] = all.at(name);
        auto& proxies = provider["proxies"];
        proxies.erase(proxies.begin() + kept, proxies.end());
    }
    return nlohmann::json{{"providers", picked}}.dump();
}

// One to three random edits of `body`: a flipped bit, an inserted run of
// structural characters and digits (anywhere, or right after a text where
// its comma or brace belongs), a deleted run, a truncation, a duplicated
// slice.
std::string mutate(std::string body, std::mt19937_64& rng) {
    constexpr std::string_view kInserted = ":,{}[]\"0123456789";
    // Gives a number from 0 to n - 1; n must not be 0, which the loop below ensures by stopping at
    // an empty body. The plain remainder keeps the edits repeatable: the standard fixes the
    // engine's sequence, but not the results of its distributions.
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto inserted_run = [&] {
        std::string run(1 + below(2), ' ');
        for (char& c : run) c = kInserted[below(kInserted.size())];
        return run;
    };
    for (std::size_t edits = 1 + below(3); edits > 0 && !body.empty(); --edits) {
        std::size_t at = below(body.size());
        switch (below(6)) {
            case 0:
                // One bit can swap structure or break the encoding: bit 5 turns "}" into "]", and
                // bit 7 turns a quote into a byte that is no UTF-8 character by itself.
                body[at] = static_cast<char>(body[at] ^ (1 << below(8)));
                break;
            case 1:
                body.insert(at, inserted_run());
                break;
            case 2: {
                // After the closing quote of a text value, mostly a colon
                // first: the shape a skipping reader takes for a key.
                auto quote = body.find_first_of('"', at);
                // In a compact body a key's closing quote is followed by a colon, so a quote
                // before a comma, brace or bracket mostly ends a text value. In
                // {"name":"n","udp":true}, a search from the start passes three quotes and stops
                // at the one after n; a run of ":5" then gives "name":"n":5.
                while (quote != std::string::npos && quote + 1 < body.size() &&
                       std::string_view(",}]").find(body[quote + 1]) == std::string_view::npos) {
                    quote = body.find_first_of('"', quote + 1);
                }
                // No such quote from the chosen place onward: the break leaves the switch, so this
                // edit is spent without a change and the loop goes on.
                if (quote == std::string::npos || quote + 1 >= body.size()) break;
                std::string run = inserted_run();
                if (below(2)) run[0] = ':';
                body.insert(quote + 1, run);
                break;
            }
            case 3:
                // The count may reach past the end, where erase stops by itself; the position is
                // below the size, so it does not throw.
                body.erase(at, 1 + below(8));
                break;
            case 4:
                // A cut at 0 empties the body. That ends the edits, and the empty body is still
                // given to the readers.
                body.resize(at);
                break;
            case 5: {
                // The slice is copied before the insertion moves the text. The target may equal
                // the size, which appends the slice.
                std::string slice = body.substr(at, 1 + below(16));
                body.insert(below(body.size() + 1), slice);
                break;
            }
        }
    }
    return body;
}

TEST(ProxiesReader, AgreesWithTheGeneralReaderOnMutatedReplies) {
    // Hides the record type behind functions on strings, so that one loop can run the proxy and
    // the provider readers although their templates differ.
    struct Kind {
        std::string name;
        std::string seed;
        std::function<bool(const std::string&)> fast_takes;
        std::function<std::string(const std::string&)> disagreement;
    };
    const Kind kinds[] = {
        {"proxies", proxies_seed(), [](const std::string& b) { return read_proxies_fast(b).has_value(); },
         [](const std::string& b) { return disagreement(kProxiesReaders, b); }},
        {"providers", providers_seed(),
         [](const std::string& b) { return read_proxy_providers_fast(b).has_value(); },
         [](const std::string& b) { return disagreement(kProvidersReaders, b); }},
    };
    constexpr int kMutations = 3000;
    for (const auto& kind : kinds) {
        // The seed itself has to be in the form the fast reader takes. Otherwise it would decline
        // nearly every mutation too, and the comparison of its values would pass without having
        // compared much.
        ASSERT_TRUE(kind.fast_takes(kind.seed)) << kind.name;
        // Each kind starts from the same fixed seed, so its bodies do not depend on the kind
        // before it. The state carries over between mutations: to get body number i again, the
        // ones before it must be generated first.
        std::mt19937_64 rng(20250314);
        int failures = 0;
        // A few bodies are enough to see a fault; the rest would drown them.
        for (int i = 0; i < kMutations && failures < 5; ++i) {
            std::string body = mutate(kind.seed, rng);
            if (auto d = kind.disagreement(body); !d.empty()) {
                // The full body is printed so that it can be added to the fixed cases without
                // running the mutations again.
                ADD_FAILURE() << kind.name << " mutation " << i << ": " << d << "\n" << body;
                ++failures;
            }
        }
    }
}

// The tray's refresh and the proxy view can read a reply each at the same
// moment, and the provider list may be read meanwhile too.
TEST(ProxiesReader, ReadsRepliesOnSeveralThreadsAtOnce) {
    const std::string proxies = testing::read_controller_fixture("proxies.json");
    const std::string providers = testing::read_controller_fixture("providers_proxies.json");
    // The reference values are made on this thread before the others start, and after that they
    // are just read, so sharing them needs no lock.
    auto expected_proxies = deserialize_proxies_reply(proxies, kUrl);
    auto expected_providers = deserialize_proxy_providers_reply(providers, kUrl);
    ASSERT_TRUE(expected_proxies && expected_providers);
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    // The count must equal the number of threads started below; with fewer arrivals every thread
    // would wait forever.
    std::latch start(kThreads);
    std::atomic<int> wrong{0};
    {
        // A jthread joins when destroyed, so the end of this block waits for all the threads. The
        // latch, the counter and the expected values are captured by reference and are declared
        // outside it, so they outlive the threads.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // Each thread reads from strings of its own with room past the end, so the
                // in-place path runs without two threads sharing a buffer.
                std::string held_proxies = proxies;
                held_proxies.reserve(proxies.size() + 64);
                std::string held_providers = providers;
                held_providers.reserve(providers.size() + 64);
                // Placed after the copies are made, so that the reads begin together and overlap
                // instead of being spread out by the time each copy takes.
                start.arrive_and_wait();
                for (int i = 0; i < kRounds; ++i) {
                    auto p = read_proxies_reply(held_proxies, kUrl);
                    // The test for a missing value comes first, so a failed read is counted and
                    // not dereferenced. With 4 threads, 10 rounds and two replies, the counter can
                    // reach 80.
                    if (!p || *p != *expected_proxies) ++wrong;
                    auto q = read_proxy_providers_reply(held_providers, kUrl);
                    if (!q || *q != *expected_providers) ++wrong;
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace norvane::controller
