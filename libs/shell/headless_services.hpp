#pragma once
// The desktop services of the headless shell: they record what the program
// asked of them, let a test press a shortcut or click a menu item, and can be
// told to fail.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/shell/seams.hpp"

namespace norvane::shell {

class HeadlessNotifications : public Notifications {
public:
    struct Shown {
        std::string title;
        std::string body;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    Status show(std::string_view title, std::string_view body) override;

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
