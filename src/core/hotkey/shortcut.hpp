#pragma once
// The shortcut text stored in the settings ("Ctrl+Shift+D") and the hotkey
// functions a shortcut is bound to.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::hotkey {

struct Shortcut {
    enum Modifier : std::uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };
    std::uint8_t modifiers = 0;
    // The toolkit's key name ("d", "F5", "Page_Up", "KP_Add").
    std::string key;
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Modifiers first, then one key, joined by "+"; letter case does not matter.
Result<Shortcut> parse_shortcut(std::string_view text);
// The same for every text naming the same modifiers and key
// ("<Shift><Control>d" for "Ctrl+Shift+D" and "shift + control + d").
std::string accelerator(const Shortcut& shortcut);

enum class HotkeyFunction : std::uint8_t {
    OpenOrCloseDashboard,
    ClashModeRule,
    ClashModeGlobal,
    ClashModeDirect,
    ToggleSystemProxy,
    ToggleTunMode,
    EntryLightweightMode,
    ReactivateProfiles,
    Quit,
};
std::string_view function_name(HotkeyFunction function);
// Trims the text; the comparison is case-sensitive.
Result<HotkeyFunction> parse_hotkey_function(std::string_view text);

}  // namespace norvane::hotkey
