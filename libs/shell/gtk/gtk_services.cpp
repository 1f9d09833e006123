#include "libs/shell/gtk/gtk_services.hpp"

#include "libs/logging/log.hpp"
#include "libs/shell/gtk/on_main.hpp"
#include "libs/shell/gtk/sni_tray.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

// Xlib last: it defines Status as a macro, which names our result type here.
#include <X11/XKBlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace norvane::shell {

namespace {

using gtk::run_on_main;

// The accelerators keybinder is given for one shortcut. keybinder grabs the
// key whose first level carries the keysym, with the modifiers exactly as
// written (cooked accelerators off: in its cooked mode the keysym must match
// the one the held modifiers produce, so that Shift+G, which the keyboard
// reports as "G", never fires). A keysym that a key gives only with NumLock
// on, such as the keypad's digits, is reached through that key's first-level
// keysym: NumLock is among the modifiers a grab ignores.
Result<std::vector<std::string>> x_accelerators(const std::string& accelerator) {
    guint keyval = 0;
    gtk_accelerator_parse(accelerator.c_str(), &keyval, nullptr);
    if (keyval == 0) return fail(fmt::format("the shortcut {} names no key", accelerator));
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("global shortcuts need an X11 display");
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    const auto num_lock = static_cast<GdkModifierType>(
        XkbKeysymToModifiers(gdk_x11_display_get_xdisplay(display), XK_Num_Lock));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count);
    std::vector<std::string> out;
    auto add = [&](std::string text) {
        if (std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
    };
    const std::string prefix = accelerator.substr(0, accelerator.rfind('>') + 1);
    for (gint i = 0; i < count; ++i) {
        // The first group: the layout keybinder grabs in.
        if (keys[i].group != 0) continue;
        if (keys[i].level == 0) {
            add(accelerator);
            continue;
        }
        guint with_lock = 0, plain = 0;
        if (num_lock == 0 ||
            !gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, num_lock, 0, &with_lock, nullptr,
                                                 nullptr, nullptr) ||
            with_lock != keyval)
            continue;
        if (gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, GdkModifierType{}, 0, &plain,
                                                nullptr, nullptr, nullptr) &&
            plain != 0) {
            add(prefix + gdk_keyval_name(plain));
        }
    }
    g_free(keys);
    if (out.empty()) return fail(fmt::format("the shortcut {} has no key on this keyboard", accelerator));
    return out;
}

class GtkShortcuts : public GlobalShortcuts {
public:
    Status register_shortcut(std::string accelerator, std::function<void(ShortcutState)> handler) override {
        return run_on_main([this, accelerator = std::move(accelerator),
                            handler = std::move(handler)]() -> Status {
            init();
            if (handlers_.contains(accelerator))
                return fail(fmt::format("the shortcut {} is already registered", accelerator));
            auto keys = x_accelerators(accelerator);
            if (!keys) return fail(std::move(keys.error()));
            // keybinder tells bindings of one key apart by its text only.
            for (const auto& [other, binding] : handlers_) {
                for (const std::string& key : *keys) {
                    if (std::ranges::find(binding->keys, key) != binding->keys.end())
                        return fail(fmt::format("the shortcut {} takes the key of {}", accelerator, other));
                }
            }
            auto owned = std::make_unique<Binding>(Binding{handler, {}});
            for (const std::string& key : *keys) {
                if (!keybinder_bind(key.c_str(), &GtkShortcuts::on_key, owned.get())) {
                    unbind(*owned);
                    return fail(fmt::format("the shortcut {} could not be registered", accelerator));
                }
                owned->keys.push_back(key);
            }
            handlers_.emplace(accelerator, std::move(owned));
            return {};
        });
    }

    Status unregister_shortcut(std::string_view accelerator) override {
        return run_on_main([this, accelerator = std::string(accelerator)]() -> Status {
            auto it = handlers_.find(accelerator);
            if (it == handlers_.end())
                return fail(fmt::format("the shortcut {} is not registered", accelerator));
            unbind(*it->second);
            handlers_.erase(it);
            return {};
        });
    }

    Status unregister_all() override {
        return run_on_main([this]() -> Status {
            for (const auto& [accelerator, binding] : handlers_) unbind(*binding);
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
        // What keybinder holds for it.
        std::vector<std::string> keys;
    };

    void init() {
        if (initialised_) return;
        keybinder_init();
        keybinder_set_use_cooked_accelerators(FALSE);
        initialised_ = true;
    }

    static void unbind(const Binding& binding) {
        for (const std::string& key : binding.keys) keybinder_unbind(key.c_str(), &GtkShortcuts::on_key);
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

std::shared_ptr<GlobalShortcuts> make_gtk_shortcuts() {
    return std::make_shared<GtkShortcuts>();
}

}  // namespace norvane::shell
