#pragma once
// The desktop services that live beside the windows: the tray icon with its
// menu, global shortcuts and desktop notifications. Their implementations
// arrive with their own work and install themselves on the App; until then
// the App reports them as absent.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::shell {

struct MenuEntry {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;
    // Present for check items.
    std::optional<bool> checked;
    // The shortcut shown beside the text, in the settings' form ("Ctrl+Q"); empty for none.
    std::string accelerator;
    std::vector<MenuEntry> submenu;
    // A submenu even when it holds no entries.
    bool is_submenu = false;
};

class Tray {
public:
    virtual ~Tray() = default;
    // Encoded image bytes (PNG or ICO).
    virtual Status set_icon(std::span<const std::uint8_t> image) = 0;
    virtual Status set_tooltip(std::string_view text) = 0;
    virtual Status set_menu(const std::vector<MenuEntry>& entries) = 0;
    virtual Status set_show_menu_on_left_click(bool on) = 0;
    // Where clicks on menu items go (by item id), on the main thread.
    virtual void set_menu_handler(std::function<void(std::string id)> handler) = 0;
    // Where a primary activation of the icon goes (the tray host's left
    // click), on the main thread.
    virtual void set_activate_handler(std::function<void()> handler) = 0;
};

enum class ShortcutState : std::uint8_t { Pressed, Released };

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // `accelerator` in the toolkit's form ("<Control><Shift>d"). The handler
    // runs on the main thread for every press and release; where the desktop
    // reports presses only, the release follows the press at once.
    virtual Status register_shortcut(std::string accelerator, std::function<void(ShortcutState)> handler) = 0;
    virtual Status unregister_shortcut(std::string_view accelerator) = 0;
    virtual Status unregister_all() = 0;
    virtual bool is_registered(std::string_view accelerator) const = 0;
};

class Notifications {
public:
    // Gets the desktop's answer to one notification, once, on any thread.
    using Outcome = std::function<void(Status)>;

    virtual ~Notifications() = default;
    // Hands the notification to the desktop and returns without waiting for
    // the notification service. `outcome`, when given, learns whether it was
    // shown: a desktop without the service says so at once, and one that does
    // not answer is given up after the service's time limit. Both texts are
    // shown as plain text, never read as markup.
    virtual void show(std::string_view title, std::string_view body, Outcome outcome = {}) = 0;
};

}  // namespace norvane::shell
