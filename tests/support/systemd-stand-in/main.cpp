// A stand-in for systemd's manager on a test's private system bus: it owns
// "org.freedesktop.systemd1" and answers LoadUnit, GetUnit and the unit
// properties the client reads. The units come from a file the test writes,
// read again at every request, one line per unit:
//   <unit> <load-state> <active-state> <main-pid> <user, or "-">
// A unit not in the file is "not-found", as systemd reports it.
//
// Usage: systemd-stand-in <units-file> <ready-file>
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names; the ready file appears
// once the name is owned.

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// A default-built Unit doubles as the answer for an unknown name, so these initial values are what
// a client sees for one: "not-found", "inactive", pid 0 and no user.
struct Unit {
    std::string load_state = "not-found";
    std::string active_state = "inactive";
    guint32 main_pid = 0;
    std::string user;
};

// Set once in main before anything is registered on the bus. The D-Bus callbacks get no pointer to
// them and read them here.
std::string g_units_file;
std::string g_ready_file;

// Scans the file from the top and returns the first line whose name matches, so a later duplicate
// has no effect. A file that cannot be opened gives no lines and ends in the "not-found" default.
Unit find_unit(const std::string& name) {
    std::ifstream in(g_units_file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string unit_name, user;
        Unit unit;
        // All five fields must parse, or the line is skipped: "a.service loaded active 42" lacks a
        // user and does not count. That is why an empty user is written as "-", since >> cannot
        // read an empty field.
        if (!(fields >> unit_name >> unit.load_state >> unit.active_state >> unit.main_pid >> user)) continue;
        unit.user = user == "-" ? "" : user;
        if (unit_name == name) return unit;
    }
    return Unit{};
}

// systemd's object-path label: every byte but [A-Za-z0-9] as "_xx".
std::string escape(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (g_ascii_isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            // Exactly fits "_", two hex digits and the terminating null. The unsigned char in the
            // loop keeps bytes from 0x80 up at two digits instead of a sign-extended value.
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", c);
            out += hex;
        }
    }
    return out;
}

// Reverses escape: "foo_2eservice" becomes "foo.service". This is unambiguous because escape also
// encodes the underscore itself, as "_5f".
std::string unescape(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        // Two more characters must follow the underscore; a shorter tail is copied as it stands.
        // In "a_2d" the underscore is at 1 and 1 + 2 < 4, so "2d" is decoded.
        if (label[i] == '_' && i + 2 < label.size()) {
            out += static_cast<char>(std::stoi(label.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += label[i];
        }
    }
    return out;
}

const char kManagerXml[] =
    "<node><interface name='org.freedesktop.systemd1.Manager'>"
    "<method name='LoadUnit'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='GetUnit'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// A property added here needs its own branch in unit_property, with a variant of the type declared
// here, because that function's last return answers for User.
const char kUnitXml[] =
    "<node><interface name='org.freedesktop.systemd1.Unit'>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='LoadState' type='s' access='read'/>"
    "<property name='ActiveState' type='s' access='read'/>"
    "<property name='SubState' type='s' access='read'/>"
    "</interface><interface name='org.freedesktop.systemd1.Service'>"
    "<property name='MainPID' type='u' access='read'/>"
    "<property name='User' type='s' access='read'/>"
    "</interface></node>";

GDBusNodeInfo* g_manager_info = nullptr;
GDBusNodeInfo* g_unit_info = nullptr;

// Serves both methods, which differ only for a unit that is "not-found": GetUnit fails with
// NoSuchUnit, while LoadUnit still returns a path, whose LoadState then reads "not-found".
void manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar* name = nullptr;
    // "&s" borrows the string from parameters, so it is not freed here and must not be used once
    // the invocation has been answered.
    g_variant_get(parameters, "(&s)", &name);
    Unit unit = find_unit(name);
    if (g_strcmp0(method, "GetUnit") == 0 && unit.load_state == "not-found") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit",
                                                   "Unit not loaded.");
        return;
    }
    std::string path = "/org/freedesktop/systemd1/unit/" + escape(name);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
}

// The node is the escaped path label that dispatch_unit stored. The units file is read anew for
// each property, so two properties fetched in turn can reflect different versions of the file.
GVariant* unit_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                        GError**, gpointer node) {
    std::string name = unescape(static_cast<const char*>(node));
    Unit unit = find_unit(name);
    std::string p = property;
    if (p == "Id") return g_variant_new_string(name.c_str());
    if (p == "LoadState") return g_variant_new_string(unit.load_state.c_str());
    if (p == "ActiveState") return g_variant_new_string(unit.active_state.c_str());
    // The file has no sub-state field, so it is derived: "active" gives "running", and every other
    // state, "failed" included, gives "dead".
    if (p == "SubState") return g_variant_new_string(unit.active_state == "active" ? "running" : "dead");
    if (p == "MainPID") return g_variant_new_uint32(unit.main_pid);
    return g_variant_new_string(unit.user.c_str());
}

const GDBusInterfaceVTable kManagerVTable = {manager_call, nullptr, nullptr, {}};
const GDBusInterfaceVTable kUnitVTable = {nullptr, unit_property, nullptr, {}};

// Returns an empty null-terminated list, which GDBus frees. Units are therefore not listed when
// the tree is introspected, but can still be reached by path.
gchar** enumerate_units(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    return g_new0(gchar*, 1);
}

GDBusInterfaceInfo** introspect_unit(GDBusConnection*, const gchar*, const gchar*, const gchar* node,
                                     gpointer) {
    // GDBus passes a null node for the subtree's root, which has no interfaces of its own.
    if (!node) return nullptr;
    GPtrArray* infos = g_ptr_array_new();
    // GDBus unrefs each entry and frees the array it is given, so every interface gets an extra
    // reference and g_unit_info keeps its own.
    for (GDBusInterfaceInfo** i = g_unit_info->interfaces; *i; ++i)
        g_ptr_array_add(infos, g_dbus_interface_info_ref(*i));
    g_ptr_array_add(infos, nullptr);
    return reinterpret_cast<GDBusInterfaceInfo**>(g_ptr_array_free(infos, FALSE));
}

const GDBusInterfaceVTable* dispatch_unit(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar* node, gpointer* user_data, gpointer) {
    // The property handler runs later, from an idle source: an interned copy
    // of the node name outlives the call.
    *user_data = const_cast<gchar*>(g_intern_string(node));
    // The Unit and Service interfaces share this table, so unit_property goes by the property name
    // alone.
    return &kUnitVTable;
}

const GDBusSubtreeVTable kUnitsVTable = {enumerate_units, introspect_unit, dispatch_unit, {}};

void name_acquired(GDBusConnection*, const gchar*, gpointer) {
    std::ofstream(g_ready_file) << "ready\n";
}

void name_lost(GDBusConnection*, const gchar* name, gpointer loop) {
    std::fprintf(stderr, "systemd-stand-in: lost or could not own %s\n", name);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: systemd-stand-in <units-file> <ready-file>\n");
        return 2;
    }
    g_units_file = argv[1];
    g_ready_file = argv[2];
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "systemd-stand-in: %s\n", error->message);
        return 1;
    }
    g_manager_info = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
    g_unit_info = g_dbus_node_info_new_for_xml(kUnitXml, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/systemd1", g_manager_info->interfaces[0],
                                      &kManagerVTable, nullptr, nullptr, &error);
    // Since enumerate_units names no nodes, this flag is what lets calls to unit paths reach
    // dispatch_unit.
    g_dbus_connection_register_subtree(bus, "/org/freedesktop/systemd1/unit", &kUnitsVTable,
                                       G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, nullptr, nullptr,
                                       &error);
    if (error) {
        std::fprintf(stderr, "systemd-stand-in: %s\n", error->message);
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Ownership is requested only after both registrations, so a client that waits for the name or
    // the ready file finds the objects in place.
    g_bus_own_name_on_connection(bus, "org.freedesktop.systemd1", G_BUS_NAME_OWNER_FLAGS_NONE, name_acquired,
                                 name_lost, loop, nullptr);
    g_main_loop_run(loop);
    // The loop is quit only by name_lost, so getting here counts as a failure.
    return 1;
}
