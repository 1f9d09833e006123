#include "libs/shell/gtk/gtk_services.hpp"

#include "libs/logging/log.hpp"
#include "libs/shell/gtk/gtk_internal.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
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

// What a call answers when the main loop is gone and it cannot run.
template <class R>
R loop_gone() {
    if constexpr (std::is_same_v<R, Status>) {
        return fail("the desktop shell has stopped");
    } else {
        return R{};
    }
}

// Runs `fn` on the main loop's thread and waits for its result. A worker
// still calling in while the program ends must not wait for a loop that will
// never run again: it gets the stopped answer instead.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context) || gtk::on_gtk_thread()) return fn();
    if (gtk::main_loop_ended()) return loop_gone<R>();
    struct Call {
        F fn;
        std::promise<R> result;
    };
    auto* call = new Call{std::move(fn), {}};
    auto answer = call->result.get_future();
    // Always queued: g_main_context_invoke runs the work on the calling
    // thread whenever the loop is not running yet (during setup), beside the
    // main thread's own GTK work.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->result.set_value(c->fn());
            delete c;
            return G_SOURCE_REMOVE;
        },
        call, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // The queued call is left to the ending loop; it owns its data.
        if (gtk::main_loop_ended()) return loop_gone<R>();
    }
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

class GtkTray : public Tray {
public:
    GtkTray(std::string id, std::filesystem::path icon_dir)
        : id_(std::move(id)), icon_dir_(std::move(icon_dir)) {}
    ~GtkTray() override {
        if (check_source_) g_source_remove(check_source_);
    }

    Status set_icon(std::span<const std::uint8_t> image) override {
        std::vector<std::uint8_t> bytes(image.begin(), image.end());
        return on_main([this, bytes = std::move(bytes)]() -> Status {
            std::error_code ec;
            std::filesystem::create_directories(icon_dir_, ec);
            // A new name each time: the desktop caches icons by name.
            std::filesystem::path file = icon_dir_ / fmt::format("tray-{}.png", ++icon_serial_);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
            if (!std::filesystem::exists(file, ec)) return fail("the tray icon could not be written");
            app_indicator_set_icon_full(indicator(), file.c_str(), id_.c_str());
            if (!last_icon_.empty()) std::filesystem::remove(last_icon_, ec);
            last_icon_ = file;
            return {};
        });
    }

    Status set_tooltip(std::string_view text) override {
        return on_main([this, text = std::string(text)]() -> Status {
            title_ = text;
            app_indicator_set_title(indicator(), text.c_str());
            return {};
        });
    }

    Status set_menu(const std::vector<MenuEntry>& entries) override {
        return on_main([this, entries]() -> Status {
            GtkWidget* menu = build(entries);
            // Kept for an indicator made again (see check_registration).
            g_object_ref_sink(menu);
            if (menu_) g_object_unref(menu_);
            menu_ = menu;
            app_indicator_set_menu(indicator(), GTK_MENU(menu));
            return {};
        });
    }

    // AppIndicator always opens the menu on a click.
    Status set_show_menu_on_left_click(bool) override { return {}; }

    void set_menu_handler(std::function<void(std::string id)> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

private:
    AppIndicator* indicator() {
        if (!indicator_) {
            // The indicator library watches for the desktop's tray host and
            // connects to the session bus on its own, both asynchronously;
            // when the host is seen first it registers with no connection
            // and never again. With the bus connected here first, its
            // connection is at hand before any answer from the bus.
            if (!session_bus_) {
                GError* error = nullptr;
                session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
                if (!session_bus_) {
                    NV_LOG_WARN(Tray, "no session bus for the tray icon: {}",
                                error ? error->message : "unknown failure");
                    if (error) g_error_free(error);
                }
            }
            indicator_ =
                app_indicator_new(id_.c_str(), "network-vpn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
            app_indicator_set_title(indicator_, id_.c_str());
            registered_ = false;
            g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                             G_CALLBACK(&GtkTray::on_connection_changed), this);
            if (attempts_ < kMaxAttempts)
                check_source_ = g_timeout_add_seconds(kRegistrationWait, &GtkTray::check_registration, this);
        }
        return indicator_;
    }

    static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
        static_cast<GtkTray*>(self)->registered_ = connected;
    }

    // Even with the bus connected first, a starved start (many programs at
    // login) can still let the library see the tray host before its own
    // connection and give up for good. An icon that has not registered
    // while a tray host is there is made again, a few times at most.
    static gboolean check_registration(gpointer self) {
        auto* tray = static_cast<GtkTray*>(self);
        tray->check_source_ = 0;
        if (tray->registered_ || !tray->tray_host_present()) return G_SOURCE_REMOVE;
        ++tray->attempts_;
        NV_LOG_WARN(Tray, "the tray icon did not register with the desktop's tray host; making it again");
        g_signal_handlers_disconnect_by_data(tray->indicator_, tray);
        // Pending callbacks of the library still hold the old one: dispose
        // of it now so that its objects leave the bus for the new one.
        g_object_run_dispose(G_OBJECT(tray->indicator_));
        g_object_unref(tray->indicator_);
        tray->indicator_ = nullptr;
        AppIndicator* fresh = tray->indicator();
        if (!tray->title_.empty()) app_indicator_set_title(fresh, tray->title_.c_str());
        if (!tray->last_icon_.empty())
            app_indicator_set_icon_full(fresh, tray->last_icon_.c_str(), tray->id_.c_str());
        if (tray->menu_) app_indicator_set_menu(fresh, GTK_MENU(tray->menu_));
        return G_SOURCE_REMOVE;
    }

    bool tray_host_present() const {
        if (!session_bus_) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            session_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!reply) return false;
        gboolean present = FALSE;
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
        return present;
    }

    // Labels are set as plain text: no mnemonics, no markup.
    GtkWidget* build(const std::vector<MenuEntry>& entries) {
        GtkWidget* menu = gtk_menu_new();
        for (const MenuEntry& e : entries) {
            GtkWidget* item = nullptr;
            if (e.separator) {
                item = gtk_separator_menu_item_new();
            } else if (e.is_submenu || !e.submenu.empty()) {
                item = gtk_menu_item_new_with_label(e.text.c_str());
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build(e.submenu));
            } else {
                std::string text = e.accelerator.empty() ? e.text : e.text + "\t" + e.accelerator;
                if (e.checked) {
                    item = gtk_check_menu_item_new_with_label(text.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *e.checked);
                } else {
                    item = gtk_menu_item_new_with_label(text.c_str());
                }
                // Connected after the check state is set, so only the user's click counts.
                g_object_set_data_full(G_OBJECT(item), "norvane-id", g_strdup(e.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(&GtkTray::on_activate), this);
            }
            gtk_widget_set_sensitive(item, e.enabled);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        return menu;
    }

    static void on_activate(GtkMenuItem* item, gpointer self) {
        auto* tray = static_cast<GtkTray*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "norvane-id"));
        std::function<void(std::string)> handler;
        {
            std::lock_guard lock(tray->mutex_);
            handler = tray->handler_;
        }
        if (handler && id) handler(id);
    }

    std::string id_;
    std::filesystem::path icon_dir_;
    std::filesystem::path last_icon_;
    unsigned icon_serial_ = 0;
    static constexpr guint kRegistrationWait = 5;  // seconds
    static constexpr int kMaxAttempts = 3;
    AppIndicator* indicator_ = nullptr;
    // Held for the program's life, like the indicator itself.
    GDBusConnection* session_bus_ = nullptr;
    std::string title_;
    GtkWidget* menu_ = nullptr;
    bool registered_ = false;
    int attempts_ = 0;
    guint check_source_ = 0;
    std::mutex mutex_;
    std::function<void(std::string)> handler_;
};

}  // namespace

std::shared_ptr<Tray> make_gtk_tray(std::string_view id, std::filesystem::path icon_dir) {
    return std::make_shared<GtkTray>(std::string(id), std::move(icon_dir));
}

std::shared_ptr<Notifications> make_gtk_notifications(std::string_view app_name) {
    return std::make_shared<GtkNotifications>(std::string(app_name));
}

std::shared_ptr<GlobalShortcuts> make_gtk_shortcuts() {
    return std::make_shared<GtkShortcuts>();
}

}  // namespace norvane::shell
