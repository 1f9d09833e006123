/*
 * Checks three operations on a settings document: merging a patch, choosing the start page route
 * and building the first-run document. The table-driven merge cases turn JSON text into a patch,
 * merge it into a known document and compare whole documents, so a change to an unrelated field
 * fails as well. The template tests pin the first-run values, walk the field table to find what is
 * left unset, and set the locale variables themselves so that the host's language has no say.
 */
#include "src/config/settings/ipallow.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/config/settings/pallow_fields.hpp"
#include "src/config/settings/pallow_template.hpp"
#include "src/config/settings/settings_json.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::config {
namespace {

using json = nlohmann::json;

// Turns patch text into a document. A rejected payload is recorded as a failure and yields an
// empty document, so the caller can go on. The error is rendered only in that case, because gtest
// evaluates the streamed text only when the check fails.
IPallow patch_of(std::string_view payload) {
    auto doc = read_pallow_settings_payload(json::parse(payload));
    EXPECT_TRUE(doc) << doc.error().render();
    return doc ? std::move(*doc) : IPallow{};
}

// The document that the merge cases start from, built anew on each call. It fills fields that the
// template leaves unset and turns `enable_auto_launch` on, so that a patch with false makes a
// visible change.
IPallow stored() {
    IPallow doc = pallow_settings_template_with_language("en");
    doc.hotkeys = std::vector<std::string>{"a,Ctrl+A", "b,Ctrl+B"};
    doc.enable_auto_launch = true;
    doc.webdav_url = "https://dav";
    doc.webdav_password = "pw";
    doc.theme_setting = IPallowTheme{};
    // Two members are set so that a member-by-member merge would show: after a patch with only
    // `error_color`, both must be gone.
    doc.theme_setting->primary_color = "#111";
    doc.theme_setting->font_family = "Sans";
    // Two keys for the same reason: replacing with {"c":3} must leave one key, where a merge would
    // leave three.
    doc.home_cards = OptionalJson(json::parse(R"({"a":1,"b":2})"));
    // Must survive each case; the patch that brings "p2" may neither add that entry nor drop "p1".
    doc.profile_dns_settings["p1"] = ProfileDnsSettings{true, "fp"};
    return doc;
}

TEST(MergePallowPatch, SetFieldsReplaceWholeAndUnsetFieldsStay) {
    struct Case {
        std::string name;
        std::string patch;
        std::function<void(IPallow&)> expect;  // turns the stored document into the expected one
    };
    std::vector<Case> cases = {
        {"empty patch", "{}", [](IPallow&) {}},
        {"nulls change nothing", R"({"webdav_url": null, "enable_auto_launch": null, "hotkeys": null})",
         [](IPallow&) {}},
        {"one flag", R"({"enable_system_proxy": true})", [](IPallow& d) { d.enable_system_proxy = true; }},
        {"false is a value", R"({"enable_auto_launch": false})",
         [](IPallow& d) { d.enable_auto_launch = false; }},
        {"empty list replaces", R"({"hotkeys": []})",
         [](IPallow& d) { d.hotkeys = std::vector<std::string>{}; }},
        {"record replaces whole", R"({"theme_setting": {"error_color": "red"}})",
         [](IPallow& d) {
             d.theme_setting = IPallowTheme{};
             d.theme_setting->error_color = "red";
         }},
        {"json value replaces whole", R"({"home_cards": {"c": 3}})",
         [](IPallow& d) { d.home_cards = OptionalJson(json::parse(R"({"c":3})")); }},
        {"dns table is never taken", R"({"profile_dns_settings": {"p2": {"enabled": false}}})",
         [](IPallow&) {}},
        {"webdav values", R"({"webdav_username": "u", "webdav_password": ""})",
         [](IPallow& d) {
             d.webdav_username = "u";
             d.webdav_password = "";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IPallow target = stored();
        merge_pallow_patch(target, patch_of(c.patch));
        // A second fresh document, changed only by the case's own function, stands for the full
        // expected result.
        IPallow expected = stored();
        c.expect(expected);
        EXPECT_EQ(target, expected);
    }
}

// Uses the first-run document as the patch for an empty target: the 48 fields the template sets
// must arrive, and the rest must stay unset.
TEST(MergePallowPatch, EveryFieldButTheDnsTableIsCopied) {
    IPallow patch = pallow_settings_template_with_language("de");
    patch.profile_dns_settings["x"] = ProfileDnsSettings{};
    IPallow target;
    merge_pallow_patch(target, patch);
    // The entry "x" was added to show that it is not copied; it is removed here so that the two
    // documents can be equal.
    patch.profile_dns_settings.clear();
    EXPECT_EQ(target, patch);
}

// A single leading slash passes with its query and fragment intact. Two slashes name a host,
// browsers read a backslash as a slash, and they drop a line break inside an address, so these
// forms fall back to "/".
TEST(StartPageRoute, OnlyRoutesOfTheFrontEndPass) {
    std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "/"},
        {"", "/"},
        {"/", "/"},
        {"/profile", "/profile"},
        {"/proxies?tab=2#x", "/proxies?tab=2#x"},
        {"//evil.example/", "/"},
        {"https://evil.example/", "/"},
        {"javascript:alert(1)", "/"},
        {"profile", "/"},
        {"/\\evil.example", "/"},
        {"/a\nb", "/"},
    };
    for (const auto& [stored, route] : cases) {
        IPallow doc;
        doc.start_page = stored;
        EXPECT_EQ(start_page_route(doc), route) << stored.value_or("(unset)");
    }
}

TEST(PallowTemplate, FirstRunValues) {
    IPallow d = pallow_settings_template_with_language("ko");
    EXPECT_EQ(d.language, "ko");
    // The three script lines have 38, 81 and 2 bytes with their line breaks, 121 in total; the
    // port placeholder is still unreplaced.
    EXPECT_EQ(d.pac_file_content->size(), 121u);
    EXPECT_EQ(d.pac_file_content,
              "function FindProxyForURL(url, host) {\n"
              "  return \"PROXY 127.0.0.1:%mixed-port%; SOCKS5 127.0.0.1:%mixed-port%; DIRECT;\";\n"
              "}\n");
    EXPECT_EQ(d.clash_core, "pallow-mihomo");
    EXPECT_EQ(d.pallow_mixed_port, 7897);
    EXPECT_EQ(d.pallow_socks_port, 7898);
    EXPECT_EQ(d.pallow_port, 7899);
    EXPECT_EQ(d.hover_jump_navigator_delay, 280u);
    EXPECT_EQ(d.auto_log_clean, 2);
    EXPECT_EQ(d.tray_proxy_groups_display_mode, "default");
    EXPECT_TRUE(d.profile_dns_settings.empty());

    // The fields whose first-run value is unset.
    std::set<std::string_view> unset;
    for (const auto& f : detail::kPallowFields) {
        if (!detail::field_is_set(d, f)) unset.insert(f.key);
    }
    // Compared as sets, so order is free, but a field that gains or loses a first-run value fails
    // until this list is changed too.
    EXPECT_EQ(unset, (std::set<std::string_view>{"app_log_level",
                                                 "tray_event",
                                                 "startup_script",
                                                 "menu_order",
                                                 "proxy_group_tools_position",
                                                 "enable_tun_mode",
                                                 "profile_dns_settings",
                                                 "system_proxy_bypass",
                                                 "theme_setting",
                                                 "web_ui_list",
                                                 "hotkeys",
                                                 "home_cards",
                                                 "default_latency_test",
                                                 "default_latency_timeout",
                                                 "enable_auto_delay_detection",
                                                 "auto_delay_detection_interval_minutes",
                                                 "proxy_layout_column",
                                                 "test_list",
                                                 "webdav_url",
                                                 "webdav_username",
                                                 "webdav_password"}));
}

TEST(PallowTemplate, LanguageFollowsTheSystemLocale) {
    using platform::testing::ScopedEnv;
    struct Case {
        std::optional<std::string> lc_all;
        std::string language;
    };
    std::vector<Case> cases = {
        {"de_DE.UTF-8", "de"}, {"ja_JP", "jp"}, {"zh_TW.UTF-8", "zhtw"},
        {"C", "zh"},           {"xx_YY", "zh"}, {std::nullopt, "zh"},
    };
    // These two variables are also locale sources, so they stay unset during the whole test;
    // otherwise the case without LC_ALL could pick up the host's language.
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv lang("LANG", std::nullopt);
    for (const auto& c : cases) {
        // Made inside the loop, so each case gets its own LC_ALL value.
        ScopedEnv all("LC_ALL", c.lc_all);
        EXPECT_EQ(pallow_settings_template().language, c.language) << c.lc_all.value_or("(unset)");
    }
}

}  // namespace
}  // namespace norvane::config
