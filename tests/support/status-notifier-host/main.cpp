// A minimal StatusNotifier watcher and host on the session bus. It prints
// "ready" once it owns the watcher's name, then one line per registered item:
// "item <bus name> <object path>". It runs until it is terminated.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this description, so the callbacks below see only members
// listed here, with the argument types given here.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Each entry is bus name and object path joined without a separator, such as
// ":1.42/StatusNotifierItem". Entries are only appended, so a repeated registration appears twice.
std::vector<std::string> g_items;

void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from parameters, so it must not be freed and is copied into
        // std::string below.
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path (on the sender's connection) or a bus name.
        std::string name = service[0] == '/' ? sender : service;
        std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        g_items.push_back(name + path);
        std::printf("item %s %s\n", name.c_str(), path.c_str());
        // Into a pipe stdout is block-buffered, so without the flush a waiting reader would not
        // see the line.
        std::fflush(stdout);
        // The null destination broadcasts the signal to every listener on the bus.
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (name + path).c_str()), nullptr);
    }
    // Every method needs an answer or its caller waits until it times out.
    // RegisterStatusNotifierHost does nothing but reach this empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The last branch serves RegisteredStatusNotifierItems, the one readable property left. An empty
// list is still a valid "as" value, because the builder is given its type.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                      GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
}

const GDBusInterfaceVTable kVTable = {on_call, on_property, nullptr, {}};

// GDBus calls this before it requests the name, so the object is already there when clients see
// the name appear.
void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* info = static_cast<GDBusNodeInfo*>(data);
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &kVTable,
                                      nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

// Also runs when the bus cannot be reached at all, in which case the connection is null.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
    std::fprintf(stderr, "could not own the watcher's name\n");
    std::exit(1);
}

}  // namespace

int main() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (!info) return 1;
    // The parsed description travels as user data to on_bus, so it must stay alive; it is kept
    // until the process ends.
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                   on_name, on_lost, info, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
