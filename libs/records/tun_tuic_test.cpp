/*
 * Runs TunConfig and TuicServer through their JSON readers and writers. Two helpers parse a whole
 * text into a record or an error, and tables of cases cover accepted and refused values for each
 * type. Accepted TUN cases are also written out and searched for an expected fragment; for TUIC,
 * two fuller records are written after the table. Refused cases compare the start of the rendered
 * error.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "libs/records/tuic_server.hpp"
#include "libs/records/tun_config.hpp"

namespace norvane::config {
namespace {

// The opening brace is read here, because deserialize_tun_config_json starts just behind it. This
// is also where a text that isn't an object would fail.
Result<TunConfig> read_tun(std::string_view text) {
    controller::JsonReader r(text);
    if (auto s = r.begin_object("struct TunConfig"); !s) return std::unexpected(s.error());
    auto t = deserialize_tun_config_json(r);
    // finish runs only after a good read, so an earlier error is returned as it is. It then makes
    // anything left over behind the object count as a failure.
    if (t) {
        if (auto s = r.finish(); !s) return std::unexpected(s.error());
    }
    return t;
}

// No begin_object here, unlike read_tun: the TUIC reader takes the opening brace itself.
Result<TuicServer> read_tuic(std::string_view text) {
    controller::JsonReader r(text);
    auto t = deserialize_tuic_server_json(r);
    if (t) {
        if (auto s = r.finish(); !s) return std::unexpected(s.error());
    }
    return t;
}

// ordered_json keeps the members in the order of the text; plain nlohmann::json would sort them
// and hide a wrong order.
std::vector<std::string> keys_of(const std::string& json) {
    auto v = nlohmann::ordered_json::parse(json);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The seven are the six leading fields and "fileDescriptor", none of which is optional. All other
// fields are unset and leave no trace in the output.
TEST(TunConfigJson, EmptyObjectIsTheDefaultWithSevenMembers) {
    auto t = read_tun("{}");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, TunConfig{});
    std::string out;
    serialize_tun_config_json(out, *t);
    EXPECT_EQ(out, R"({"enable":false,"device":"","stack":"Mixed","dnsHijack":[],"autoRoute":false,)"
                   R"("autoDetectInterface":false,"fileDescriptor":0})");
}

TEST(TunConfigJson, ReadsValuesAndWritesPresentOnes) {
    struct Case {
        std::string_view text;
        std::function<void(const TunConfig&)> check;
        std::string_view written;  // a part of the web form
    };
    // The cases pair an input with a check of the record and a fragment of the output. "gvisor"
    // and "gVisor" differ only in case, and just the second is a known name. Numbers sit at the
    // edges of their types, such as 65535 for a port and 4294967295 for a uid. Null for an
    // optional field must equal the default record.
    const Case cases[] = {
        {R"({"stack":"gvisor"})", [](const TunConfig& t) { EXPECT_TRUE(t.stack.is_other()); },
         R"("stack":"gvisor")"},
        {R"({"stack":"gVisor"})", [](const TunConfig& t) { EXPECT_EQ(t.stack, TunStackKind::gVisor); },
         R"("stack":"gVisor")"},
        {R"({"mtu":null,"inet4-address":null,"udp-timeout":null})",
         [](const TunConfig& t) { EXPECT_EQ(t, TunConfig{}); }, R"("fileDescriptor":0})"},
        {R"({"mtu":0})", [](const TunConfig& t) { EXPECT_EQ(t.mtu, 0u); }, R"("mtu":0,)"},
        {R"({"mtu":4294967295})", [](const TunConfig& t) { EXPECT_EQ(t.mtu, 4294967295u); },
         R"("mtu":4294967295)"},
        {R"({"exclude-src-port":[0,65535]})", [](const TunConfig&) {}, R"("excludeSrcPort":[0,65535])"},
        {R"({"include-uid":[4294967295]})", [](const TunConfig&) {}, R"("includeUid":[4294967295])"},
        {R"({"include-android-user":[-5,10]})", [](const TunConfig&) {}, R"("includeAndroidUser":[-5,10])"},
        {R"({"inet4-address":[]})",
         [](const TunConfig& t) { EXPECT_EQ(t.inet4_address, std::vector<std::string>{}); },
         R"("inet4Address":[])"},
        {R"({"dnsHijack":["any:53"]})",
         [](const TunConfig& t) {
             // The reader knows only "dns-hijack", so the web view's spelling counts as an unknown
             // key. The output has the member's empty list, not the kept ["any:53"].
             EXPECT_TRUE(t.dns_hijack.empty());
             EXPECT_TRUE(t.other_keys.contains("dnsHijack"));
         },
         R"("dnsHijack":[],)"},
        {R"({"future":{"z":1,"a":[true]},"future":{"b":2,"a":0}})",
         [](const TunConfig& t) {
             // A repeated unknown key is allowed and the last value replaces the first as a whole:
             // "z" is gone, nothing is merged. The kept object is written with sorted keys, "a"
             // before "b".
             EXPECT_EQ(*t.other_keys.find("future"), nlohmann::json::parse(R"({"a":0,"b":2})"));
         },
         R"("future":{"a":0,"b":2})"},
        {R"({"auto-redirect-iproute2-fallback-rule-index":-3,"recvmsgx":false})", [](const TunConfig&) {},
         R"("autoRedirectIproute2FallbackRuleIndex":-3,"fileDescriptor":0,"recvmsgx":false)"},
    };
    for (const Case& c : cases) {
        auto t = read_tun(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().render();
        c.check(*t);
        std::string out;
        serialize_tun_config_json(out, *t);
        // Looks for the fragment anywhere in the text. Fragments that end in a closing brace also
        // show that nothing was written after that member.
        EXPECT_NE(out.find(c.written), std::string::npos) << c.text << " wrote " << out;
    }
}

TEST(TunConfigJson, RefusesBadValues) {
    struct Case {
        std::string_view text, error;
    };
    // Null is refused for the plain fields, from "stack" to "file-descriptor". Numbers fail in two
    // ways: a wrong kind, like 1500.5 or "1500", is an invalid type, and one out of range, like
    // 4294967296 for u32, is an invalid value. A known key given twice is an error even if the
    // second value is null.
    for (const Case& c : {
             Case{R"({"stack":null})", "invalid type: null, expected a string"},
             Case{R"({"device":null})", "invalid type: null, expected a string"},
             Case{R"({"dns-hijack":null})", "invalid type: null, expected a sequence"},
             Case{R"({"enable":null})", "invalid type: null, expected a boolean"},
             Case{R"({"auto-route":null})", "invalid type: null, expected a boolean"},
             Case{R"({"file-descriptor":null})", "invalid type: null, expected i64"},
             Case{R"({"mtu":-1})", "invalid value: integer `-1`, expected u32"},
             Case{R"({"mtu":4294967296})", "invalid value: integer `4294967296`, expected u32"},
             Case{R"({"mtu":1500.5})", "invalid type: floating point `1500.5`, expected u32"},
             Case{R"({"mtu":"1500"})", "invalid type: string \"1500\", expected u32"},
             Case{R"({"exclude-src-port":[65536]})", "invalid value: integer `65536`, expected u16"},
             Case{R"({"exclude-src-port":[-1]})", "invalid value: integer `-1`, expected u16"},
             Case{R"({"include-uid":[-1]})", "invalid value: integer `-1`, expected u32"},
             Case{R"({"dns-hijack":"any:53"})", "invalid type: string \"any:53\", expected a sequence"},
             Case{R"({"mtu":1,"mtu":null})", "duplicate field `mtu`"},
         }) {
        auto t = read_tun(c.text);
        // Must hold before error() is used below; when it fails, the test ends here and the later
        // cases don't run.
        ASSERT_FALSE(t) << c.text;
        EXPECT_EQ(t.error().render().rfind(c.error, 0), 0u) << c.text << " gave " << t.error().render();
    }
}

TEST(TuicServerJson, ReadsValuesAndWritesPresentOnes) {
    struct Case {
        std::string_view text;
        std::function<void(const TuicServer&)> check;
    };
    // The "mux-option" cases separate three states: null leaves it unset, [] and {} set it with
    // nothing inside, and [true] or an object fills it. "token":[] is likewise a set, empty list.
    // The repeated user name shows that the later entry wins inside "users".
    const Case cases[] = {
        {"{}", [](const TuicServer& t) { EXPECT_EQ(t, TuicServer{}); }},
        {R"({"listen":""})", [](const TuicServer& t) { EXPECT_EQ(t.listen, ""); }},
        {R"({"maxIdleTime":30,"Listen":"x"})",
         [](const TuicServer& t) {
             // Neither the web view's "maxIdleTime" nor the capital in "Listen" matches a known
             // key, so both values are kept aside and the members stay unset.
             EXPECT_FALSE(t.max_idle_time);
             EXPECT_EQ(*t.other_fields.find("maxIdleTime"), 30);
             EXPECT_TRUE(t.other_fields.contains("Listen"));
         }},
        {R"({"k":1,"k":[{"a":{"b":{"c":[]}}}]})",
         [](const TuicServer& t) {
             // Of two equal unknown keys the last is kept, with its nested value whole.
             EXPECT_EQ(*t.other_fields.find("k"), nlohmann::json::parse(R"([{"a":{"b":{"c":[]}}}])"));
         }},
        {R"({"max-idle-time":-5})", [](const TuicServer& t) { EXPECT_EQ(t.max_idle_time, -5); }},
        {R"({"mux-option":[]})", [](const TuicServer& t) { EXPECT_EQ(t.mux_option, MuxOption{}); }},
        {R"({"mux-option":{}})", [](const TuicServer& t) { EXPECT_EQ(t.mux_option, MuxOption{}); }},
        {R"({"mux-option":[true]})",
         [](const TuicServer& t) {
             // The first array element is padding; the missing second one leaves brutal unset.
             EXPECT_EQ(t.mux_option, (MuxOption{true, {}}));
         }},
        {R"({"mux-option":{"padding":true,"x":[1,{}]}})",
         [](const TuicServer& t) {
             // The unknown member "x" is skipped along with its nested value, and reading goes on
             // to the end of the object.
             EXPECT_EQ(t.mux_option, (MuxOption{true, {}}));
         }},
        {R"({"mux-option":null})", [](const TuicServer& t) { EXPECT_FALSE(t.mux_option); }},
        {R"({"token":[]})", [](const TuicServer& t) { EXPECT_EQ(t.token, std::vector<std::string>{}); }},
        {R"({"users":{"a":"1","a":"2"}})", [](const TuicServer& t) { EXPECT_EQ(t.users->at("a"), "2"); }},
    };
    for (const Case& c : cases) {
        auto t = read_tuic(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().render();
        c.check(*t);
    }
    auto t = read_tuic(R"({"listen":"0.0.0.0:443","mux-option":{}})");
    ASSERT_TRUE(t);
    std::string out;
    serialize_tuic_server_json(out, *t);
    // Lists exactly the keys due here: the five plain fields, though only "listen" was given, plus
    // the one optional field that is set. Their order is that of the field table.
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"enable", "listen", "certificate", "privateKey",
                                                      "echKey", "muxOption"}));
    // An empty option is still written, as {}, since it was present in the input.
    EXPECT_NE(out.find(R"("muxOption":{})"), std::string::npos);

    auto full =
        read_tuic(R"({"users":{"u1":"p"},"mux-option":{"brutal":{"enabled":true,"down":"9"}},"cwnd":10})");
    ASSERT_TRUE(full);
    // The serializer adds to the end of out, so the first result has to be cleared.
    out.clear();
    serialize_tuic_server_json(out, *full);
    // The whole text is compared: "users" stands behind "listen" and "cwnd" just before
    // "muxOption", as in the table and not as in the input. The unset padding is left out of the
    // inner object.
    EXPECT_EQ(
        out, R"({"enable":false,"listen":"","users":{"u1":"p"},"certificate":"","privateKey":"","echKey":"",)"
             R"("cwnd":10,"muxOption":{"brutal":{"enabled":true,"down":"9"}}})");
}

TEST(TuicServerJson, RefusesBadValues) {
    struct Case {
        std::string_view text, error;
    };
    // The first three texts aren't objects and fail at once. 1e3 is a whole number but is written
    // as a float, so it is refused for i64. "users" given twice is an error even though the first
    // is null, and so is a doubled "padding", while user names inside "users" may repeat.
    // [true,null,1] fails because the positional form takes at most two elements.
    for (const Case& c : {
             Case{"null", "invalid type: null, expected struct TuicServer"},
             Case{"[]", "invalid type: sequence, expected struct TuicServer"},
             Case{"\"\"", "invalid type: string \"\", expected struct TuicServer"},
             Case{R"({"users":null,"users":{}})", "duplicate field `users`"},
             Case{R"({"listen":null})", "invalid type: null, expected a string"},
             Case{R"({"enable":null})", "invalid type: null, expected a boolean"},
             Case{R"({"max-idle-time":1.5})", "invalid type: floating point `1.5`, expected i64"},
             Case{R"({"max-idle-time":1e3})", "invalid type: floating point `1000.0`, expected i64"},
             Case{R"({"max-idle-time":"5"})", "invalid type: string \"5\", expected i64"},
             Case{R"({"mux-option":[true,null,1]})", "trailing characters"},
             Case{R"({"mux-option":"on"})", "invalid type: string \"on\", expected struct MuxOption"},
             Case{R"({"mux-option":{"padding":null,"padding":true}})", "duplicate field `padding`"},
             Case{R"({"token":["a",null]})", "invalid type: null, expected a string"},
             Case{R"({"users":[]})", "invalid type: sequence, expected a map"},
             Case{R"({"users":{"a":1}})", "invalid type: integer `1`, expected a string"},
         }) {
        auto t = read_tuic(c.text);
        ASSERT_FALSE(t) << c.text;
        // Compares only the beginning of the message; whatever render adds behind it isn't
        // checked.
        EXPECT_EQ(t.error().render().rfind(c.error, 0), 0u) << c.text << " gave " << t.error().render();
    }
}

}  // namespace
}  // namespace norvane::config
