#include "libs/shell/gtk/gtk_services.hpp"

#include "libs/logging/log.hpp"
#include "libs/shell/gtk/on_main.hpp"
#include "libs/shell/gtk/sni_tray.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libnotify/notify.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>

namespace norvane::shell {

namespace {

using gtk::run_on_main;

class GtkNotifications : public Notifications {
public:
    explicit GtkNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

    Status show(std::string_view title, std::string_view body) override {
        return run_on_main([this, title = std::string(title), body = std::string(body)]() -> Status {
            if (!notify_is_initted() && !notify_init(app_name_.c_str()))
                return fail("the desktop notification service is not available");
            // Notification servers read the body as markup; names from
            // profiles must show as they are.
            gchar* escaped = g_markup_escape_text(body.c_str(), -1);
            NotifyNotification* note = notify_notification_new(title.c_str(), escaped, nullptr);
            g_free(escaped);
            GError* error = nullptr;
            gboolean shown = notify_notification_show(note, &error);
            g_object_unref(note);
            if (!shown) {
                std::string text = error ? error->message : "unknown failure";
                if (error) g_error_free(error);
                return fail(fmt::format("the notification was not shown: {}", text));
            }
            return {};
        });
    }

private:
    std::string app_name_;
};

class GtkShortcuts : public GlobalShortcuts {
public:
    Status register_shortcut(std::string accelerator, std::function<void(ShortcutState)> handler) override {
        return run_on_main(
            [this, accelerator = std::move(accelerator), handler = std::move(handler)]() -> Status {
                init();
                if (handlers_.contains(accelerator))
                    return fail(fmt::format("the shortcut {} is already registered", accelerator));
                auto owned = std::make_unique<Binding>(Binding{handler});
                if (!keybinder_bind(accelerator.c_str(), &GtkShortcuts::on_key, owned.get()))
                    return fail(fmt::format("the shortcut {} could not be registered", accelerator));
                handlers_.emplace(accelerator, std::move(owned));
                return {};
            });
    }

    Status unregister_shortcut(std::string_view accelerator) override {
        return run_on_main([this, accelerator = std::string(accelerator)]() -> Status {
            auto it = handlers_.find(accelerator);
            if (it == handlers_.end())
                return fail(fmt::format("the shortcut {} is not registered", accelerator));
            keybinder_unbind(accelerator.c_str(), &GtkShortcuts::on_key);
            handlers_.erase(it);
            return {};
        });
    }

    Status unregister_all() override {
        return run_on_main([this]() -> Status {
            for (const auto& [accelerator, binding] : handlers_)
                keybinder_unbind(accelerator.c_str(), &GtkShortcuts::on_key);
            handlers_.clear();
            return {};
        });
    }

    bool is_registered(std::string_view accelerator) const override {
        return run_on_main(
            [this, accelerator = std::string(accelerator)] { return handlers_.contains(accelerator); });
    }

private:
    struct Binding {
        std::function<void(ShortcutState)> handler;
    };

    void init() {
        if (initialised_) return;
        keybinder_init();
        initialised_ = true;
    }

    // keybinder reports presses only: the release follows at once.
    static void on_key(const char*, void* data) {
        auto* binding = static_cast<Binding*>(data);
        binding->handler(ShortcutState::Pressed);
        binding->handler(ShortcutState::Released);
    }

    bool initialised_ = false;
    std::map<std::string, std::unique_ptr<Binding>> handlers_;
};

}  // namespace

std::shared_ptr<Tray> make_gtk_tray(std::string_view id, std::filesystem::path icon_dir) {
    return make_sni_tray(id, std::move(icon_dir));
}

std::shared_ptr<Notifications> make_gtk_notifications(std::string_view app_name) {
    return std::make_shared<GtkNotifications>(std::string(app_name));
}

std::shared_ptr<GlobalShortcuts> make_gtk_shortcuts() {
    return std::make_shared<GtkShortcuts>();
}

}  // namespace norvane::shell
