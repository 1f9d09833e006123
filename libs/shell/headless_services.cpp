/*
 * Keeps the tray, notification and shortcut services in memory, so a test can read back what the
 * program asked for and play the user's part. Program calls store menus, icons, handlers and texts
 * behind a mutex in each object; test calls such as click, activate and press look up the stored
 * handler and run it on the calling thread. Handlers run only after the mutex is released, so they
 * may call back into the same service. Readers return copies, which later changes leave alone.
 */
#include "libs/shell/headless_services.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norvane::shell {

namespace {

// Searches depth first, so the first match in menu order wins when an id occurs twice. A separator
// is never returned, even if its id matches. The pointer leads into `entries`, so find and click
// hold the tray's mutex while they use it.
const MenuEntry* find_entry(const std::vector<MenuEntry>& entries, std::string_view id) {
    for (const MenuEntry& e : entries) {
        if (!e.separator && e.id == id) return &e;
        if (const MenuEntry* inner = find_entry(e.submenu, id)) return inner;
    }
    return nullptr;
}

}  // namespace

Status HeadlessTray::set_icon(std::span<const std::uint8_t> image) {
    std::lock_guard lock(mutex_);
    if (failing_) return fail("the tray is not available");
    // The span does not own its bytes, so they are copied. A failing tray keeps the previous icon.
    icon_.assign(image.begin(), image.end());
    return {};
}

std::vector<std::uint8_t> HeadlessTray::icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}

Status HeadlessTray::set_tooltip(std::string_view) {
    return {};
}

Status HeadlessTray::set_menu(const std::vector<MenuEntry>& entries) {
    std::lock_guard lock(mutex_);
    if (failing_) return fail("the tray is not available");
    menu_ = entries;
    return {};
}

Status HeadlessTray::set_show_menu_on_left_click(bool on) {
    std::lock_guard lock(mutex_);
    if (failing_) return fail("the tray is not available");
    left_click_ = on;
    return {};
}

void HeadlessTray::set_menu_handler(std::function<void(std::string id)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void HeadlessTray::set_activate_handler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    activate_handler_ = std::move(handler);
}

bool HeadlessTray::activate() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it can run without the lock: std::mutex is not recursive, and a handler
        // that calls, say, set_menu would deadlock.
        handler = activate_handler_;
    }
    if (!handler) return false;
    handler();
    return true;
}

std::vector<MenuEntry> HeadlessTray::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

std::optional<MenuEntry> HeadlessTray::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const MenuEntry* e = find_entry(menu_, id);
    return e ? std::optional<MenuEntry>(*e) : std::nullopt;
}

std::optional<bool> HeadlessTray::menu_on_left_click() const {
    std::lock_guard lock(mutex_);
    return left_click_;
}

bool HeadlessTray::click(std::string_view id) {
    std::function<void(std::string)> handler;
    {
        std::lock_guard lock(mutex_);
        // A click needs both a matching entry and a handler, so false can also mean that no menu
        // handler is set.
        if (!find_entry(menu_, id) || !handler_) return false;
        handler = handler_;
    }
    handler(std::string(id));
    return true;
}

void HeadlessTray::set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

void HeadlessNotifications::show(std::string_view title, std::string_view body, Outcome outcome) {
    Status shown;
    {
        std::lock_guard lock(mutex_);
        if (failing_) {
            shown = fail("notifications are not available");
        } else {
            shown_.push_back({std::string(title), std::string(body)});
        }
    }
    // Runs before show returns, on the caller's thread. A refused notification reports the failure
    // and is not recorded; otherwise the default Status stands for success.
    if (outcome) outcome(std::move(shown));
}

std::vector<HeadlessNotifications::Shown> HeadlessNotifications::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void HeadlessNotifications::set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

Status HeadlessShortcuts::register_shortcut(std::string accelerator,
                                            std::function<void(ShortcutState)> handler) {
    std::lock_guard lock(mutex_);
    // Checked before the program's own registrations, so an accelerator that is both taken and
    // registered is reported as held by another program.
    if (std::ranges::find(taken_, accelerator) != taken_.end())
        return fail(fmt::format("the shortcut {} is held by another program", accelerator));
    // A second registration fails and leaves the first handler in place.
    if (handlers_.contains(accelerator))
        return fail(fmt::format("the shortcut {} is already registered", accelerator));
    handlers_.emplace(std::move(accelerator), std::move(handler));
    return {};
}

Status HeadlessShortcuts::unregister_shortcut(std::string_view accelerator) {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return fail(fmt::format("the shortcut {} is not registered", accelerator));
    handlers_.erase(it);
    return {};
}

Status HeadlessShortcuts::unregister_all() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
    return {};
}

bool HeadlessShortcuts::is_registered(std::string_view accelerator) const {
    std::lock_guard lock(mutex_);
    return handlers_.find(accelerator) != handlers_.end();
}

bool HeadlessShortcuts::press(std::string_view accelerator) {
    std::function<void(ShortcutState)> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(accelerator);
        if (it == handlers_.end()) return false;
        handler = it->second;
    }
    // Both states go to the same copy, so Released still arrives when the Pressed call unregisters
    // the shortcut.
    handler(ShortcutState::Pressed);
    handler(ShortcutState::Released);
    return true;
}

std::vector<std::string> HeadlessShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [accelerator, handler] : handlers_) out.push_back(accelerator);
    return out;
}

// Blocks later registrations only; an accelerator that is already registered stays so and can
// still be pressed.
void HeadlessShortcuts::set_taken(std::string accelerator) {
    std::lock_guard lock(mutex_);
    taken_.push_back(std::move(accelerator));
}

}  // namespace norvane::shell
