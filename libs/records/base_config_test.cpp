/*
 * Checks the configuration's JSON reader and writer against each other and against fixed texts.
 * The round-trip tests read a core-style body, write the web form, rename its keys back to
 * kebab-case and read again, so a non-default value that the writer drops or alters makes the two
 * records differ. Two table tests pin small bodies to the values they must give or to the start of
 * the failure they must cause. The remaining tests cover the order of the written members, keys
 * that collide with a written name, credentials in failure texts, and the log level texts.
 */
#include "libs/records/base_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "libs/controller/model/test_fixtures.hpp"

namespace norvane::config {
namespace {

// camelCase back to the core's kebab-case ("lanAllowedIps" -> "lan-allowed-ips").
std::string to_kebab(const std::string& key) {
    // A capital becomes a hyphen and its small letter, and everything else is copied. A key that
    // is already kebab-case therefore passes unchanged, so kept keys such as
    // "global-client-fingerprint" can go through the same renaming.
    std::string out;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            out += '-';
            // The sum is computed as int, hence the cast: 'I' - 'A' + 'a' gives 'i'.
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// The web view's form of a configuration turned back into the core's: every
// key of the named sections renamed; user names under "users" kept as they are.
nlohmann::json to_core_form(const nlohmann::json& web) {
    // Ends the recursion. Arrays are returned whole as well, so keys of objects inside an array
    // are not renamed.
    if (!web.is_object()) return web;
    nlohmann::json out = nlohmann::json::object();
    for (auto it = web.begin(); it != web.end(); ++it) {
        // The keys under "users" are data, not member names: renaming would turn "Mixed-Case-User"
        // into "-mixed--case--user" and the second read would give a different record. The test
        // applies at every depth.
        if (it.key() == "users") {
            out["users"] = it.value();
        } else {
            out[to_kebab(it.key())] = to_core_form(it.value());
        }
    }
    return out;
}

// Goes through the whole-body entry point, so white space around the object and text after it are
// covered too.
Result<BaseConfig> read(std::string_view body) {
    return deserialize_base_config_body(body);
}

std::string write(const BaseConfig& c) {
    std::string out;
    serialize_base_config_json(out, c);
    return out;
}

TEST(BaseConfigJson, FixtureSurvivesReadWriteRead) {
    auto first = read(controller::testing::read_controller_fixture("configs.json"));
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(first->mixed_port, 7897);
    EXPECT_EQ(first->log_level, LogLevel::Info);
    EXPECT_EQ(first->find_process_mode, FindProcessMode::Strict);
    EXPECT_TRUE(first->tun.enable);
    EXPECT_EQ(first->tun.stack, TunStackKind::Mixed);
    EXPECT_EQ(first->tun.mtu, 9000u);
    EXPECT_EQ(first->tun.exclude_src_port, (std::vector<std::uint16_t>{5353}));
    // No list and an empty list are different values. The optional fields keep them apart, and so
    // does the record comparison at the end.
    EXPECT_FALSE(first->authentication);
    ASSERT_TRUE(first->lan_disallowed_ips);
    EXPECT_TRUE(first->lan_disallowed_ips->empty());
    // A key without a named field is kept under the core's spelling. ASSERT is needed here because
    // the next line dereferences the pointer.
    ASSERT_NE(first->other_keys.find("global-client-fingerprint"), nullptr);
    EXPECT_EQ(*first->other_keys.find("global-client-fingerprint"), "chrome");

    auto web = nlohmann::json::parse(write(*first));
    EXPECT_EQ(web["logLevel"], "INFO");
    EXPECT_EQ(web["findProcessMode"], "Strict");
    EXPECT_EQ(web["authentication"], nullptr);
    // A descriptor of 0 is still written, whereas "gso" must be left out altogether rather than
    // written as null.
    EXPECT_EQ(web["tun"]["fileDescriptor"], 0);
    EXPECT_FALSE(web["tun"].contains("gso"));
    // nlohmann::json holds object keys sorted, so the second body has its members in another order
    // than the writer gave them. Equality therefore also shows that the order of the members does
    // not matter to the reader.
    auto second = read(to_core_form(web).dump());
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_EQ(*second, *first);
}

TEST(BaseConfigJson, FullTuicSectionSurvivesReadWriteRead) {
    auto first = read(R"({"tuic-server":{"enable":true,"listen":"0.0.0.0:10443","token":["t1"],
        "users":{"00000000-0000-4000-8000-000000000001":"pass","Mixed-Case-User":"p2"},
        "client-auth-type":"request","client-auth-cert":"ca.pem","certificate":"cert.pem",
        "private-key":"key.pem","ech-key":"","congestion-controller":"bbr","max-idle-time":15000,
        "authentication-timeout":1000,"alpn":["h3"],"max-udp-relay-packet-size":1500,
        "max-datagram-frame-size":1400,"cwnd":32,"bbr-profile":"standard",
        "mux-option":{"padding":true,"brutal":{"enabled":true,"up":"50 Mbps","down":"100 Mbps"}},
        "future-option":[1,{"a":null}]}})");
    ASSERT_TRUE(first) << first.error().render();
    // Checked by itself because the comparison below cannot notice a field that both reads miss:
    // it would hold its default in both records.
    EXPECT_EQ(first->tuic_server.max_idle_time, 15000);
    auto second = read(to_core_form(nlohmann::json::parse(write(*first))).dump());
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_EQ(*second, *first);
}

TEST(BaseConfigJson, EmptyObjectGivesDefaultsAndAllMembers) {
    auto c = read("{}");
    ASSERT_TRUE(c);
    // No member is required: whatever the body leaves out keeps the initial value from the struct.
    EXPECT_EQ(*c, BaseConfig{});
    // ordered_json keeps the keys as they were written. The plain json type would sort them and
    // hide a change of order.
    auto web = nlohmann::ordered_json::parse(write(*c));
    std::vector<std::string> keys;
    for (auto it = web.begin(); it != web.end(); ++it) keys.push_back(it.key());
    // The input had no other keys, so the output must hold exactly these names. A missing, added
    // or moved member fails the comparison.
    EXPECT_EQ(keys, (std::vector<std::string>{"port",
                                              "socksPort",
                                              "redirPort",
                                              "tproxyPort",
                                              "mixedPort",
                                              "tun",
                                              "tuicServer",
                                              "ssConfig",
                                              "vmessConfig",
                                              "authentication",
                                              "skipAuthPrefixes",
                                              "lanAllowedIps",
                                              "lanDisallowedIps",
                                              "allowLan",
                                              "bindAddress",
                                              "inboundTfo",
                                              "inboundMptcp",
                                              "mode",
                                              "unifiedDelay",
                                              "logLevel",
                                              "ipv6",
                                              "interfaceName",
                                              "routingMark",
                                              "geoxUrl",
                                              "geoAutoUpdate",
                                              "geoUpdateInterval",
                                              "geodataMode",
                                              "geodataLoader",
                                              "geositeMatcher",
                                              "tcpConcurrent",
                                              "findProcessMode",
                                              "sniffing",
                                              "globalUa",
                                              "etagSupport",
                                              "keepAliveInterval",
                                              "keepAliveIdle",
                                              "disableKeepAlive"}));
    EXPECT_EQ(web["mode"], "rule");
    EXPECT_EQ(web["logLevel"], "INFO");
    EXPECT_EQ(web["findProcessMode"], "Off");
    // A list that was not given is written as null, not as [], so the web view can tell the two
    // apart.
    EXPECT_EQ(web["lanAllowedIps"], nullptr);
    // Comparing the dumped text checks the order of the four members too, and that empty texts are
    // still written.
    EXPECT_EQ(web["geoxUrl"].dump(), R"({"geoIp":"","mmdb":"","asn":"","geoSite":""})");
}

TEST(BaseConfigJson, ReadsWhatTheCoreMaySend) {
    struct Case {
        std::string_view body;
        // Each lambda has a type of its own; std::function lets them share one array.
        std::function<void(const BaseConfig&)> check;
    };
    // Besides a plain string, an enum may come as an object whose one key is the variant and whose
    // value is null: {"direct":null} gives Direct. The lower-case "always" is accepted next to
    // "Always".
    const Case cases[] = {
        {R"({"mixed-port":65535,"routing-mark":-1})",
         [](const BaseConfig& c) {
             // 65535 is the largest value a 16-bit port can hold; the refusal test below tries
             // 65536.
             EXPECT_EQ(c.mixed_port, 65535);
             EXPECT_EQ(c.routing_mark, -1);
         }},
        {R"({"lan-allowed-ips":null,"lan-disallowed-ips":[]})",
         [](const BaseConfig& c) {
             EXPECT_FALSE(c.lan_allowed_ips);
             EXPECT_EQ(c.lan_disallowed_ips, std::vector<std::string>{});
         }},
        {R"({"mode":"global"})", [](const BaseConfig& c) { EXPECT_EQ(c.mode, TunnelMode::Global); }},
        {R"({"mode":{"direct":null}})", [](const BaseConfig& c) { EXPECT_EQ(c.mode, TunnelMode::Direct); }},
        {R"({"log-level":"warning"})",
         [](const BaseConfig& c) { EXPECT_EQ(c.log_level, LogLevel::Warning); }},
        {R"({"log-level":"SILENT"})", [](const BaseConfig& c) { EXPECT_EQ(c.log_level, LogLevel::Silent); }},
        {R"({"find-process-mode":"always"})",
         [](const BaseConfig& c) { EXPECT_EQ(c.find_process_mode, FindProcessMode::Always); }},
        {R"({"geox-url":{"geo-ip":"a","geoIp":"b"}})",
         [](const BaseConfig& c) {
             // Only the kebab-case spelling is a named member here. "geoIp" is skipped without a
             // failure and leaves no trace, since GeoXUrl has no place for other keys.
             EXPECT_EQ(c.geox_url, (GeoXUrl{"a", "", "", ""}));
         }},
        {R"({"geox-url":["a","b"]})",
         [](const BaseConfig& c) {
             // An array fills the fields in the order of their declaration, so "b" lands in mmdb,
             // and fields past its end stay empty. The configuration itself and its tun section
             // refuse an array.
             EXPECT_EQ(c.geox_url, (GeoXUrl{"a", "b", "", ""}));
         }},
        {R"({"x":1,"x":{"b":[1],"a":null}})",
         [](const BaseConfig& c) {
             // A repeated unknown key is no failure: the later value replaces the earlier one and
             // a single entry remains. A repeated named key is refused instead.
             ASSERT_EQ(c.other_keys.size(), 1u);
             EXPECT_EQ(*c.other_keys.find("x"), nlohmann::json::parse(R"({"a":null,"b":[1]})"));
         }},
        {" \n{}\n ", [](const BaseConfig& c) { EXPECT_EQ(c, BaseConfig{}); }},
    };
    for (const Case& c : cases) {
        auto config = read(c.body);
        ASSERT_TRUE(config) << c.body << ": " << config.error().render();
        c.check(*config);
    }
}

TEST(BaseConfigJson, RefusesWhatIsNotTheRecord) {
    struct Case {
        std::string_view body, error;
    };
    // Kept apart from the table because this list is searched for anywhere in the message, not at
    // its start.
    const std::string_view levels =
        "expected one of `DEBUG`, `INFO`, `WARNING`, `ERROR`, `SILENT`, `debug`, `info`, `warning`, `error`, "
        "`silent`";
    // Numbers fail in two ways: one of the right kind but out of range is an "invalid value", such
    // as 65536 for a port or 9223372036854775808, one above the largest i64; a fraction, text or
    // null is an "invalid type". Null is refused for plain fields although the optional lists
    // accept it. A fifth element in the "geox-url" array counts as trailing characters, because
    // the struct has four fields.
    for (const Case& c : {
             Case{"[]", "invalid type: sequence, expected struct BaseConfig"},
             Case{"null", "invalid type: null, expected struct BaseConfig"},
             Case{"", "EOF while parsing a value"},
             Case{"{} x", "trailing characters"},
             Case{R"({"mixed-port":65536})", "invalid value: integer `65536`, expected u16"},
             Case{R"({"mixed-port":-1})", "invalid value: integer `-1`, expected u16"},
             Case{R"({"mixed-port":7890.5})", "invalid type: floating point `7890.5`, expected u16"},
             Case{R"({"mixed-port":"7890"})", "invalid type: string \"7890\", expected u16"},
             Case{R"({"mixed-port":null})", "invalid type: null, expected u16"},
             Case{R"({"routing-mark":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64"},
             Case{R"({"lan-allowed-ips":"0.0.0.0/0"})",
                  "invalid type: string \"0.0.0.0/0\", expected a sequence"},
             Case{R"({"lan-allowed-ips":["a",null]})", "invalid type: null, expected a string"},
             Case{R"({"ss-config":null})", "invalid type: null, expected a string"},
             Case{R"({"allow-lan":null})", "invalid type: null, expected a boolean"},
             Case{R"({"log-level":null})", "invalid type: null, expected a string"},
             Case{R"({"mode":"Global"})",
                  "unknown variant `Global`, expected one of `rule`, `global`, `direct`"},
             Case{R"({"mode":{"global":1}})", "invalid type: integer `1`, expected unit"},
             Case{R"({"mode":1})", "invalid type: integer `1`, expected enum TunnelMode"},
             Case{R"({"find-process-mode":"ALWAYS"})",
                  "unknown variant `ALWAYS`, expected one of `Strict`, `Always`, `Off`, `strict`, `always`, "
                  "`off`"},
             Case{R"({"port":1,"port":1})", "duplicate field `port`"},
             Case{R"({"geox-url":{"geo-site":"a","geo-site":"b"}})", "duplicate field `geo-site`"},
             Case{R"({"geox-url":["a","b","c","d","e"]})", "trailing characters"},
             Case{R"({"geox-url":null})", "invalid type: null, expected struct GeoXUrl"},
             Case{R"({"tun":null})", "invalid type: null, expected struct TunConfig"},
             Case{R"({"tun":[]})", "invalid type: sequence, expected struct TunConfig"},
             Case{R"({"tuic-server":"on"})", "invalid type: string \"on\", expected struct TuicServer"},
             Case{R"({"tun":{"mtu":-1}})", "invalid value: integer `-1`, expected u32"},
         }) {
        auto config = read(c.body);
        ASSERT_FALSE(config) << c.body;
        // rfind with position 0 can match only at the start, so this is a prefix test. Text that
        // follows the reason is not pinned.
        EXPECT_EQ(config.error().render().rfind(c.error, 0), 0u)
            << c.body << " gave " << config.error().render();
    }
    // Only all-capital and all-small spellings are level names, so a capitalised one must fail and
    // list all ten accepted texts.
    auto warning = read(R"({"log-level":"Warning"})");
    ASSERT_FALSE(warning);
    EXPECT_NE(warning.error().render().find(levels), std::string::npos) << warning.error().render();
}

TEST(BaseConfigJson, CredentialsStayOutOfFailureTexts) {
    // Elsewhere a type failure quotes the text it found, as in string "7890". For these fields the
    // value itself is secret, so the message must leave it out, whether the whole value or a
    // single element has the wrong type.
    for (std::string_view body :
         {R"({"authentication":"admin:hunter2"})", R"({"authentication":["admin:hunter2",1]})",
          R"({"tuic-server":{"private-key":5,"users":{"u":"hunter2x","v":1}}})",
          R"({"tuic-server":{"token":"hunter2"}})"}) {
        auto config = read(body);
        ASSERT_FALSE(config) << body;
        EXPECT_EQ(config.error().render().find("hunter2"), std::string::npos) << config.error().render();
    }
}

TEST(BaseConfigJson, WebFormNeverRepeatsAKey) {
    // A kept key spelled like a written member would reach the web view twice;
    // the named field wins and the kept entry is left out.
    auto c = read(R"({"socks-port":7891,"socksPort":1,"tun":{"dnsHijack":["any:53"]},"extra-key":true})");
    ASSERT_TRUE(c);
    // The colliding key is still kept when read; it is the writer that leaves it out.
    EXPECT_TRUE(c->other_keys.contains("socksPort"));
    std::string out = write(*c);
    // First and last position agree when the key occurs at most once. This is tested on the raw
    // text because parsing would silently merge repeated keys; the checks after parsing prove that
    // the key is there at all.
    EXPECT_EQ(out.find("\"socksPort\""), out.rfind("\"socksPort\""));
    EXPECT_EQ(out.find("\"dnsHijack\""), out.rfind("\"dnsHijack\""));
    auto web = nlohmann::json::parse(out);
    EXPECT_EQ(web["socksPort"], 7891);
    // The camelCase spelling did not set the named field, so the list written is the empty default
    // and not "any:53".
    EXPECT_EQ(web["tun"]["dnsHijack"], nlohmann::json::array());
    EXPECT_EQ(web["extra-key"], true);
}

TEST(LogLevelText, AcceptsUpperAndLowerCase) {
    EXPECT_EQ(parse_log_level("debug"), LogLevel::Debug);
    EXPECT_EQ(parse_log_level("ERROR"), LogLevel::Error);
    EXPECT_FALSE(parse_log_level("Info"));
    EXPECT_FALSE(parse_log_level("warn"));
    // The core's text is in small letters, unlike the "WARNING" that the web view gets.
    EXPECT_EQ(log_level_core_text(LogLevel::Warning), "warning");
}

}  // namespace
}  // namespace norvane::config
