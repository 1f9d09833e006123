// The tray icon as a StatusNotifierItem of our own on the session bus, its
// menu exported with libdbusmenu. The indicator library cannot take the
// host's Activate call (a left click), which the tray's click setting needs.

#include "libs/shell/gtk/sni_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <mutex>

#include "libs/logging/log.hpp"
#include "libs/shell/gtk/on_main.hpp"

namespace norvane::shell {

namespace {

// Hosts look for the item at this path when it registers with a bus name alone, as
// register_with_host() does.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both to export the menu and as the Menu property; the two must agree or the host finds no
// menu.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description, so undeclared names do not reach the
// callbacks. A property added here needs a branch in on_property() that returns the declared type.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The menu's shortcut form ([["Control", "q"]]) of a settings shortcut ("Ctrl+Q").
GVariant* shortcut_variant(const std::string& text) {
    // Collects the keys of one combination; the outer list below then holds this single
    // combination. "CmdOrCtrl+Shift+q" becomes [["Control", "Shift", "q"]].
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    std::size_t start = 0;
    // The `<=` allows one last pass at the end of the text. For "Ctrl+" that pass starts at 5,
    // yields an empty token and adds nothing; an empty text gives one empty combination.
    while (start <= text.size()) {
        std::size_t plus = text.find('+', start);
        std::string token = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        std::string upper;
        // The upper-case copy is only for comparing. A token that is not a known modifier keeps
        // its own spelling.
        for (char c : token) upper += static_cast<char>(g_ascii_toupper(c));
        if (upper == "CTRL" || upper == "CONTROL" || upper == "CMDORCTRL" || upper == "COMMANDORCONTROL" ||
            upper == "CMDORCONTROL" || upper == "COMMANDORCTRL") {
            token = "Control";
        } else if (upper == "ALT" || upper == "OPTION") {
            token = "Alt";
        } else if (upper == "SHIFT") {
            token = "Shift";
        } else if (upper == "SUPER" || upper == "CMD" || upper == "COMMAND") {
            token = "Super";
        }
        if (!token.empty()) g_variant_builder_add(&keys, "s", token.c_str());
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
    g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
    return g_variant_builder_end(&all);
}

// Setters that touch the bus, the menu or the icon hop to the main thread and wait there for their
// result; the two handler setters only take the mutex. The item goes on the bus with the first
// icon, tooltip or menu, and the host then reads its state through on_property().
class SniTray : public Tray {
public:
    SniTray(std::string id, std::filesystem::path icon_dir)
        : id_(std::move(id)), icon_dir_(std::move(icon_dir)) {}
    ~SniTray() override {
        // The pending retry holds a raw pointer to this object and must not fire after it is gone.
        if (retry_source_) g_source_remove(retry_source_);
    }

    Status set_icon(std::span<const std::uint8_t> image) override {
        // Copied because run_on_main() can give up and return when the loop ends, while the queued
        // call still holds its data.
        std::vector<std::uint8_t> bytes(image.begin(), image.end());
        return on_main_thread([this, bytes = std::move(bytes)]() -> Status {
            std::error_code ec;
            // The error is not looked at here: if the directory cannot be made, the existence
            // check below fails and reports it.
            std::filesystem::create_directories(icon_dir_, ec);
            // A new name each time: the desktop caches icons by name.
            std::filesystem::path file = icon_dir_ / fmt::format("tray-{}.png", ++icon_serial_);
            // The stream is a temporary, so the file is written out and closed by the end of this
            // statement, before anyone reads it.
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
            if (!std::filesystem::exists(file, ec)) return fail("the tray icon could not be written");
            // The old file goes only once the new one exists. After a failed write, last_icon_
            // still names the previous icon.
            if (!last_icon_.empty()) std::filesystem::remove(last_icon_, ec);
            last_icon_ = file;
            // The path is stored before the item can appear on the bus, and start() comes before
            // the signal because emit() does nothing without a bus. The signal carries no data; it
            // makes the host read the icon properties again.
            start();
            emit("NewIcon", nullptr);
            return {};
        });
    }

    Status set_tooltip(std::string_view text) override {
        return on_main_thread([this, text = std::string(text)]() -> Status {
            title_ = text;
            start();
            // One text serves as both title and tooltip, so both changes are announced.
            emit("NewTitle", nullptr);
            emit("NewToolTip", nullptr);
            return {};
        });
    }

    Status set_menu(const std::vector<MenuEntry>& entries) override {
        return on_main_thread([this, entries]() -> Status {
            // Creates server_ on the first call. It exists even when the session bus does not, so
            // the menu can be set without a visible tray icon.
            start();
            if (!server_) return fail("the tray menu could not be exported");
            // The menu protocol reserves number 0 for the root; menu_id() starts at 1 and so never
            // hands it out.
            DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
            dbusmenu_menuitem_property_set(root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            build(root, entries);
            // The server keeps its own reference to the new root, so ours is dropped. Each call
            // replaces the whole tree.
            dbusmenu_server_set_root(server_, root);
            g_object_unref(root);
            return {};
        });
    }

    Status set_show_menu_on_left_click(bool on) override {
        return on_main_thread([this, on]() -> Status {
            // Only stored: the host learns of it when it next reads ItemIsMenu.
            item_is_menu_ = on;
            return {};
        });
    }

    // May be called from any thread without a hop to the main loop; on_item() copies the handler
    // under the same lock.
    void set_menu_handler(std::function<void(std::string id)> handler) override {
        std::lock_guard lock(mutex_);
        menu_handler_ = std::move(handler);
    }

    void set_activate_handler(std::function<void()> handler) override {
        std::lock_guard lock(mutex_);
        activate_handler_ = std::move(handler);
    }

private:
    template <class F>
    static auto on_main_thread(F fn) -> decltype(fn()) {
        return gtk::run_on_main(std::move(fn));
    }

    // Puts the item on the bus once: its object, its menu, its name, and the
    // watch for the desktop's tray host (which may come and go).
    void start() {
        if (started_) return;
        // Set before the work, so a failed start is not tried again: later calls return here and
        // the tray stays without an icon.
        started_ = true;
        // The menu is kept even without a bus: the program runs on without a tray icon then.
        server_ = dbusmenu_server_new(kMenuPath);
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_) {
            NV_LOG_WARN(Tray, "no session bus for the tray icon: {}",
                        error ? error->message : "unknown failure");
            if (error) g_error_free(error);
            return;
        }
        info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {&SniTray::on_call, &SniTray::on_property, nullptr, {}};
        // The object is registered before the name is requested and the host is told, so that a
        // host reading the properties finds them in place.
        if (!g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0], &vtable, this, nullptr,
                                               &error)) {
            NV_LOG_WARN(Tray, "the tray icon could not be put on the session bus: {}",
                        error ? error->message : "unknown failure");
            if (error) g_error_free(error);
            return;
        }
        // The name carries the process id and an instance number: process 4321 asks for
        // org.kde.StatusNotifierItem-4321-1. The instance is fixed at 1, which allows for one tray
        // item per process.
        bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
        // The name and the host are reported later from the main loop, in either order. Both
        // callbacks try to register, and the one that completes the pair succeeds.
        g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, &SniTray::on_name,
                                     nullptr, this, nullptr);
        g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &SniTray::on_watcher_appeared, &SniTray::on_watcher_vanished, this,
                                       nullptr);
    }

    static void on_name(GDBusConnection*, const gchar*, gpointer self) {
        auto* tray = static_cast<SniTray*>(self);
        tray->name_owned_ = true;
        tray->register_with_host();
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* tray = static_cast<SniTray*>(self);
        tray->host_known_ = true;
        tray->host_present_ = true;
        // A host that newly appears gets the full number of attempts, whatever the one before it
        // used up.
        tray->attempts_ = 0;
        tray->register_with_host();
    }

    // Also called once at the start when no host is there (stock GNOME Shell
    // has none): the icon is then missing without any other sign.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* tray = static_cast<SniTray*>(self);
        // Warns on the first report of absence and whenever a present host leaves, but not on
        // repeats. The test has to come before the two flags are updated.
        if (tray->host_present_ || !tray->host_known_) {
            NV_LOG_WARN(Tray,
                        "the tray icon is not shown: no tray host ({}) is registered on the session bus; "
                        "it shows once one appears",
                        kWatcherName);
        }
        tray->host_known_ = true;
        tray->host_present_ = false;
    }

    // A host that does not answer (a starved start) is asked again a few times.
    void register_with_host() {
        // Needs our name on the bus and a host to talk to, and allows one call at a time;
        // registering_ is cleared when the answer or the timeout arrives.
        if (!name_owned_ || !host_present_ || registering_) return;
        registering_ = true;
        // Asynchronous, so a slow host does not hold up the main loop.
        g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, kRegistrationTimeoutMs, nullptr,
                               &SniTray::on_registered, this);
    }

    // Runs for success, refusal and timeout alike, which is why registering_ is cleared before the
    // result is known.
    static void on_registered(GObject* source, GAsyncResult* result, gpointer self) {
        auto* tray = static_cast<SniTray*>(self);
        tray->registering_ = false;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_variant_unref(reply);
            return;
        }
        NV_LOG_WARN(Tray, "the tray icon did not register with the desktop's tray host: {}",
                    error ? error->message : "unknown failure");
        if (error) g_error_free(error);
        // The first and second failures schedule another try and the third gives up. With a 5
        // second timeout and a 5 second wait, a silent host is asked at about 0, 10 and 20
        // seconds. A timer already running is not doubled.
        if (++tray->attempts_ >= kMaxAttempts || tray->retry_source_) return;
        tray->retry_source_ = g_timeout_add_seconds(
            kRegistrationWait,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<SniTray*>(data);
                // The source ends with this call, so its number is cleared first; the destructor
                // must not remove a source that no longer exists.
                t->retry_source_ = 0;
                t->register_with_host();
                return G_SOURCE_REMOVE;
            },
            tray);
    }

    // Before start() has reached the bus this does nothing. With no destination named, the signal
    // goes to whoever listens.
    void emit(const char* signal, GVariant* args) {
        if (!bus_) return;
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
        auto* tray = static_cast<SniTray*>(self);
        // Answered first: the host must not wait for what the click starts.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (g_strcmp0(method, "Activate") == 0) {
            // The handler is copied under the lock and called outside it. It may then set a new
            // handler itself, which would deadlock if the mutex were still held.
            std::function<void()> handler;
            {
                std::lock_guard lock(tray->mutex_);
                handler = tray->activate_handler_;
            }
            if (handler) handler();
        }
        // ContextMenu: the host shows the exported menu itself; SecondaryActivate and Scroll do nothing.
    }

    // Decodes the current icon file anew on each request. With no icon, or one that cannot be
    // read, the result is an empty list, which is still a valid value of the property.
    GVariant* icon_pixmap() const {
        GVariantBuilder pixmaps;
        g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
        GdkPixbuf* pixbuf =
            last_icon_.empty() ? nullptr : gdk_pixbuf_new_from_file(last_icon_.c_str(), nullptr);
        if (pixbuf) {
            // ARGB32 in network byte order, as the protocol asks.
            GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
            const int width = gdk_pixbuf_get_width(rgba);
            const int height = gdk_pixbuf_get_height(rgba);
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
            // Packed without row padding, unlike the source, whose rows are `stride` bytes apart.
            // At width 22, the pixel at x = 3, y = 2 lands at byte (2 * 22 + 3) * 4 = 188.
            std::vector<guchar> argb(static_cast<std::size_t>(width) * height * 4);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const guchar* p = pixels + y * stride + x * 4;
                    guchar* q = argb.data() + (static_cast<std::size_t>(y) * width + x) * 4;
                    // Moves alpha to the front: the source bytes 10, 20, 30, 255 become 255, 10,
                    // 20, 30.
                    q[0] = p[3];
                    q[1] = p[0];
                    q[2] = p[1];
                    q[3] = p[2];
                }
            }
            // Copies the pixels, so argb may go out of scope afterwards.
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&pixmaps, "(ii@ay)", width, height, bytes);
            g_object_unref(rgba);
            g_object_unref(pixbuf);
        }
        return g_variant_builder_end(&pixmaps);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self) {
        auto* tray = static_cast<SniTray*>(self);
        std::string_view name(property);
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(tray->id_.c_str());
        // The tooltip's text is the title too: hosts show one or the other.
        if (name == "Title")
            return g_variant_new_string(tray->title_.empty() ? tray->id_.c_str() : tray->title_.c_str());
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "WindowId") return g_variant_new_int32(0);
        // Before the first icon is set, a name from the desktop's icon theme stands in, since
        // icon_pixmap() is empty then. After that the name is the full path of the written file.
        if (name == "IconName")
            return g_variant_new_string(tray->last_icon_.empty() ? "network-vpn" : tray->last_icon_.c_str());
        if (name == "IconPixmap") return tray->icon_pixmap();
        if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName")
            return g_variant_new_string("");
        if (name == "ToolTip") {
            // The tooltip has no picture of its own, but its type still requires the list, so an
            // empty one is passed.
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
            return g_variant_new("(sa(iiay)ss)", "", &none, tray->title_.c_str(), "");
        }
        if (name == "ItemIsMenu") return g_variant_new_boolean(tray->item_is_menu_);
        if (name == "Menu") return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    // An item keeps its number across rebuilds of the menu, so that a click
    // on a menu the host showed before a rebuild still reaches its item.
    int menu_id(const std::string& id) {
        // Entries without an id get a fresh number each time. Starting at 1, "quit" gets 1 and a
        // separator without an id gets 2; after a rebuild "quit" is 1 again and the separator is
        // 3. Two entries with the same id would share a number, so ids should be unique within the
        // menu.
        if (id.empty()) return next_menu_id_++;
        auto [it, added] = menu_ids_.try_emplace(id, next_menu_id_);
        if (added) ++next_menu_id_;
        return it->second;
    }

    // Labels are plain text: no mnemonics, no markup.
    void build(DbusmenuMenuitem* parent, const std::vector<MenuEntry>& entries) {
        // Calls itself for submenus. Only plain entries get a check mark, a shortcut and a click
        // handler; separators and submenus do not report clicks.
        for (const MenuEntry& e : entries) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(menu_id(e.id));
            if (e.separator) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                               DBUSMENU_CLIENT_TYPES_SEPARATOR);
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
                // The flag lets a submenu with no entries still appear as a submenu.
                if (e.is_submenu || !e.submenu.empty()) {
                    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
                    build(item, e.submenu);
                } else {
                    // Tests whether there is a check state at all: without one the entry is plain,
                    // while a state of false shows an empty check box.
                    if (e.checked) {
                        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
                        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                           *e.checked
                                                               ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
                    }
                    if (!e.accelerator.empty())
                        dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                                               shortcut_variant(e.accelerator));
                    // The item owns a copy of the id and frees it with itself, so the entries
                    // passed to set_menu() need not outlive the call.
                    g_object_set_data_full(G_OBJECT(item), "norvane-id", g_strdup(e.id.c_str()), g_free);
                    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                     G_CALLBACK(&SniTray::on_item), this);
                }
            }
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled);
            // The parent takes its own reference, so ours is released right after.
            dbusmenu_menuitem_child_append(parent, item);
            g_object_unref(item);
        }
    }

    // Runs on the main thread when the host reports a click. It leaves the check mark alone; a
    // changed state shows after the next set_menu().
    static void on_item(DbusmenuMenuitem* item, guint, gpointer self) {
        auto* tray = static_cast<SniTray*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "norvane-id"));
        std::function<void(std::string)> handler;
        {
            std::lock_guard lock(tray->mutex_);
            handler = tray->menu_handler_;
        }
        if (handler && id) handler(id);
    }

    static constexpr guint kRegistrationWait = 5;  // seconds
    static constexpr int kRegistrationTimeoutMs = 5000;
    // Counts calls to one host, the first included.
    static constexpr int kMaxAttempts = 3;

    std::string id_;
    std::filesystem::path icon_dir_;
    // The file the host is pointed to, and the one to delete when the next icon replaces it; empty
    // until the first icon is written.
    std::filesystem::path last_icon_;
    unsigned icon_serial_ = 0;
    std::string title_;
    bool item_is_menu_ = false;
    // Main-thread state; the item lives as long as the program.
    bool started_ = false;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    DbusmenuServer* server_ = nullptr;
    std::string bus_name_;
    // Kept across rebuilds and never emptied, so that a number once given to an id is not reused
    // for another.
    std::map<std::string, int> menu_ids_;
    int next_menu_id_ = 1;
    bool name_owned_ = false;
    bool host_present_ = false;
    // Whether the watch has reported the host's presence or absence yet.
    bool host_known_ = false;
    bool registering_ = false;
    int attempts_ = 0;
    // Zero while no retry is waiting.
    guint retry_source_ = 0;

    // Guards only the two handlers below; the other changing state belongs to the main thread.
    std::mutex mutex_;
    std::function<void(std::string)> menu_handler_;
    std::function<void()> activate_handler_;
};

}  // namespace

// Does no bus work yet; that waits for the first icon, tooltip or menu.
std::shared_ptr<Tray> make_sni_tray(std::string_view id, std::filesystem::path icon_dir) {
    return std::make_shared<SniTray>(std::string(id), std::move(icon_dir));
}

}  // namespace norvane::shell
