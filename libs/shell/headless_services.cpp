#include "libs/shell/headless_services.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norvane::shell {

Status HeadlessNotifications::show(std::string_view title, std::string_view body) {
    std::lock_guard lock(mutex_);
    if (failing_) return fail("notifications are not available");
    shown_.push_back({std::string(title), std::string(body)});
    return {};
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
    if (std::ranges::find(taken_, accelerator) != taken_.end())
        return fail(fmt::format("the shortcut {} is held by another program", accelerator));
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

void HeadlessShortcuts::set_taken(std::string accelerator) {
    std::lock_guard lock(mutex_);
    taken_.push_back(std::move(accelerator));
}

}  // namespace norvane::shell
