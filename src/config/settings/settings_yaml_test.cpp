/*
 * Checks how settings text is turned into an IPallow and written back. Tests pass text to `read`
 * or a filled struct to `write`; `read_ok` and `write` report a failure and carry on with an empty
 * result, so tests of refused input call `read` and inspect the error themselves. The WebDAV
 * fields also pass through a cipher, which the helpers supply and a few tests use directly to
 * build or open stored values. Expected error texts carry line and column numbers, so the exact
 * layout of the input strings matters.
 */
#include "src/config/settings/settings_yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "libs/values/json.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/settings/pallow_fields.hpp"
#include "src/config/settings/pallow_template.hpp"
#include "src/config/settings/settings_test_support.hpp"

namespace norvane::config {
namespace {

using testing::fixture_cipher;

// The cipher is built anew on each call, so text from `write` can be read here because
// `fixture_cipher` yields the same key each time, not because an object is shared. A failure goes
// back to the caller unreported, which the tests of refused input need.
Result<IPallow> read(std::string_view text) {
    FieldCipher cipher = fixture_cipher();
    return deserialize_pallow_settings_yaml(text, &cipher);
}

// The streamed error text is evaluated when the expectation fails, so `error()` is not touched on
// a good result. After a failure the test goes on with an empty IPallow, and later comparisons may
// fail as a consequence of the first one.
IPallow read_ok(std::string_view text) {
    auto doc = read(text);
    EXPECT_TRUE(doc) << doc.error().render();
    return doc ? std::move(*doc) : IPallow{};
}

// Gives an empty string after a failed write. Empty text reads as an all-unset document, so a
// round trip of an empty IPallow would still compare equal; the expectation here is what reports
// the problem.
std::string write(const IPallow& doc) {
    FieldCipher cipher = fixture_cipher();
    auto text = serialize_pallow_settings_yaml(doc, &cipher);
    EXPECT_TRUE(text) << text.error().render();
    return text ? *text : std::string();
}

// The top-level keys of a written document, in order.
std::vector<std::string> keys_of(const std::string& text) {
    auto value = values::parse_yaml_value(text);
    EXPECT_TRUE(value) << value.error().render();
    std::vector<std::string> keys;
    // Text that does not parse, or whose root is not a mapping, gives an empty list, so callers
    // see missing keys.
    if (value && value->is_mapping()) {
        for (const auto& e : value->as_mapping()) keys.push_back(e.key.as_string());
    }
    return keys;
}

TEST(SettingsYaml, DocumentsWithoutEntriesReadAsAllUnset) {
    // Empty text, comments alone, a bare document start and an empty mapping all count as having
    // no entries. An explicit `~` at the root is refused instead, as FailureTexts shows.
    for (std::string_view text : {"", "# Norvane Config\n", "# Norvane Config\n\n# nothing else\n", "---\n",
                                  "--- # start\n", "{}\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_ok(text), IPallow{});
    }
}

TEST(SettingsYaml, AllUnsetWritesTheFiftySixNullKeysInOrder) {
    std::string text = write(IPallow{});
    std::vector<std::string> expected;
    // The expected order is taken from the field table, so the literal count below is needed to
    // notice a row gained or lost there. A new field that is written as null must raise it; one
    // with `omit_when_unset` does not.
    for (const auto& f : detail::kPallowFields) {
        if (!f.omit_when_unset) expected.emplace_back(f.key);
    }
    ASSERT_EQ(expected.size(), 56u);
    EXPECT_EQ(keys_of(text), expected);
    auto value = values::parse_yaml_value(text);
    for (const auto& e : value->as_mapping()) EXPECT_TRUE(e.value.is_null()) << e.key.as_string();
    EXPECT_EQ(read_ok(text), IPallow{});
}

TEST(SettingsYaml, OmittedKeysAppearInTheirPlaceOnceSet) {
    IPallow doc;
    doc.webdav_url = "https://dav.example";
    doc.profile_dns_settings["u1"] = ProfileDnsSettings{true, std::nullopt};
    auto keys = keys_of(write(doc));
    // Returns the key written right after `key`, or an empty string when `key` is last or missing.
    // Checking neighbours pins the place of a key without listing the whole document.
    auto after = [&](std::string_view key) {
        auto it = std::find(keys.begin(), keys.end(), key);
        EXPECT_NE(it, keys.end()) << key;
        return it == keys.end() || it + 1 == keys.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(after("pallow_http_enabled"), "webdav_url");
    EXPECT_EQ(after("webdav_url"), "tray_inline_outbound_modes");
    EXPECT_EQ(after("enable_dns_settings"), "profile_dns_settings");
    EXPECT_EQ(after("profile_dns_settings"), "use_default_bypass");
    // The username is still unset, so setting the URL must not bring this key in with it.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "webdav_username"), 0);
}

TEST(SettingsYaml, FullFixtureReadsEveryFieldAndRoundTrips) {
    IPallow doc = read_ok(testing::read_file(testing::testdata("pallow_full.yaml")));
    // Guards the fixture itself: a field added to the table but not to the YAML file fails here,
    // instead of slipping through the round trip as unset on both sides.
    for (const auto& f : detail::kPallowFields) EXPECT_TRUE(detail::field_is_set(doc, f)) << f.key;

    EXPECT_EQ(doc.app_log_max_count, 12u);
    // Lists keep repeated entries and empty texts. The numbers below include edges: 255 and
    // UINT64_MAX are the largest values their fields hold, and port 0 is a set value, distinct
    // from unset.
    EXPECT_EQ(doc.menu_order, (std::vector<std::string>{"home", "proxies", "home"}));
    EXPECT_EQ(doc.web_ui_list,
              (std::vector<std::string>{"https://ui.example.net/#/?host=%host&port=%port", ""}));
    EXPECT_EQ(doc.default_latency_timeout, -1500);
    EXPECT_EQ(doc.auto_delay_detection_interval_minutes, UINT64_MAX);
    EXPECT_EQ(doc.proxy_layout_column, 255);
    EXPECT_EQ(doc.pallow_socks_port, 0);
    EXPECT_EQ(doc.pac_file_content, "function FindProxyForURL(url, host) {\n  return \"DIRECT\";\n}\n");
    ASSERT_TRUE(doc.theme_setting);
    EXPECT_EQ(doc.theme_setting->css_injection, ".layout {\n  padding: 0;\n}");
    ASSERT_TRUE(doc.test_list);
    ASSERT_EQ(doc.test_list->size(), 3u);
    EXPECT_EQ((*doc.test_list)[1], IPallowTestItem{});
    EXPECT_EQ((*doc.test_list)[2].url, "https://example.org");
    // Checked before the subscripts below, because subscripting this map adds a missing key, which
    // is how other tests fill it.
    EXPECT_EQ(doc.profile_dns_settings.size(), 2u);
    EXPECT_EQ(doc.profile_dns_settings.begin()->first, "aX91");
    EXPECT_EQ(doc.profile_dns_settings["aX91"].confirmation, "sha256:9f2c");
    EXPECT_EQ(doc.profile_dns_settings["rB2k"], (ProfileDnsSettings{false, std::nullopt}));
    ASSERT_TRUE(doc.home_cards);
    // Compared as text, so the order of the keys and the form of the numbers count: 3 must stay an
    // integer and 2.5 a fraction.
    EXPECT_EQ(values::json_value_to_text(*doc.home_cards),
              R"({"nested":{"a":[{}],"b":1},"order":[3,-1,2.5,"x",null],"profile":true})");
    // Encrypted in the file (with an independent implementation), plain in memory.
    EXPECT_EQ(doc.webdav_url, "https://dav.example.com/remote.php/dav/files/alice/");
    EXPECT_EQ(doc.webdav_username, "alice");
    EXPECT_EQ(doc.webdav_password, "p@ss: w\u00f6rd \"quoted\"");

    std::string written = write(doc);
    // The round trip alone would also pass if the cipher were ignored in both directions, so the
    // written text is searched for the plain values.
    EXPECT_EQ(written.find("webdav_username: alice"), std::string::npos) << written;
    EXPECT_EQ(written.find("w\u00f6rd"), std::string::npos) << written;
    EXPECT_EQ(read_ok(written), doc);

    // Without a cipher the values pass as they are, both ways.
    auto plain = serialize_pallow_settings_yaml(doc, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find("webdav_username: alice"), std::string::npos);
    auto back = deserialize_pallow_settings_yaml(*plain, nullptr);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, doc);
}

TEST(SettingsYaml, FirstRunDocumentIsWrittenWithItsNullAndMissingKeys) {
    IPallow doc = pallow_settings_template_with_language("en");
    std::string text = write(doc);
    auto keys = keys_of(text);
    // Unset fields come out in two ways: these keys are left out, while the four below are written
    // with a null value. Both read back as unset, so the final comparison could not tell one from
    // the other.
    for (std::string_view absent : {"menu_order", "proxy_group_tools_position", "hotkeys", "webdav_url",
                                    "webdav_username", "webdav_password", "profile_dns_settings"}) {
        EXPECT_EQ(std::count(keys.begin(), keys.end(), absent), 0) << absent;
    }
    auto value = values::parse_yaml_value(text);
    for (std::string_view null_key : {"web_ui_list", "theme_setting", "test_list", "home_cards"}) {
        // `find` gives a null pointer for a missing key, so the assertion tells a missing key from
        // a present null and guards the dereference after it.
        const auto* v = value->find(null_key);
        ASSERT_NE(v, nullptr) << null_key;
        EXPECT_TRUE(v->is_null()) << null_key;
    }
    EXPECT_EQ(read_ok(text), doc);
}

TEST(SettingsYaml, TextsThatLookLikeOtherValuesReadBackAsTexts) {
    // Written without quotes, many of these would change: `~` and `null` would read as unset,
    // `#hash` as a comment, and ` pad ` would lose its spaces.
    std::vector<std::string> texts = {
        "",          "true", "True", "1234",        "007",   "null",          "~",         "0x1F", "1e3",
        ".inf",      "-",    "a: b", "#hash",       " pad ", "line\nbreak\n", "trail\n\n", "'q'",  "\"dq\"",
        "tab\there", "yes",  "on",   "\xe4\xb8\xad"};
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        // The same text goes into each kind of place: plain value, list entry, nested field, map
        // key and encrypted value. An empty password survives because its JSON form, a pair of
        // quotes, is what gets encrypted; a bare empty value would read as unset.
        IPallow doc;
        doc.language = t;
        doc.menu_order = std::vector<std::string>{t};
        // The theme is optional and starts unset, so it must be given a value before its member is
        // assigned.
        doc.theme_setting = IPallowTheme{};
        doc.theme_setting->css_injection = t;
        doc.profile_dns_settings[t] = ProfileDnsSettings{true, t};
        doc.webdav_password = t;
        EXPECT_EQ(read_ok(write(doc)), doc);
    }
}

TEST(SettingsYaml, NullFormsOfOptionalFields) {
    struct Case {
        std::string value;
        std::optional<std::string> text;  // what a text field reads
        bool bool_fails;                  // whether a boolean field refuses it
    };
    // Three spellings of the word count as null, so `nULL` stays text. Quotes or `!!str` turn a
    // null form into text, which a text field takes and a boolean field refuses.
    std::vector<Case> cases = {
        {"", std::nullopt, false},
        {"~", std::nullopt, false},
        {"null", std::nullopt, false},
        {"Null", std::nullopt, false},
        {"NULL", std::nullopt, false},
        {"nULL", "nULL", true},
        {"''", "", true},
        {"'null'", "null", true},
        {"!!str null", "null", true},
        {"!!null ~", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read_ok("language: " + c.value + "\n").language, c.text);
        auto b = read("traffic_graph: " + c.value + "\n");
        EXPECT_EQ(!b, c.bool_fails);
    }
}

TEST(SettingsYaml, ValueForms) {
    EXPECT_EQ(read_ok("traffic_graph: True\n").traffic_graph, true);
    EXPECT_EQ(read_ok("traffic_graph: FALSE\n").traffic_graph, false);
    // Integers may be hexadecimal or signed: 0xff gives 255 and -0x10 gives -16.
    EXPECT_EQ(read_ok("proxy_layout_column: 0xff\n").proxy_layout_column, 255);
    EXPECT_EQ(read_ok("pallow_mixed_port: +8080\n").pallow_mixed_port, 8080);
    EXPECT_EQ(read_ok("default_latency_timeout: -0x10\n").default_latency_timeout, -16);
    // A text field takes an unquoted number as its written characters. The same holds in
    // `menu_order` below, where even null becomes the text "null" because list entries cannot be
    // unset.
    EXPECT_EQ(read_ok("language: 8080\n").language, "8080");
    EXPECT_EQ(read_ok("'language': en\n").language, "en");
    EXPECT_EQ(read_ok("\"language\": en\n").language, "en");
    EXPECT_EQ(read_ok("menu_order: [1, true, null, '']\n").menu_order,
              (std::vector<std::string>{"1", "true", "null", ""}));
    EXPECT_EQ(read_ok("test_list: []\n").test_list, std::vector<IPallowTestItem>{});
    EXPECT_EQ(read_ok("theme_setting:\n").theme_setting, std::nullopt);
    EXPECT_EQ(read_ok("theme_setting: {}\n").theme_setting, IPallowTheme{});
    EXPECT_EQ(read_ok("profile_dns_settings:\n").profile_dns_settings, ProfileDnsSettingsMap{});
    // Repeated keys in this map are allowed and the last one wins, unlike repeated struct fields,
    // which fail as duplicates.
    EXPECT_EQ(
        read_ok("profile_dns_settings:\n  a: {enabled: true}\n  a: {enabled: false}\n").profile_dns_settings,
        (ProfileDnsSettingsMap{{"a", {false, std::nullopt}}}));
    // An empty value is taken as unset before any decryption; an encrypted empty text, by
    // contrast, reads as a set empty text.
    EXPECT_EQ(read_ok("webdav_password: ''\n").webdav_password, std::nullopt);
    EXPECT_EQ(read_ok("webdav_password:\n").webdav_password, std::nullopt);
}

TEST(SettingsYaml, KeysAreMatchedExactlyAndOthersSkipped) {
    // Case and trailing spaces count in key names, so `Language` and `'language '` are skipped
    // like unknown keys. The merge key `<<` is skipped too: if it were applied, `language` would
    // read as "it".
    IPallow doc = read_ok(
        "base: &b {language: it}\n"
        "Language: de\n"
        "'language ': fr\n"
        "tray_icon: x\n"
        "enable_tray_speed: true\n"
        "other: {deep: [1, {x: *b}]}\n"
        "<<: *b\n");
    EXPECT_EQ(doc, IPallow{});
}

TEST(SettingsYaml, AliasesReadAsTheirAnchoredNode) {
    IPallow doc = read_ok(
        "other: &theme {primary_color: red}\n"
        "theme_setting: *theme\n"
        "x: &key language\n"
        "*key : de\n");
    ASSERT_TRUE(doc.theme_setting);
    EXPECT_EQ(doc.theme_setting->primary_color, "red");
    EXPECT_EQ(doc.language, "de");
    // A key given through an alias has no name in failure paths.
    auto bad = read("x: &key language\n*key : [1]\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "?: invalid type: sequence, expected a string at line 2 column 8");
}

TEST(SettingsYaml, FailureTexts) {
    struct Case {
        std::string text;
        // Left empty where the exact wording is not compared and failing is enough.
        std::string failure;
    };
    const std::string h = "# Norvane Config\n\n";
    // Number cases sit just or well past a type's range, such as 256 for u8 and 70000 for u16.
    // Failures come in document order: a bad first `language` is reported before its duplicate,
    // and a null first value still counts as a first occurrence.
    std::vector<Case> cases = {
        {"~\n", "invalid type: unit value, expected struct IPallow"},
        {"null\n", "invalid type: unit value, expected struct IPallow"},
        {"- a\n", "invalid type: sequence, expected struct IPallow"},
        {h + "''\n", "invalid type: string \"\", expected struct IPallow at line 3 column 1"},
        {"language: a\nlanguage: b\n", "duplicate field `language` at line 2 column 1"},
        {h + "language: ~\nlanguage: en\n", "duplicate field `language` at line 4 column 1"},
        {"language: [x]\nlanguage: y\n",
         "language: invalid type: sequence, expected a string at line 1 column 11"},
        {"language: en\n[a]: 1\n", "invalid type: sequence, expected field identifier at line 2 column 1"},
        {"[a]: 1\n", "invalid type: sequence, expected field identifier"},
        {"pallow_mixed_port: 70000\n",
         "pallow_mixed_port: invalid value: integer `70000`, expected u16 at line 1 column 20"},
        {"proxy_layout_column: 256\n",
         "proxy_layout_column: invalid value: integer `256`, expected u8 at line 1 column 22"},
        {"proxy_layout_column: 08\n",
         "proxy_layout_column: invalid type: string \"08\", expected u8 at line 1 column 22"},
        {"default_latency_timeout: 40000\n",
         "default_latency_timeout: invalid value: integer `40000`, expected i16 at line 1 column 26"},
        {"auto_log_clean: 3000000000\n",
         "auto_log_clean: invalid value: integer `3000000000`, expected i32 at line 1 column 17"},
        {"app_log_max_count: -1\n",
         "app_log_max_count: invalid type: integer `-1`, expected usize at line 1 column 20"},
        {"app_log_max_size: 1.5\n",
         "app_log_max_size: invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
        {"pallow_port: '80'\n", "pallow_port: invalid type: string \"80\", expected u16 at line 1 column 14"},
        {"traffic_graph: 'true'\n",
         "traffic_graph: invalid type: string \"true\", expected a boolean at line 1 column 16"},
        {"traffic_graph: yes\n",
         "traffic_graph: invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {"traffic_graph: 1\n",
         "traffic_graph: invalid type: integer `1`, expected a boolean at line 1 column 16"},
        {"app_log_level: !!null x\n", "invalid value: string \"x\", expected null"},
        {h + "app_log_level: !!null\nlanguage: en\n",
         "invalid value: string \"\", expected null at line 3 column 1"},
        {"menu_order: abc\n",
         "menu_order: invalid type: string \"abc\", expected a sequence at line 1 column 13"},
        {"menu_order: [a, [b]]\n",
         "menu_order[1]: invalid type: sequence, expected a string at line 1 column 17"},
        {"theme_setting: ''\n",
         "theme_setting: invalid type: string \"\", expected struct IPallowTheme at line 1 column 16"},
        {"theme_setting: [a]\n",
         "theme_setting: invalid type: sequence, expected struct IPallowTheme at line 1 column 16"},
        {"theme_setting:\n  font_family: [x]\n",
         "theme_setting.font_family: invalid type: sequence, expected a string at line 2 column 16"},
        {"theme_setting:\n  error_color: red\n  error_color: red\n",
         "duplicate field `error_color` at line 3 column 3"},
        {"test_list: {}\n", "test_list: invalid type: map, expected a sequence at line 1 column 12"},
        {"test_list:\n- null\n",
         "test_list[0]: invalid type: unit value, expected struct IPallowTestItem at line 2 column 3"},
        {"test_list:\n- {}\n- url: [1]\n",
         "test_list[1].url: invalid type: sequence, expected a string at line 3 column 8"},
        {"test_list:\n- url: a\n  url: b\n", "duplicate field `url` at line 3 column 3"},
        {"profile_dns_settings: ~\n",
         "profile_dns_settings: invalid type: unit value, expected a map at line 1 column 23"},
        {"profile_dns_settings: null\n",
         "profile_dns_settings: invalid type: unit value, expected a map at line 1 column 23"},
        {"profile_dns_settings:\n  u1: {confirmation: x}\n", "missing field `enabled`"},
        {"profile_dns_settings:\n  u1:\n", "missing field `enabled`"},
        {"profile_dns_settings:\n  u1: [true]\n",
         "profile_dns_settings.u1: invalid type: sequence, expected struct ProfileDnsSettings at line 2 "
         "column 7"},
        {"profile_dns_settings:\n  u1: {enabled: ~}\n",
         "profile_dns_settings.u1.enabled: invalid type: unit value, expected a boolean at line 2 column 17"},
        {"profile_dns_settings:\n  u1: {enabled: true, enabled: false}\n",
         "duplicate field `enabled` at line 2 column 23"},
        {"language: 'a\n", ""},  // the YAML reader's own text
        {"a: 1\n---\nb: 2\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = read(c.text);
        ASSERT_FALSE(doc);
        if (!c.failure.empty()) {
            EXPECT_EQ(doc.error().render(), c.failure);
        }
    }
    auto two_docs = read("a: 1\n---\nb: 2\n");
    EXPECT_NE(two_docs.error().render().find("more than one document"), std::string::npos);
}

TEST(SettingsYaml, NestingAllowanceBoundsReadValuesButNotSkippedOnes) {
    // Builds one line of nested empty lists; depth 2 under `home_cards` gives `home_cards: [[]]`.
    auto nested = [](std::string_view key, int depth) {
        return std::string(key) + ": " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    };
    // The settings mapping takes one of the 128 levels.
    EXPECT_TRUE(read(nested("home_cards", 127)));
    auto deep = read(nested("home_cards", 128));
    ASSERT_FALSE(deep);
    // The text before the brackets takes 12 columns, so the 128th bracket, which is level 129 with
    // the mapping counted, stands at column 140.
    EXPECT_EQ(deep.error().render(), "recursion limit exceeded at line 1 column 140");

    // With the mapping this makes 1,001 levels, well over the 128 allowed for read values but
    // within the limit for the document.
    IPallow doc = read_ok(nested("unknown", 1000) + "language: en\n");
    EXPECT_EQ(doc.language, "en");
    // The whole document stops at 1,024 levels, skipped values included: a
    // file of nested brackets fails fast instead of stalling the start.
    auto flood = read(nested("unknown", 100000));
    ASSERT_FALSE(flood);
    // Nine columns precede the brackets, and the 1,024th bracket is the first past the limit: 9 +
    // 1024 = 1033.
    EXPECT_EQ(flood.error().render(), "recursion limit exceeded at line 1 column 1033");
}

TEST(SettingsYaml, AliasExpansionIsBounded) {
    std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    // `prev` trails `c` by one letter, so each line holds ten aliases to the line before. From ten
    // scalars in `a`, nine such steps bring `j` to 10^10 scalars, out of fewer than 500 characters
    // of text.
    for (char c = 'b'; c <= 'j'; ++c, ++prev) {
        text += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c,
                            fmt::arg("p", prev));
    }
    // The lettered keys are unknown and skipped; this known field is what asks for the expansion.
    text += "home_cards: *j\n";
    auto doc = read(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().render(), "repetition limit exceeded");
}

TEST(SettingsYaml, WebDavValuesAreDecryptedWithTheKey) {
    FieldCipher cipher = fixture_cipher();
    // Encrypts JSON text, the form kept inside the stored value. That is why null and an empty
    // text remain distinct after decryption.
    auto stored = [&](std::string_view json) { return *cipher.encrypt_data(json); };

    EXPECT_EQ(read_ok("webdav_url: " + stored("\"https://x\"") + "\n").webdav_url, "https://x");
    EXPECT_EQ(read_ok("webdav_url: " + stored("null") + "\n").webdav_url, std::nullopt);
    EXPECT_EQ(read_ok("webdav_url: " + stored("\"\"") + "\n").webdav_url, "");

    struct Case {
        std::string value;
        std::string failure;
    };
    // The cases fail at successive stages: base64 decoding, length checks, authentication, then
    // the JSON type. Twenty letters decode to 15 bytes and reach the tag check, while four decode
    // to 3 bytes and fail with another message.
    std::vector<Case> cases = {
        {"hunter2", "Invalid padding at line 3 column 1"},
        {"AAAAAAAAAAAAAAAAAAAA", "Decryption failed: data shorter than its tag at line 3 column 1"},
        {"AAAA", "Invalid encrypted data at line 3 column 1"},
        {"!!null hunter2", "invalid value: string, expected null at line 3 column 1"},
        {*testing::other_cipher().encrypt_data("\"https://x\""),
         "Decryption failed: the data was altered or encrypted with another key at line 3 column 1"},
        {stored("12345"), "invalid type: integer, expected a string at line 3 column 1"},
        {stored("hunter2"), "decrypted value is not valid JSON text at line 3 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto doc = read("# Norvane Config\n\nlanguage: en\nwebdav_password: " + c.value + "\n");
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().render(), c.failure);
        // Error texts must not repeat the stored or decrypted value, so these failures name a type
        // such as "integer" without its content, unlike those of ordinary fields.
        EXPECT_EQ(doc.error().render().find("hunter2"), std::string::npos);
        EXPECT_EQ(doc.error().render().find("12345"), std::string::npos);
    }
}

TEST(SettingsYaml, WebDavFailureStopsTheWholeRead) {
    auto doc = read("language: en\nwebdav_url: https://plain.example\npallow_port: 1\n");
    ASSERT_FALSE(doc);
    // A plain URL is not valid base64: the colon, character code 58, comes after the five letters
    // of `https`. The valid fields around it do not yield a partial document.
    EXPECT_TRUE(doc.error().render().starts_with("Invalid symbol 58, offset 5.")) << doc.error().render();
}

TEST(SettingsYaml, WrittenWebDavValuesUseAFreshNonceAndTheStoredForm) {
    IPallow doc;
    doc.webdav_password = "s3cret";
    std::string a = write(doc);
    std::string b = write(doc);
    // The same document and key give different text on each write, so written files cannot be
    // compared byte for byte.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find("s3cret"), std::string::npos);
    auto value = values::parse_yaml_value(a);
    const auto* stored = value->find("webdav_password");
    ASSERT_TRUE(stored && stored->is_string());
    auto plain = fixture_cipher().decrypt_data(stored->as_string());
    ASSERT_TRUE(plain);
    // The decrypted content keeps its JSON quotes; reading the document strips them.
    EXPECT_EQ(*plain, "\"s3cret\"");
}

}  // namespace
}  // namespace norvane::config
