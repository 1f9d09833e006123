/*
 * Checks which installer language id an Updater picks from the setting and the system's preferred
 * languages, which a hook supplies in place of the real locale.
 */
#include <gtest/gtest.h>

#include "src/core/updater/updater.hpp"

namespace norvane::updater {
namespace {

TEST(InstallerLanguage, SettingThenSystemThenChinese) {
    struct Case {
        std::optional<std::string> setting;
        std::vector<std::string> system;
        std::string id;
    };
    // A known setting beats the system ("en" with ru_RU gives 1033); an empty or unknown one
    // yields to it.
    const Case cases[] = {
        {"ru", {}, "1049"},         {"zh-Hant-TW", {}, "2052"},
        {"en", {"ru_RU"}, "1033"},  {std::nullopt, {"ru_RU"}, "1049"},
        {"", {"ru_RU"}, "1049"},    {"xx-unknown", {"en_US"}, "1033"},
        {std::nullopt, {}, "2052"},
    };
    for (const Case& c : cases) {
        UpdaterHooks hooks;
        hooks.preferred_languages = [&] { return c.system; };
        Updater updater(UpdaterSettings{}, hooks);
        EXPECT_EQ(updater.installer_language_id(c.setting), c.id) << c.setting.value_or("(none)");
    }
}

}  // namespace
}  // namespace norvane::updater
