/*
 * Checks both directions of the JSON form of the settings. Payload text is parsed and given to
 * read_pallow_settings_payload, and either the resulting IPallow or the exact rendered failure
 * text is compared. An object payload is matched by key and an array payload by position, with the
 * same rules for the values inside. Written text is compared as raw fragments where key order or
 * escaping matters. A round trip ties writer and reader together, with one of its documents coming
 * from the YAML fixture through the fixture cipher.
 */
#include "src/config/settings/settings_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "src/config/settings/pallow_fields.hpp"
#include "src/config/settings/pallow_template.hpp"
#include "src/config/settings/settings_test_support.hpp"
#include "src/config/settings/settings_yaml.hpp"

namespace norvane::config {
namespace {

using json = nlohmann::json;

// The payload must be well-formed JSON: json::parse throws on broken text, so the failures
// compared in these tests come from the settings reader and not from the parser.
Result<IPallow> read_text(std::string_view payload) {
    return read_pallow_settings_payload(json::parse(payload));
}

// An unexpected failure is recorded and the test goes on with an empty document, so the caller's
// later checks have something to look at. The streamed message is evaluated only when the
// expectation fails, which keeps error() from being called on a success.
IPallow read_ok(std::string_view payload) {
    auto doc = read_text(payload);
    EXPECT_TRUE(doc) << doc.error().render();
    return doc ? std::move(*doc) : IPallow{};
}

// The counterpart of read_ok. A read that wrongly succeeds gives an empty string, so the
// comparison with an expected text fails as well.
std::string failure_of(std::string_view payload) {
    auto doc = read_text(payload);
    EXPECT_FALSE(doc) << payload;
    return doc ? std::string() : doc.error().render();
}

// Reads the fixture with a cipher, so its WebDAV values arrive decrypted. The cipher is passed by
// address and has to live until the read returns.
IPallow full_fixture() {
    auto cipher = testing::fixture_cipher();
    auto doc =
        deserialize_pallow_settings_yaml(testing::read_file(testing::testdata("pallow_full.yaml")), &cipher);
    EXPECT_TRUE(doc) << doc.error().render();
    return doc ? std::move(*doc) : IPallow{};
}

TEST(SettingsJson, ObjectSetsExactlyTheNamedFields) {
    EXPECT_EQ(read_ok("{}"), IPallow{});
    // A null is the same as leaving the key out.
    EXPECT_EQ(read_ok(R"({"enable_tun_mode": null})"), IPallow{});
    // Keys are matched exactly, so neither the camel case nor the capitalised spelling sets the
    // field. The unknown "x" is passed over together with its nested value.
    EXPECT_EQ(read_ok(R"({"enableTunMode": true, "Enable_tun_mode": true, "x": {"deep": [[[[1]]]]}})"),
              IPallow{});

    // The numbers are the limits of their types: 255 is the largest u8, -32768 the smallest i16
    // and -2147483648 the smallest i32. The string "null" is ordinary text, and an empty string or
    // list counts as set.
    IPallow doc = read_ok(R"({"enable_tun_mode": false, "language": "", "app_log_level": "null",
                              "proxy_layout_column": 255, "default_latency_timeout": -32768,
                              "auto_log_clean": -2147483648, "hotkeys": [], "webdav_password": "pw",
                              "home_cards": {"b": 1, "a": [1.0, -1]},
                              "profile_dns_settings": {"u": [true]}})");
    EXPECT_EQ(doc.enable_tun_mode, false);
    EXPECT_EQ(doc.language, "");
    EXPECT_EQ(doc.app_log_level, "null");
    EXPECT_EQ(doc.proxy_layout_column, 255);
    EXPECT_EQ(doc.default_latency_timeout, -32768);
    EXPECT_EQ(doc.auto_log_clean, INT32_MIN);
    EXPECT_EQ(doc.hotkeys, std::vector<std::string>{});
    EXPECT_EQ(doc.webdav_password, "pw");
    ASSERT_TRUE(doc.home_cards);
    // The type is checked because nlohmann::json compares 1.0 and 1 as equal, so a comparison of
    // values would miss a float that had turned into an integer.
    EXPECT_TRUE((*doc.home_cards)["a"][0].is_number_float());
    // A DNS record given as an array may stop after its first element, which leaves the
    // confirmation unset. An empty array is refused, as FailureTexts shows.
    EXPECT_EQ(doc.profile_dns_settings, (ProfileDnsSettingsMap{{"u", {true, std::nullopt}}}));
    EXPECT_FALSE(doc.traffic_graph);
}

// The texts separate two kinds of failure: "invalid type" when the JSON kind does not fit, as with
// "8080" for a port, and "invalid value" when an integer is out of range, as with 65536. A whole
// float such as 30.0 is still the wrong type for an integer field.
TEST(SettingsJson, FailureTexts) {
    struct Case {
        std::string payload;
        std::string failure;
    };
    // Elements of an array are checked before its length. Eleven numbers for the theme fail on the
    // first number, while eleven strings pass one by one and then fail on the length.
    std::vector<Case> cases = {
        {"null", "invalid type: null, expected struct IPallow"},
        {"\"x\"", "invalid type: string \"x\", expected struct IPallow"},
        {"5", "invalid type: integer `5`, expected struct IPallow"},
        {R"({"traffic_graph": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"traffic_graph": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"traffic_graph": "null"})", "invalid type: string \"null\", expected a boolean"},
        {R"({"language": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"proxy_guard_duration": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"proxy_guard_duration": 30.0})", "invalid type: floating point `30.0`, expected u64"},
        {R"({"app_log_max_count": -1})", "invalid value: integer `-1`, expected usize"},
        {R"({"app_log_max_count": true})", "invalid type: boolean `true`, expected usize"},
        {R"({"proxy_layout_column": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"proxy_layout_column": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"default_latency_timeout": 32768})", "invalid value: integer `32768`, expected i16"},
        {R"({"default_latency_timeout": -32769})", "invalid value: integer `-32769`, expected i16"},
        {R"({"default_latency_timeout": 1.5})", "invalid type: floating point `1.5`, expected i16"},
        {R"({"auto_log_clean": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"pallow_mixed_port": 65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"pallow_mixed_port": "8080"})", "invalid type: string \"8080\", expected u16"},
        {R"({"menu_order": "a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"menu_order": ["a", null]})", "invalid type: null, expected a string"},
        {R"({"profile_dns_settings": null})", "invalid type: null, expected a map"},
        {R"({"profile_dns_settings": {"u": {"confirmation": "c"}}})", "missing field `enabled`"},
        {R"({"profile_dns_settings": {"u": {"enabled": null}}})", "invalid type: null, expected a boolean"},
        {R"({"profile_dns_settings": {"u": []}})",
         "invalid length 0, expected struct ProfileDnsSettings with 2 elements"},
        {R"({"profile_dns_settings": {"u": [true, "c", 1]}})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"profile_dns_settings": {"u": "x"}})",
         "invalid type: string \"x\", expected struct ProfileDnsSettings"},
        {R"({"theme_setting": "dark"})", "invalid type: string \"dark\", expected struct IPallowTheme"},
        {R"({"theme_setting": {"font_family": 12}})", "invalid type: integer `12`, expected a string"},
        {R"({"theme_setting": [1,2,3,4,5,6,7,8,9,10,11]})", "invalid type: integer `1`, expected a string"},
        {R"({"theme_setting": ["","","","","","","","","","",""]})",
         "invalid length 11, expected fewer elements in array"},
        {R"({"test_list": {}})", "invalid type: map, expected a sequence"},
        {R"({"test_list": [null]})", "invalid type: null, expected struct IPallowTestItem"},
        {R"({"test_list": [["a","b","c","d","e"]]})", "invalid length 5, expected fewer elements in array"},
        // The failure names the bad entry whose key sorts first.
        {R"({"tray_event": 1, "app_log_level": 2})", "invalid type: integer `2`, expected a string"},
        {R"({"theme_setting": {"primary_color": 1, "error_color": 2}})",
         "invalid type: integer `2`, expected a string"},
    };
    for (const auto& c : cases) {
        // Adds the payload to the message of a failed check in this round, since the line number
        // alone would not tell which case it was.
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(failure_of(c.payload), c.failure);
    }
}

// Both members are required here. An object may give them in either order, an array must give
// enabled first and port second, and an empty object is reported for enabled because that is
// looked for first.
TEST(SettingsJson, ToggleableProxyPort) {
    struct Case {
        std::string payload;
        std::optional<ToggleableProxyPort> port;
        std::string failure;
    };
    // A case that sets port expects success and ignores failure; with nullopt the failure text is
    // what counts. Ports 0 and 65535 are the accepted ends of the u16 range, and 65536 and -1 lie
    // just outside it.
    const Case cases[] = {
        {R"({"port": 7890, "enabled": true, "other": [1]})", ToggleableProxyPort{true, 7890}, ""},
        {R"({"enabled": false, "port": 0})", ToggleableProxyPort{false, 0}, ""},
        {R"({"enabled": true, "port": 65535})", ToggleableProxyPort{true, 65535}, ""},
        {R"([true, 7890])", ToggleableProxyPort{true, 7890}, ""},
        {R"({"enabled": true})", std::nullopt, "missing field `port`"},
        {R"({})", std::nullopt, "missing field `enabled`"},
        {R"({"port": 1})", std::nullopt, "missing field `enabled`"},
        {R"({"enabled": 1, "port": 1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {R"({"enabled": true, "port": 65536})", std::nullopt, "invalid value: integer `65536`, expected u16"},
        {R"({"enabled": true, "port": -1})", std::nullopt, "invalid value: integer `-1`, expected u16"},
        {R"({"enabled": true, "port": 8080.5})", std::nullopt,
         "invalid type: floating point `8080.5`, expected u16"},
        {R"([])", std::nullopt, "invalid length 0, expected struct ToggleableProxyPort with 2 elements"},
        {R"([true])", std::nullopt, "invalid length 1, expected struct ToggleableProxyPort with 2 elements"},
        {R"([1, 2])", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {R"([true, 1, 2])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"("on")", std::nullopt, "invalid type: string \"on\", expected struct ToggleableProxyPort"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto got = visit_toggleable_proxy_port_json(json::parse(c.payload));
        if (c.port) {
            ASSERT_TRUE(got) << got.error().render();
            EXPECT_EQ(*got, *c.port);
        } else {
            // Has to be an ASSERT, because error() may not be called on a result that holds a
            // value.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().render(), c.failure);
        }
    }
}

// A wrong value in a WebDAV field must be described by its kind alone, since failure texts may be
// shown or logged and the value may be a password. The usual form of the message is kept around
// the omitted value.
TEST(SettingsJson, WebDavValuesAreNeverQuotedInFailures) {
    json positional = json::array();
    // Fills positions 0 to 60 so that the number pushed next lands at position 61, the place of
    // webdav_password. Position 28 is the DNS table, which refuses null and would end the read too
    // early.
    for (std::size_t i = 0; i < 61; ++i) positional.push_back(i == 28 ? json::object() : json(nullptr));
    positional.push_back(123456);
    // The three payloads cover a number by key, a string hidden inside a list, and a number by
    // position.
    for (const json& payload : {json::parse(R"({"webdav_password": 123456})"),
                                json::parse(R"({"webdav_url": ["123456"]})"), positional}) {
        auto doc = read_pallow_settings_payload(payload);
        ASSERT_FALSE(doc);
        std::string failure = doc.error().render();
        EXPECT_TRUE(failure.starts_with("invalid type: ")) << failure;
        EXPECT_TRUE(failure.ends_with(", expected a string")) << failure;
        EXPECT_EQ(failure.find("123456"), std::string::npos) << failure;
    }
}

TEST(SettingsJson, ArrayIsReadByPosition) {
    EXPECT_EQ(read_ok("[]"), IPallow{});

    // The first three positions are app_log_level, app_log_max_size and app_log_max_count. Fields
    // beyond the end of a short array stay unset.
    IPallow three = read_ok(R"(["warn", 64, 3])");
    EXPECT_EQ(three.app_log_level, "warn");
    EXPECT_EQ(three.app_log_max_size, 64u);
    EXPECT_EQ(three.app_log_max_count, 3u);
    EXPECT_FALSE(three.language);

    json all = json::array();
    for (std::size_t i = 0; i < kPallowFieldCount; ++i) all.push_back(nullptr);
    all[28] = json::object();  // the DNS table has no null
    // Position 40 is home_cards, as the check after the read confirms. These fixed positions
    // follow the declaration order and shift when a field is added before them.
    all[40] = json::parse(R"({"b":1,"a":2})");
    all[61] = "plain secret";
    auto doc = read_pallow_settings_payload(all);
    ASSERT_TRUE(doc) << doc.error().render();
    EXPECT_EQ(doc->webdav_password, "plain secret");
    ASSERT_TRUE(doc->home_cards);

    all[28] = nullptr;
    EXPECT_EQ(read_pallow_settings_payload(all).error().render(), "invalid type: null, expected a map");
    all[28] = json::object();

    // One element too many: the 69 declared fields plus this one give the 70 named in the failure.
    all.push_back(true);
    EXPECT_EQ(read_pallow_settings_payload(all).error().render(),
              "invalid length 70, expected fewer elements in array");
    // A bad element is reported before the length.
    all[9] = 1;
    EXPECT_EQ(read_pallow_settings_payload(all).error().render(),
              "invalid type: integer `1`, expected a boolean");

    // Position 1 is app_log_max_size, an unsigned field, so a positional element gets the same
    // range failure as one given by key.
    EXPECT_EQ(failure_of("[null, -1]"), "invalid value: integer `-1`, expected u64");
}

// Nested records follow the same positional rule: a null or a missing tail leaves fields unset,
// and an empty object and an empty array both give an entry with nothing set.
TEST(SettingsJson, ThemeTestItemsAndDnsRecordsByPosition) {
    IPallow doc = read_ok(R"({"theme_setting": ["#111", null, "#333"], "test_list": [["u1", "n1"], {}, []],
                              "profile_dns_settings": {"b": [false, "c"], "a": {"enabled": true, "x": 1}}})");
    ASSERT_TRUE(doc.theme_setting);
    EXPECT_EQ(doc.theme_setting->primary_color, "#111");
    EXPECT_FALSE(doc.theme_setting->secondary_color);
    EXPECT_EQ(doc.theme_setting->primary_text, "#333");
    ASSERT_TRUE(doc.test_list);
    EXPECT_EQ(doc.test_list->size(), 3u);
    EXPECT_EQ((*doc.test_list)[0], (IPallowTestItem{"u1", "n1", std::nullopt, std::nullopt}));
    EXPECT_EQ((*doc.test_list)[1], IPallowTestItem{});
    // The payload names "b" first, yet "a" comes first in the table because it is ordered by uid.
    EXPECT_EQ(doc.profile_dns_settings.begin()->first, "a");
    EXPECT_EQ(doc.profile_dns_settings["b"], (ProfileDnsSettings{false, "c"}));
}

TEST(SettingsJson, WrittenFormKeepsDeclarationOrderAndLeavesOutUnsetOptionalKeys) {
    std::string text = pallow_settings_to_json(IPallow{});
    json parsed = json::parse(text);
    // Of the 69 declared fields, 13 are left out when unset, which leaves 56 keys, written as null
    // or as an empty table.
    EXPECT_EQ(parsed.size(), 56u);
    for (const auto& f : detail::kPallowFields) {
        EXPECT_EQ(parsed.contains(f.key), !f.omit_when_unset) << f.key;
    }
    // Order is checked on the raw text, because nlohmann::json sorts the keys of a parsed object
    // and so loses the order they were written in.
    EXPECT_TRUE(
        text.starts_with(R"({"app_log_level":null,"app_log_max_size":null,"app_log_max_count":null,)"));
    EXPECT_TRUE(text.ends_with(R"("hover_jump_navigator_delay":null,"enable_external_controller":null})"));
    EXPECT_EQ(text.find(' '), std::string::npos);

    IPallow doc;
    doc.theme_setting = IPallowTheme{};
    // Quote, backslash, newline and the control byte 1 must come out escaped. The two bytes c3 a9
    // are the UTF-8 form of é and pass unchanged, as does the slash.
    doc.theme_setting->font_family = "a\"b\\c\n\x01\xc3\xa9/";
    doc.test_list = std::vector<IPallowTestItem>{{"u", "n", std::nullopt, "x"}};
    doc.home_cards = OptionalJson(json::parse(R"({"b":1,"a":2})"));
    // An unset confirmation is left out of its record, whereas unset members of the theme and of
    // test items are written as null.
    doc.profile_dns_settings = {{"b", {true, std::nullopt}}, {"a", {false, "c"}}};
    doc.webdav_url = "https://dav";
    std::string out = pallow_settings_to_json(doc);
    EXPECT_NE(out.find(R"("theme_setting":{"primary_color":null,)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("font_family":"a\"b\\c\n\u0001é/")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("test_list":[{"uid":"u","name":"n","icon":null,"url":"x"}])"), std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("home_cards":{"a":2,"b":1})"), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            R"("enable_dns_settings":null,"profile_dns_settings":{"a":{"enabled":false,"confirmation":"c"},"b":{"enabled":true}},"use_default_bypass")"),
        std::string::npos)
        << out;
    // The fragment includes both neighbours, so an extra key on either side of the address would
    // break the match.
    EXPECT_NE(
        out.find(R"("pallow_http_enabled":null,"webdav_url":"https://dav","tray_inline_outbound_modes")"),
        std::string::npos)
        << out;
}

TEST(SettingsJson, WrittenFormReadsBackAsTheSameDocument) {
    // The empty document shows that nulls and left-out keys both read back as unset; the template
    // and the fixture do the same for fields that carry values.
    for (const IPallow& doc : {IPallow{}, pallow_settings_template_with_language("en"), full_fixture()}) {
        std::string text = pallow_settings_to_json(doc);
        auto back = read_pallow_settings_payload(json::parse(text));
        ASSERT_TRUE(back) << back.error().render();
        EXPECT_EQ(*back, doc) << text;
    }
}

}  // namespace
}  // namespace norvane::config
