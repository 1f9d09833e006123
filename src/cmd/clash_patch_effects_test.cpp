/*
 * Runs the patch classification over a table of small YAML texts and compares both the effects and
 * the warning logged. The texts go through the YAML parser, so keys arrive with the types it gives
 * them, such as a number for 7. The rows cover single keys, keys whose effects compete, unknown
 * keys and the empty mapping.
 */
#include "src/cmd/clash_patch_effects.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::cmd {
namespace {

// Both "mode" rows expect the same set although their values differ. "Mode" with a capital is an
// unknown key, which pins the match as case-sensitive.
TEST(ClashPatchEffects, FollowTheKeysNotTheirValues) {
    using E = PatchEffect;
    struct Case {
        std::string_view patch;
        std::set<E> effects;
        std::string_view warning;  // the unknown key's line, if any
    } cases[] = {
        {"mode: rule", {E::ReloadConfig, E::UpdateTrayMenu, E::UpdateTrayIcon}, ""},
        {"mode: global", {E::ReloadConfig, E::UpdateTrayMenu, E::UpdateTrayIcon}, ""},
        {"{mode: rule, allow-lan: true}", {E::ReloadConfig}, ""},
        {"{mode: rule, secret: s}", {E::RestartCore}, ""},
        {"{external-controller: '127.0.0.1:9090', allow-lan: true}", {E::RestartCore}, ""},
        {"log-level: debug",
         {E::ReloadConfig},
         "[Config] Unregistered Clash configuration key String(\"log-level\"); reloading configuration"},
        {"Mode: rule",
         {E::ReloadConfig},
         "[Config] Unregistered Clash configuration key String(\"Mode\"); reloading configuration"},
        {"7: x",
         {E::ReloadConfig},
         "[Config] Unregistered Clash configuration key Number(7); reloading configuration"},
        {"{}", {E::ReloadConfig}, ""},
    };
    for (const auto& c : cases) {
        auto parsed = values::parse_yaml_value(c.patch);
        // Fatal because the parsed value is dereferenced below; the rows after a failing one do
        // not run.
        ASSERT_TRUE(parsed) << c.patch;
        // Made anew for each row and after parsing, so the records counted below come from this
        // row's classification.
        logging::RecordCapture capture;
        EXPECT_EQ(classify_clash_patch_effects(parsed->as_mapping()), c.effects) << c.patch;
        auto records = capture.records();
        if (c.warning.empty()) {
            EXPECT_TRUE(records.empty()) << c.patch;
        } else {
            // Fatal as well, since records[0] must exist for the next check.
            ASSERT_EQ(records.size(), 1u) << c.patch;
            EXPECT_EQ(records[0].message, c.warning);
        }
    }
}

}  // namespace
}  // namespace norvane::cmd
