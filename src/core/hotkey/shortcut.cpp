/*
 * Translates between the texts of the settings and the forms the hotkey code works with: shortcuts
 * to modifier bits and a toolkit key name, function names to enum values. parse_shortcut looks
 * tokens up in two upper-case tables and keeps the result in a Shortcut; accelerator writes that
 * out in one fixed form, so different spellings of the same keys compare equal. Function names go
 * both ways through a single table. Unknown or malformed text comes back as a failure whose
 * message quotes it.
 */
#include "src/core/hotkey/shortcut.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <utility>

#include "libs/codec/ascii.hpp"

namespace norvane::hotkey {

namespace {

// Keys are upper case because tokens are converted before the lookup. Several spellings share one
// bit, but "CmdOrCtrl" means Control while plain "Cmd" means Super.
const std::map<std::string, std::uint8_t, std::less<>>& modifier_names() {
    static const std::map<std::string, std::uint8_t, std::less<>> names = {
        {"ALT", Shortcut::Alt},
        {"OPTION", Shortcut::Alt},
        {"CTRL", Shortcut::Control},
        {"CONTROL", Shortcut::Control},
        {"CMDORCTRL", Shortcut::Control},
        {"CMDORCONTROL", Shortcut::Control},
        {"COMMANDORCTRL", Shortcut::Control},
        {"COMMANDORCONTROL", Shortcut::Control},
        {"SHIFT", Shortcut::Shift},
        {"SUPER", Shortcut::Super},
        {"CMD", Shortcut::Super},
        {"COMMAND", Shortcut::Super},
    };
    return names;
}

// Upper-case key names -> the toolkit's key names.
const std::map<std::string, std::string, std::less<>>& key_names() {
    // Built once, on first use, by a lambda called in place; the language makes this
    // initialization run only once, even with several threads.
    static const auto names = [] {
        std::map<std::string, std::string, std::less<>> m = {
            {"'", "apostrophe"},
            {",", "comma"},
            {"-", "minus"},
            {".", "period"},
            {"/", "slash"},
            {";", "semicolon"},
            {"=", "equal"},
            {"[", "bracketleft"},
            {"\\", "backslash"},
            {"]", "bracketright"},
            {"`", "grave"},
            {"UP", "Up"},
            {"DOWN", "Down"},
            {"LEFT", "Left"},
            {"RIGHT", "Right"},
            {"ARROWUP", "Up"},
            {"ARROWDOWN", "Down"},
            {"ARROWLEFT", "Left"},
            {"ARROWRIGHT", "Right"},
            {"HOME", "Home"},
            {"END", "End"},
            {"PAGEUP", "Page_Up"},
            {"PAGEDOWN", "Page_Down"},
            {"INSERT", "Insert"},
            {"DELETE", "Delete"},
            {"BACKSPACE", "BackSpace"},
            {"TAB", "Tab"},
            {"ENTER", "Return"},
            {"SPACE", "space"},
            {"ESC", "Escape"},
            {"ESCAPE", "Escape"},
            {"BACKQUOTE", "grave"},
            {"BACKSLASH", "backslash"},
            {"BRACKETLEFT", "bracketleft"},
            {"BRACKETRIGHT", "bracketright"},
            {"COMMA", "comma"},
            {"EQUAL", "equal"},
            {"MINUS", "minus"},
            {"PERIOD", "period"},
            {"QUOTE", "apostrophe"},
            {"SEMICOLON", "semicolon"},
            {"SLASH", "slash"},
            {"CAPSLOCK", "Caps_Lock"},
            {"NUMLOCK", "Num_Lock"},
            {"SCROLLLOCK", "Scroll_Lock"},
            {"PRINTSCREEN", "Print"},
            {"PAUSE", "Pause"},
            {"PAUSEBREAK", "Pause"},
            {"NUMADD", "KP_Add"},
            {"NUMPLUS", "KP_Add"},
            {"NUMPADADD", "KP_Add"},
            {"NUMPADPLUS", "KP_Add"},
            {"NUMSUBTRACT", "KP_Subtract"},
            {"NUMPADSUBTRACT", "KP_Subtract"},
            {"NUMMULTIPLY", "KP_Multiply"},
            {"NUMPADMULTIPLY", "KP_Multiply"},
            {"NUMDIVIDE", "KP_Divide"},
            {"NUMPADDIVIDE", "KP_Divide"},
            {"NUMDECIMAL", "KP_Decimal"},
            {"NUMPADDECIMAL", "KP_Decimal"},
            {"NUMENTER", "KP_Enter"},
            {"NUMPADENTER", "KP_Enter"},
            {"NUMEQUAL", "KP_Equal"},
            {"NUMPADEQUAL", "KP_Equal"},
            {"VOLUMEUP", "XF86AudioRaiseVolume"},
            {"VOLUMEDOWN", "XF86AudioLowerVolume"},
            {"VOLUMEMUTE", "XF86AudioMute"},
            {"AUDIOVOLUMEUP", "XF86AudioRaiseVolume"},
            {"AUDIOVOLUMEDOWN", "XF86AudioLowerVolume"},
            {"AUDIOVOLUMEMUTE", "XF86AudioMute"},
            {"MEDIAPLAY", "XF86AudioPlay"},
            {"MEDIAPAUSE", "XF86AudioPause"},
            {"MEDIAPLAYPAUSE", "XF86AudioPlay"},
            {"MEDIASTOP", "XF86AudioStop"},
            {"MEDIATRACKNEXT", "XF86AudioNext"},
            {"MEDIATRACKPREV", "XF86AudioPrev"},
            {"MEDIATRACKPREVIOUS", "XF86AudioPrev"},
        };
        for (char c = 'A'; c <= 'Z'; ++c) {
            // Letters map to lower case, so "D", "d" and "KeyD" all give "d", and the result does
            // not depend on how the user typed it.
            std::string lower(1, static_cast<char>(c - 'A' + 'a'));
            m[std::string(1, c)] = lower;
            m["KEY" + std::string(1, c)] = lower;
        }
        // The plain digit and its DIGIT name mean the main row, the NUM and NUMPAD names the
        // keypad: "1" and "Digit1" give "1", "Num1" gives "KP_1".
        for (char c = '0'; c <= '9'; ++c) {
            m[std::string(1, c)] = std::string(1, c);
            m["DIGIT" + std::string(1, c)] = std::string(1, c);
            m["NUM" + std::string(1, c)] = "KP_" + std::string(1, c);
            m["NUMPAD" + std::string(1, c)] = "KP_" + std::string(1, c);
        }
        // The names stay as they are, but they need entries to be recognized at all: "f12" is
        // found as "F12", while "F25" fails.
        for (int f = 1; f <= 24; ++f) m[fmt::format("F{}", f)] = fmt::format("F{}", f);
        return m;
    }();
    return names;
}

// Ignores case but does not trim; that is left to the caller. The message quotes the token in its
// original spelling.
Result<std::string> key_name(std::string_view token) {
    auto it = key_names().find(codec::ascii_upper(token));
    if (it == key_names().end())
        return fail(fmt::format(
            "Couldn't recognize \"{}\" as a valid key for hotkey, expected one of the known key names",
            token));
    return it->second;
}

// The rows must follow the order of the enum's values, starting at 0, because function_name uses
// the value as an index. A new function needs its row at the matching place and a larger array
// size.
constexpr std::array<std::pair<HotkeyFunction, std::string_view>, 9> kFunctions = {{
    {HotkeyFunction::OpenOrCloseDashboard, "open_or_close_dashboard"},
    {HotkeyFunction::ClashModeRule, "clash_mode_rule"},
    {HotkeyFunction::ClashModeGlobal, "clash_mode_global"},
    {HotkeyFunction::ClashModeDirect, "clash_mode_direct"},
    {HotkeyFunction::ToggleSystemProxy, "toggle_system_proxy"},
    {HotkeyFunction::ToggleTunMode, "toggle_tun_mode"},
    {HotkeyFunction::EntryLightweightMode, "entry_lightweight_mode"},
    {HotkeyFunction::ReactivateProfiles, "reactivate_profiles"},
    {HotkeyFunction::Quit, "quit"},
}};

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut shortcut;
    // A text without "+" goes straight to the key table: it is not trimmed, so " F5" fails, and a
    // lone modifier such as "Shift" fails as an unknown key.
    if (text.find('+') == std::string_view::npos) {
        auto key = key_name(text);
        if (!key) return fail(std::move(key.error()));
        shortcut.key = std::move(*key);
        return shortcut;
    }
    auto invalid = [&] {
        return fail(
            fmt::format("Invalid hotkey format: \"{}\", an accelerator should have the modifiers first "
                        "and only one main key, for example: \"Shift + Alt + K\"",
                        text));
    };
    std::string_view rest = text;
    bool have_key = false;
    // Takes one token per round. For "Ctrl+D+Shift" the first sets the Control bit, the second
    // stores "d" and sets have_key, and the third is refused because a main key is already there.
    while (true) {
        auto plus = rest.find('+');
        // For the last token `plus` is npos, and substr then returns the whole remainder.
        std::string_view token = codec::trim_unicode_space(rest.substr(0, plus));
        // Comes before the main key check, so "Ctrl+D+" is reported as an empty token and not as a
        // wrong format. It also means that "+" itself cannot be written as a key.
        if (token.empty()) return fail(fmt::format("Found empty token while parsing hotkey: {}", text));
        if (have_key) return invalid();
        auto modifier = modifier_names().find(codec::ascii_upper(token));
        if (modifier != modifier_names().end()) {
            // Repeating a modifier changes nothing: "Ctrl+Control+D" sets the same bit twice.
            shortcut.modifiers |= modifier->second;
        } else {
            auto key = key_name(token);
            if (!key) return fail(std::move(key.error()));
            shortcut.key = std::move(*key);
            have_key = true;
        }
        if (plus == std::string_view::npos) break;
        rest = rest.substr(plus + 1);
    }
    // Reached with modifiers alone, as in "Ctrl+Shift".
    if (!have_key) return invalid();
    return shortcut;
}

// The modifiers come out in the order Shift, Control, Alt, Super whatever the text had.
// register_hotkey and unregister_hotkey find a shortcut by this string, so changing the order or
// the spelling changes the identity of every shortcut.
std::string accelerator(const Shortcut& shortcut) {
    std::string out;
    if (shortcut.modifiers & Shortcut::Shift) out += "<Shift>";
    if (shortcut.modifiers & Shortcut::Control) out += "<Control>";
    if (shortcut.modifiers & Shortcut::Alt) out += "<Alt>";
    if (shortcut.modifiers & Shortcut::Super) out += "<Super>";
    return out + shortcut.key;
}

std::string_view function_name(HotkeyFunction function) {
    // Indexes without a range check, so the value must be one of the enum's own.
    return kFunctions[static_cast<std::size_t>(function)].second;
}

// Trims and then compares exactly: " quit\t" is found, "Quit" is not. The failure quotes the
// untrimmed text, so stray spaces stay visible in the log.
Result<HotkeyFunction> parse_hotkey_function(std::string_view text) {
    std::string_view trimmed = codec::trim_unicode_space(text);
    for (const auto& [function, name] : kFunctions) {
        if (name == trimmed) return function;
    }
    return fail(fmt::format("invalid hotkey function: {}", text));
}

}  // namespace norvane::hotkey
