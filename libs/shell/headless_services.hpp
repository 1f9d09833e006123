#pragma once
// The desktop services of the headless shell: they record what the program
// asked of them, let a test press a shortcut or click a menu item, and can be
// told to fail.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/shell/seams.hpp"

namespace norvane::shell {

class HeadlessTray : public Tray {
public:
    Status set_icon(std::span<const std::uint8_t> image) override;
    Status set_tooltip(std::string_view text) override;
    Status set_menu(const std::vector<MenuEntry>& entries) override;
    Status set_show_menu_on_left_click(bool on) override;
    void set_menu_handler(std::function<void(std::string id)> handler) override;
    void set_activate_handler(std::function<void()> handler) override;

    std::vector<MenuEntry> menu() const;
    // The image of the last icon the program set.
    std::vector<std::uint8_t> icon() const;
    // The entry with this id anywhere in the menu; null when there is none.
    std::optional<MenuEntry> find(std::string_view id) const;
    std::optional<bool> menu_on_left_click() const;
    // The user clicks the item; false when no item has the id.
    bool click(std::string_view id);
    // The user clicks the icon itself; false when nothing listens.
    bool activate();
    void set_failing(bool failing);

private:
    mutable std::mutex mutex_;
    std::vector<MenuEntry> menu_;
    std::vector<std::uint8_t> icon_;
    std::optional<bool> left_click_;
    std::function<void(std::string)> handler_;
    std::function<void()> activate_handler_;
    bool failing_ = false;
};

class HeadlessNotifications : public Notifications {
public:
    struct Shown {
        std::string title;
        std::string body;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    void show(std::string_view title, std::string_view body, Outcome outcome = {}) override;

    std::vector<Shown> shown() const;
    // Refuses every notification from now on, as a desktop without a notification service does.
    void set_failing(bool failing);

private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    bool failing_ = false;
};

class HeadlessShortcuts : public GlobalShortcuts {
public:
    Status register_shortcut(std::string accelerator, std::function<void(ShortcutState)> handler) override;
    Status unregister_shortcut(std::string_view accelerator) override;
    Status unregister_all() override;
    bool is_registered(std::string_view accelerator) const override;

    // The user presses (and releases) the shortcut; false when it is not registered.
    bool press(std::string_view accelerator);
    std::vector<std::string> registered() const;
    // Accelerators another program holds: registering them fails.
    void set_taken(std::string accelerator);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::function<void(ShortcutState)>, std::less<>> handlers_;
    std::vector<std::string> taken_;
};

}  // namespace norvane::shell
