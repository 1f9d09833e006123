#include "libs/shell/gtk/gtk_services.hpp"

#include <glib.h>
#include <keybinder.h>
#include <libnotify/notify.h>

#include <fmt/format.h>

#include <future>
#include <map>
#include <mutex>
#include <string>

namespace norvane::shell {

namespace {

// Runs `fn` on the main loop's thread and waits for its result.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) return fn();
    struct Call {
        F fn;
        std::promise<R> result;
    };
    auto* call = new Call{std::move(fn), {}};
    auto answer = call->result.get_future();
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->result.set_value(c->fn());
            delete c;
            return G_SOURCE_REMOVE;
        },
        call);
    return answer.get();
}

class GtkNotifications : public Notifications {
public:
    explicit GtkNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

    Status show(std::string_view title, std::string_view body) override {
        return on_main([this, title = std::string(title), body = std::string(body)]() -> Status {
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
        return on_main(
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
        return on_main([this, accelerator = std::string(accelerator)]() -> Status {
            auto it = handlers_.find(accelerator);
            if (it == handlers_.end())
                return fail(fmt::format("the shortcut {} is not registered", accelerator));
            keybinder_unbind(accelerator.c_str(), &GtkShortcuts::on_key);
            handlers_.erase(it);
            return {};
        });
    }

    Status unregister_all() override {
        return on_main([this]() -> Status {
            for (const auto& [accelerator, binding] : handlers_)
                keybinder_unbind(accelerator.c_str(), &GtkShortcuts::on_key);
            handlers_.clear();
            return {};
        });
    }

    bool is_registered(std::string_view accelerator) const override {
        return on_main(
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

std::shared_ptr<Notifications> make_gtk_notifications(std::string_view app_name) {
    return std::make_shared<GtkNotifications>(std::string(app_name));
}

std::shared_ptr<GlobalShortcuts> make_gtk_shortcuts() {
    return std::make_shared<GtkShortcuts>();
}

}  // namespace norvane::shell
