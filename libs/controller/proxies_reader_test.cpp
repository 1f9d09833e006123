// The fast reader of the proxy list must agree with the general reader on
// every body it accepts, and leave every other body to it.

#include "libs/controller/proxies_reader.hpp"

#include <gtest/gtest.h>

#include "libs/controller/model/test_fixtures.hpp"

namespace norvane::controller {
namespace {

constexpr std::string_view kUrl = "http://localhost/proxies";

struct Case {
    std::string name;
    std::string body;
    bool fast;  // the fast reader takes it
};

std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ProxiesReader, AgreesWithTheGeneralReader) {
    const std::string node =
        R"({"alive":true,"dialer-proxy":"","extra":{},"history":[{"time":"t1","delay":120}],"id":"i","interface":"",)"
        R"("mptcp":false,"name":"N","routing-mark":0,"smux":false,"tfo":false,"type":"Shadowsocks","udp":true,)"
        R"("uot":false,"xudp":false})";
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
        // A "-0" outside numbers matters only once some integer read as 0.
        {"negative zero in a name", R"({"proxies":{"a-0, b":{"name":"a-0, b"}}})", true},
        {"negative zero in a name and a zero mark",
         R"({"proxies":{"a-0, b":{"name":"a-0, b","routing-mark":0}}})", false},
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
    };
    for (const auto& c : cases) {
        auto fast = read_proxies_fast(c.body);
        auto general = deserialize_proxies_reply(c.body, kUrl);
        EXPECT_EQ(fast.has_value(), c.fast) << c.name;
        if (fast) {
            ASSERT_TRUE(general) << c.name << ": " << general.error().render();
            EXPECT_EQ(*fast, *general) << c.name;
        }
        // Read from a view, and in place from a string with room past its end.
        std::string padded = c.body;
        padded.reserve(c.body.size() + 64);
        for (auto combined :
             {read_proxies_reply(std::string_view(c.body), kUrl), read_proxies_reply(padded, kUrl)}) {
            ASSERT_EQ(combined.has_value(), general.has_value()) << c.name;
            if (combined) {
                EXPECT_EQ(*combined, *general) << c.name;
            } else {
                EXPECT_EQ(combined.error().render(), general.error().render()) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace norvane::controller
