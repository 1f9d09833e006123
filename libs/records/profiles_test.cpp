/*
 * Checks the profiles document, the records inside its items and the file name rule with
 * GoogleTest. One sample document feeds the round trips, in which it is read, written as YAML or
 * JSON, read again and compared. Edge cases sit in tables whose rows pair an input with the
 * expected value or failure text, so a new case is a new row. ASSERT guards results that later
 * lines dereference, since it ends the test at once, while EXPECT lets the rest go on.
 */
#include "libs/records/profiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace norvane::config {
namespace {

// Tests rely on these items by index: item 0 has every key of the item record plus an unknown one,
// item 1 a quoted number as its name, item 2 a null updated and an empty option, and item 3 an
// anchor. Reordering them breaks those checks.
constexpr std::string_view kProfiles = R"(# Profiles Config for Norvane

current: RkXq3vN8aB2c
items:
- uid: RkXq3vN8aB2c
  type: remote
  name: 机场订阅
  file: RkXq3vN8aB2c.yaml
  desc: "auto: every 12h"
  url: https://sub.example.com/api/v1/client/subscribe?token=abc&flag=meta
  selected:
  - name: 🚀 节点选择
    now: 🇭🇰 香港节点
  - name: 🇭🇰 香港节点
    now: 🇭🇰 香港 03 | IEPL
  -
  extra:
    upload: 3870263912
    download: 125828997120
    total: 536870912000
    expire: 1767196799
  updated: 1741915961
  option:
    user_agent: norvane/0.1.0
    with_proxy: false
    self_proxy: true
    update_interval: 720
    timeout_seconds: 30
    allow_auto_update: true
    merge: mAb3dE5fG7hI
    script: sQw1eR2tY3uI
    rules: rZx9cV8bN7mM
    proxies: pLk4jH5gF6dS
    groups: gPo0iU9yT8rE
  home: https://example.com/user
  owner: user@example.com#svc-1
  future-field: {kept: [1, 2]}
- uid: Lfile0000001
  type: local
  name: '123'
  file: Lfile0000001.yaml
  updated: 1700000000
- uid: mAb3dE5fG7hI
  type: merge
  name: Merge
  file: mAb3dE5fG7hI.yaml
  updated: null
  option: {}
- &script
  uid: sQw1eR2tY3uI
  type: script
  name: Script
  file: sQw1eR2tY3uI.js
  updated: 1700000001
)";

// Compares the two structures and not the texts, because the written text differs from the sample:
// future-field was skipped by the first read and cannot come back.
TEST(ProfilesYaml, DocumentSurvivesReadWriteRead) {
    auto first = read_profiles_yaml(kProfiles);
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(first->current, "RkXq3vN8aB2c");
    ASSERT_TRUE(first->items);
    ASSERT_EQ(first->items->size(), 4u);
    const PrfItem& remote = first->items->at(0);
    EXPECT_EQ(remote.itype, "remote");
    ASSERT_TRUE(remote.selected);
    ASSERT_EQ(remote.selected->size(), 3u);
    EXPECT_EQ(remote.selected->at(1).now, "🇭🇰 香港 03 | IEPL");
    // The bare dash in the sample counts as an entry with both fields unset; dropping it would
    // make the size 2.
    EXPECT_EQ(remote.selected->at(2), PrfSelected{});
    // The download figure 125828997120 is above the 32-bit limit of 4294967295, so these fields
    // need 64 bits.
    EXPECT_EQ(remote.extra, (PrfExtra{3870263912, 125828997120, 536870912000, 1767196799}));
    ASSERT_TRUE(remote.option);
    EXPECT_EQ(remote.option->update_interval, 720u);
    EXPECT_EQ(remote.option->self_proxy, true);
    // A key the sample does not give stays unset, which is not the same as false.
    EXPECT_FALSE(remote.option->danger_accept_invalid_certs);
    EXPECT_EQ(first->items->at(1).name, "123");
    // An empty mapping is a present option with no field set, whereas the null updated on the same
    // item leaves that field absent.
    EXPECT_EQ(first->items->at(2).option, PrfOption{});
    EXPECT_FALSE(first->items->at(2).updated);

    auto text = write_profiles_yaml(*first);
    ASSERT_TRUE(text) << text.error().render();
    // With start position 0, rfind can match only at the beginning, so this is a prefix test. It
    // pins the header, the empty line and current as the first key.
    EXPECT_EQ(text->rfind("# Profiles Config for Norvane\n\ncurrent: ", 0), 0u) << *text;
    EXPECT_EQ(text->find("future-field"), std::string::npos);
    auto second = read_profiles_yaml(*text);
    ASSERT_TRUE(second) << second.error().render() << "\n" << *text;
    EXPECT_EQ(*second, *first);
}

TEST(ProfilesYaml, WritesTheAlwaysKeysAndLeavesOutTheRest) {
    IProfiles doc;
    doc.items = std::vector<PrfItem>{PrfItem{}};
    doc.items->front().uid = "L1";
    doc.items->front().file_data = "never written";
    auto text = write_profiles_yaml(doc);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        "# Profiles Config for Norvane\n\ncurrent: null\nitems:\n- uid: L1\n  type: null\n  name: null\n"
        "  file: null\n  updated: null\n");
    auto back = read_profiles_yaml(*text);
    ASSERT_TRUE(back);
    // Equality covers file_data too, and the copy read from text cannot have it, so it is cleared
    // before comparing.
    doc.items->front().file_data.reset();
    EXPECT_EQ(*back, doc);

    // With both fields unset, reading the text back must give no list, not an empty one.
    auto none = write_profiles_yaml(IProfiles{});
    ASSERT_TRUE(none);
    auto none_back = read_profiles_yaml(*none);
    ASSERT_TRUE(none_back);
    EXPECT_FALSE(none_back->items);

    // Presence decides what is written, not the value: the flag is false and the list has no
    // entries, yet both appear in the JSON, while desc, url, extra, home and owner do not.
    PrfItem only_flag;
    only_flag.option = PrfOption{};
    only_flag.option->allow_auto_update = false;
    only_flag.selected = std::vector<PrfSelected>{};
    std::string json;
    write_prf_item_json(json, only_flag);
    EXPECT_EQ(json, R"({"uid":null,"type":null,"name":null,"file":null,"selected":[],"updated":null,)"
                    R"("option":{"allow_auto_update":false}})");
}

TEST(ProfilesYaml, JsonFormHasTheFileKeysInOrder) {
    auto doc = read_profiles_yaml(kProfiles);
    ASSERT_TRUE(doc);
    std::string out;
    write_profiles_json(out, *doc);
    // ordered_json keeps the keys as they were written; plain nlohmann::json sorts them by name,
    // which would hide a wrong order.
    auto json = nlohmann::ordered_json::parse(out);
    std::vector<std::string> keys;
    for (auto it = json["items"][0].begin(); it != json["items"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uid", "type", "name", "file", "desc", "url", "selected",
                                              "extra", "updated", "option", "home", "owner"}));
    EXPECT_EQ(json["items"][0]["selected"][2].dump(), R"({"name":null,"now":null})");
    EXPECT_EQ(json["items"][2]["updated"], nullptr);
}

// Sends the nested records of each item through JSON and back. Only item 0 has selected and extra;
// items 0 and 2 have option, which for item 2 is an empty object. Absent records have no key in
// the JSON, so the checks are skipped for them.
TEST(ProfilesYaml, ItemRecordsSurviveTheirJsonForms) {
    auto doc = read_profiles_yaml(kProfiles);
    ASSERT_TRUE(doc);
    for (const PrfItem& item : *doc->items) {
        std::string out;
        write_prf_item_json(out, item);
        auto json = nlohmann::json::parse(out);
        if (item.selected) {
            auto selected = visit_prf_selected_list_json(json["selected"]);
            ASSERT_TRUE(selected) << selected.error().render();
            EXPECT_EQ(*selected, item.selected);
        }
        if (item.extra) {
            auto extra = visit_prf_extra_json(json["extra"]);
            ASSERT_TRUE(extra) << extra.error().render();
            EXPECT_EQ(*extra, item.extra);
        }
        if (item.option) {
            auto option = visit_prf_option_json(json["option"]);
            ASSERT_TRUE(option) << option.error().render();
            EXPECT_EQ(*option, item.option);
        }
    }
}

// Each row is a text that must be read without failure and a check on the outcome. Empty text, a
// lone header and a lone --- mean an empty document, and items with no value or with null means no
// list. In the last two rows one alias stands for the key name and the other for a whole item, so
// aliases must be resolved before a key or a node kind is looked at.
TEST(ProfilesYaml, ReadsEdgeForms) {
    struct Case {
        std::string_view text;
        std::function<void(const IProfiles&)> check;
    };
    auto item = [](const IProfiles& d) -> const PrfItem& { return d.items->at(0); };
    const Case cases[] = {
        {"", [](const IProfiles& d) { EXPECT_EQ(d, IProfiles{}); }},
        {"# Profiles Config for Norvane\n", [](const IProfiles& d) { EXPECT_EQ(d, IProfiles{}); }},
        {"---\n", [](const IProfiles& d) { EXPECT_EQ(d, IProfiles{}); }},
        {"items:\n", [](const IProfiles& d) { EXPECT_FALSE(d.items); }},
        {"items: null\n", [](const IProfiles& d) { EXPECT_FALSE(d.items); }},
        {"items: []\n", [](const IProfiles& d) { EXPECT_EQ(d.items->size(), 0u); }},
        {"items:\n-\n", [&](const IProfiles& d) { EXPECT_EQ(item(d), PrfItem{}); }},
        {"items:\n- uid: a\n  future: [1, {x: y}]\n",
         [&](const IProfiles& d) { EXPECT_EQ(item(d).uid, "a"); }},
        {"items:\n- Type: remote\n", [&](const IProfiles& d) { EXPECT_FALSE(item(d).itype); }},
        {"items:\n- type: 123\n  updated: 42\n",
         [&](const IProfiles& d) {
             // An unquoted 123 is taken as text for a text field, while the same kind of scalar is
             // a number for updated.
             EXPECT_EQ(item(d).itype, "123");
             EXPECT_EQ(item(d).updated, 42u);
         }},
        {"current: nobody\nitems: []\n", [](const IProfiles& d) { EXPECT_EQ(d.current, "nobody"); }},
        {"items:\n- selected:\n  - name: 123\n    type: x\n  -\n",
         [&](const IProfiles& d) {
             EXPECT_EQ(item(d).selected, (std::vector<PrfSelected>{{"123", {}}, {}}));
         }},
        {"items:\n- extra:\n", [&](const IProfiles& d) { EXPECT_FALSE(item(d).extra); }},
        {"items:\n- extra: {upload: 0x10, download: 18446744073709551615, total: 0, expire: 0, Upload: 9}\n",
         [&](const IProfiles& d) {
             // 0x10 is read as 16, and 18446744073709551615 is the largest 64-bit value. Upload
             // differs in case from upload, so it neither replaces the 16 nor counts as a
             // duplicate.
             EXPECT_EQ(item(d).extra, (PrfExtra{16, UINT64_MAX, 0, 0}));
         }},
        {"items:\n- option: {with_proxy: ~, With_Proxy: true, user_agent: 123, x: {y: [1]}}\n",
         [&](const IProfiles& d) {
             // The tilde is a null, so with_proxy is unset, and With_Proxy does not fill it
             // because keys are matched by exact case.
             EXPECT_FALSE(item(d).option->with_proxy);
             EXPECT_EQ(item(d).option->user_agent, "123");
         }},
        {"k: &n name\nitems:\n- selected:\n  - *n : G\n",
         [&](const IProfiles& d) { EXPECT_EQ(item(d).selected->at(0).name, "G"); }},
        {"base: &b {uid: x, name: n}\nitems:\n- *b\n",
         [&](const IProfiles& d) { EXPECT_EQ(item(d).name, "n"); }},
    };
    for (const Case& c : cases) {
        auto doc = read_profiles_yaml(c.text);
        ASSERT_TRUE(doc) << c.text << ": " << doc.error().render();
        c.check(*doc);
    }
}

TEST(ProfilesYaml, FailureTextsNameThePlace) {
    struct Case {
        std::string_view text, error;
    };
    for (const Case& c : {
             // An explicit null fails at the root or as a list entry, where an empty document or a
             // bare dash is accepted. Quoted numbers, yes and on stay strings, so they fail for
             // numbers, booleans and records. 18446744073709551616 is one above the 64-bit
             // maximum. Upload does not satisfy the required upload, so that field is still
             // reported missing.
             Case{"null\n", "invalid type: unit value, expected struct IProfiles at line 1 column 1"},
             Case{"~\n", "invalid type: unit value, expected struct IProfiles at line 1 column 1"},
             Case{"- a\n", "invalid type: sequence, expected struct IProfiles at line 1 column 1"},
             Case{"items: x\n", "items: invalid type: string \"x\", expected a sequence at line 1 column 8"},
             Case{"items:\n- null\n",
                  "items[0]: invalid type: unit value, expected struct PrfItem at line 2 column 3"},
             Case{"items:\n- uid: a\n  uid: b\n", "items[0]: duplicate field `uid` at line 3 column 3"},
             Case{"current: a\ncurrent: b\n", "duplicate field `current` at line 2 column 1"},
             Case{"items:\n- updated: '42'\n",
                  "items[0].updated: invalid type: string \"42\", expected usize at line 2 column 12"},
             Case{"items:\n- updated: -1\n", "items[0].updated: invalid type: integer `-1`, expected usize"},
             Case{"items:\n- selected:\n  - null\n",
                  "items[0].selected[0]: invalid type: unit value, expected struct PrfSelected"},
             Case{"items:\n- selected:\n  - ~\n",
                  "items[0].selected[0]: invalid type: unit value, expected struct PrfSelected"},
             Case{"items:\n- selected:\n  - {name: a, name: b}\n",
                  "items[0].selected[0]: duplicate field `name`"},
             Case{"items:\n- extra: {}\n", "items[0].extra: missing field `upload`"},
             Case{"items:\n- extra: {upload: 1, download: 2}\n", "items[0].extra: missing field `total`"},
             Case{"items:\n- extra: {Upload: 1, TOTAL: 2}\n", "items[0].extra: missing field `upload`"},
             Case{"items:\n- extra: {upload: '10'}\n",
                  "items[0].extra.upload: invalid type: string \"10\", expected u64"},
             Case{"items:\n- extra: {upload: 18446744073709551616}\n", "items[0].extra.upload: invalid type"},
             Case{"items:\n- extra: [1, 2, 3, 4]\n",
                  "items[0].extra: invalid type: sequence, expected struct PrfExtra"},
             Case{"items:\n- option: {merge: a, merge: b}\n", "items[0].option: duplicate field `merge`"},
             Case{"items:\n- option: on\n",
                  "items[0].option: invalid type: string \"on\", expected struct PrfOption"},
             Case{"items:\n- option: {with_proxy: yes}\n",
                  "items[0].option.with_proxy: invalid type: string \"yes\", expected a boolean"},
             Case{"items:\n- {[a]: 1}\n", "items[0]: invalid type: sequence, expected field identifier"},
             Case{"a: 1\n---\nb: 2\n",
                  "deserializing from YAML containing more than one document is not supported"},
         }) {
        auto doc = read_profiles_yaml(c.text);
        ASSERT_FALSE(doc) << c.text;
        // Only the start of the text is compared, so a row may leave out the position or the tail
        // of a message.
        EXPECT_EQ(doc.error().render().rfind(c.error, 0), 0u) << c.text << "gave " << doc.error().render();
    }
    // The 130 nested sequences go past the limit of 128 that read_profiles_yaml sets.
    std::string deep = "items:\n- option: " + std::string(130, '[') + std::string(130, ']') + "\n";
    auto doc = read_profiles_yaml(deep);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().render().find("recursion limit exceeded"), std::string::npos)
        << doc.error().render();
}

// An entry may be an object or an array read by position, name and then now. A shorter array
// leaves the rest unset and a third element is an error. A null means no list when it stands for
// the whole value, but fails as an entry. Unlike the YAML reader, this one refuses a number as a
// name.
TEST(ProfileRecordsJson, SelectedChoices) {
    struct Case {
        std::string_view json;
        std::optional<std::vector<PrfSelected>> list;
        std::string_view error;
    };
    for (const Case& c : {
             Case{"null", std::nullopt, ""},
             Case{R"([["G","N"]])", std::vector<PrfSelected>{{"G", "N"}}, ""},
             Case{R"([["G"]])", std::vector<PrfSelected>{{"G", {}}}, ""},
             Case{R"([[]])", std::vector<PrfSelected>{{}}, ""},
             Case{R"([{"name":null,"now":"n","extra":1}])", std::vector<PrfSelected>{{{}, "n"}}, ""},
             Case{R"([["a","b","c"]])", std::nullopt, "invalid length 3, expected fewer elements in array"},
             Case{R"([{"name":5}])", std::nullopt, "invalid type: integer `5`, expected a string"},
             Case{R"([null])", std::nullopt, "invalid type: null, expected struct PrfSelected"},
             Case{R"({})", std::nullopt, "invalid type: map, expected a sequence"},
         }) {
        auto r = visit_prf_selected_list_json(nlohmann::json::parse(c.json));
        // An empty error marks a row that must succeed, so null input is a success that holds no
        // value, not a failure.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().render();
            EXPECT_EQ(*r, c.list) << c.json;
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().render(), c.error) << c.json;
        }
    }
}

// The four numbers are required, so an array needs exactly four elements, and three or five fail
// with different texts. The integer -1 is out of range and gives invalid value, while 1.5 and a
// quoted 1 give invalid type.
TEST(ProfileRecordsJson, Usage) {
    struct Case {
        std::string_view json;
        std::optional<PrfExtra> extra;
        std::string_view error;
    };
    for (const Case& c : {
             Case{"null", std::nullopt, ""},
             Case{"[1,2,3,4]", PrfExtra{1, 2, 3, 4}, ""},
             Case{R"({"upload":1,"download":2,"total":3,"expire":4,"fifth":true})", PrfExtra{1, 2, 3, 4}, ""},
             Case{"[1,2,3]", std::nullopt, "invalid length 3, expected struct PrfExtra with 4 elements"},
             Case{"[1,2,3,4,5]", std::nullopt, "invalid length 5, expected fewer elements in array"},
             Case{"{}", std::nullopt, "missing field `upload`"},
             Case{R"({"upload":-1,"download":2,"total":3,"expire":4})", std::nullopt,
                  "invalid value: integer `-1`, expected u64"},
             Case{R"({"upload":1.5,"download":2,"total":3,"expire":4})", std::nullopt,
                  "invalid type: floating point `1.5`, expected u64"},
             Case{R"({"upload":"1","download":2,"total":3,"expire":4})", std::nullopt,
                  "invalid type: string \"1\", expected u64"},
             Case{"true", std::nullopt, "invalid type: boolean `true`, expected struct PrfExtra"},
         }) {
        auto r = visit_prf_extra_json(nlohmann::json::parse(c.json));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().render();
            EXPECT_EQ(*r, c.extra) << c.json;
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().render(), c.error) << c.json;
        }
    }
}

// Unlike the usage record, options may be partial: an empty object or array gives a record with no
// field set, and a two-element array fills user_agent and with_proxy.
TEST(ProfileRecordsJson, Options) {
    // Expected from both the array row and the object row: there User_Agent is skipped as unknown,
    // and a null merge equals leaving it out.
    PrfOption ua;
    ua.user_agent = "UA";
    ua.with_proxy = true;
    struct Case {
        std::string_view json;
        std::optional<PrfOption> option;
        std::string_view error;
    };
    for (const Case& c : {
             Case{"null", std::nullopt, ""},
             Case{"{}", PrfOption{}, ""},
             Case{"[]", PrfOption{}, ""},
             Case{R"(["UA",true])", ua, ""},
             Case{R"({"user_agent":"UA","with_proxy":true,"User_Agent":"x","merge":null})", ua, ""},
             Case{R"({"user_agent":123})", std::nullopt, "invalid type: integer `123`, expected a string"},
             Case{R"({"timeout_seconds":-5})", std::nullopt, "invalid value: integer `-5`, expected u64"},
             Case{R"({"update_interval":1.5})", std::nullopt,
                  "invalid type: floating point `1.5`, expected u64"},
             Case{R"({"with_proxy":"true"})", std::nullopt,
                  "invalid type: string \"true\", expected a boolean"},
             Case{"[null,null,null,null,null,null,null,null,null,null,null,null,null]", std::nullopt,
                  "invalid length 13, expected fewer elements in array"},
             Case{R"("x")", std::nullopt, "invalid type: string \"x\", expected struct PrfOption"},
         }) {
        auto r = visit_prf_option_json(nlohmann::json::parse(c.json));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().render();
            EXPECT_EQ(*r, c.option) << c.json;
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().render(), c.error) << c.json;
        }
    }
}

TEST(ProfileItemSafety, FileNames) {
    for (std::string_view name : {"RkXq3vN8aB2c.yaml", "sQw1eR2tY3uI.js", "名字.yaml"}) {
        EXPECT_TRUE(check_profile_file_name(name)) << name;
    }
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of each literal, so the last name is three characters long;
    // built from a plain char pointer it would stop at the NUL and be tested as a, which passes.
    for (std::string_view name : {""sv, "."sv, ".."sv, "../pallow.yaml"sv, "a/b.yaml"sv, "a\\b.yaml"sv,
                                  "C:evil.yaml"sv, "x..yaml"sv, "a\0b"sv}) {
        EXPECT_FALSE(check_profile_file_name(name)) << name;
    }
}

}  // namespace
}  // namespace norvane::config
