#include "src/app/desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvane::app {
namespace {

// The program's own table: every item of the tray and every hotkey function
// has its action, so none is found missing only by a user's click.
TEST(DesktopActions, TheProgramsTableHasNoEmptySlot) {
    DesktopActions table = build_desktop_actions();
    EXPECT_EQ(empty_action_slots(table), std::vector<std::string>{});
}

// A table with a hole is refused at start, naming each hole.
TEST(DesktopActions, ATableWithAnEmptySlotIsRefused) {
    struct Case {
        const char* slot;
        void (*clear)(DesktopActions&);
    };
    const Case cases[] = {
        {"tray.quit", [](DesktopActions& t) { t.tray.quit = nullptr; }},
        {"tray.change_clash_mode", [](DesktopActions& t) { t.tray.change_clash_mode = nullptr; }},
        {"hotkeys.quit", [](DesktopActions& t) { t.hotkeys.quit = nullptr; }},
        {"hotkeys.change_clash_mode", [](DesktopActions& t) { t.hotkeys.change_clash_mode = nullptr; }},
        {"tray.switch_node", [](DesktopActions& t) { t.tray.switch_node = nullptr; }},
    };
    for (const Case& c : cases) {
        DesktopActions table = build_desktop_actions();
        c.clear(table);
        EXPECT_EQ(empty_action_slots(table), std::vector<std::string>{c.slot});
        Status installed = install_action_table(std::move(table));
        ASSERT_FALSE(installed) << c.slot;
        EXPECT_NE(installed.error().render().find(c.slot), std::string::npos) << installed.error().render();
    }
}

}  // namespace
}  // namespace norvane::app
