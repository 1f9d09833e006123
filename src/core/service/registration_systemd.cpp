#include "src/core/service/registration_systemd.hpp"

#include <gio/gio.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "libs/codec/ascii.hpp"
#include "libs/logging/log.hpp"

namespace norvane::service {

using service_ipc::ServiceRegistration;
using service_ipc::ServiceState;

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";

// Said once per process: every service check would repeat it.
void log_no_systemd(std::string_view why) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        NV_LOG_INFO(Service, "systemd is not on the system bus ({}); the service counts as not installed",
                    why);
}

struct Bus {
    GDBusConnection* connection = nullptr;
    ~Bus() {
        if (!connection) return;
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};

struct Error {
    GError* error = nullptr;
    ~Error() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
    // The D-Bus error name, when the peer answered with one.
    std::string name() const {
        if (!error || !g_dbus_error_is_remote_error(error)) return {};
        gchar* remote = g_dbus_error_get_remote_error(error);
        std::string out = remote ? remote : "";
        g_free(remote);
        return out;
    }
    bool no_owner() const {
        return error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    }
};

// A bus address that accepted a connection and then never finished the
// greeting, and when: for a while after, queries answer at once as they do
// without a bus, instead of each waiting out the limit again.
struct SilentBus {
    std::mutex mutex;
    std::string address;
    std::chrono::steady_clock::time_point since;
};
SilentBus& silent_bus() {
    static SilentBus memo;
    return memo;
}
constexpr auto kSilentBusMemory = std::chrono::seconds(60);
// Where a silent system bus is set aside to: no socket, so a connection fails at once.
constexpr const char* kNoBusAddress = "unix:path=/nonexistent/norvane-silent-system-bus";
constexpr const char* kNoSessionBusAddress = "unix:path=/nonexistent/norvane-silent-session-bus";

bool known_silent(const std::string& address) {
    auto& memo = silent_bus();
    std::lock_guard lock(memo.mutex);
    return !memo.address.empty() && memo.address == address &&
           std::chrono::steady_clock::now() - memo.since < kSilentBusMemory;
}

void remember_silent(const std::string& address) {
    auto& memo = silent_bus();
    std::lock_guard lock(memo.mutex);
    memo.address = address;
    memo.since = std::chrono::steady_clock::now();
}

// Cancels `cancellable` once `limit` has passed, unless it is dropped first:
// connecting to a bus that accepts and never answers would wait for ever.
class CancelAfter {
public:
    CancelAfter(GCancellable* cancellable, std::chrono::milliseconds limit)
        : watchdog_([this, cancellable, limit] {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable);
          }) {}
    ~CancelAfter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watchdog_;
};

struct Reply {
    GVariant* value = nullptr;
    ~Reply() {
        if (value) g_variant_unref(value);
    }
};

}  // namespace

namespace {

// Connects to the bus at `address`, the handshake and the bus's greeting
// included, within `limit`; `timed_out` tells a silent bus from a refusal.
GDBusConnection* connect_bus_within(const char* address, std::chrono::milliseconds limit, Error& error,
                                    bool& timed_out) {
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    {
        CancelAfter bound(cancellable, limit);
        connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &error.error);
    }
    timed_out = g_cancellable_is_cancelled(cancellable);
    g_object_unref(cancellable);
    return connection;
}

// True when the bus at `address` accepted a connection and did not finish
// the greeting within `limit`.
bool bus_is_silent(const char* address, std::chrono::milliseconds limit) {
    Error error;
    bool timed_out = false;
    GDBusConnection* connection = connect_bus_within(address, limit, error, timed_out);
    if (connection) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return false;
    }
    return timed_out;
}

}  // namespace

void set_aside_silent_system_bus(std::chrono::milliseconds limit) {
    Error error;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error);
    if (!address) return;
    if (bus_is_silent(address, limit)) {
        NV_LOG_WARN(Service, "the system bus at {} did not answer within {} ms; going on without it", address,
                    limit.count());
        remember_silent(address);
        // Libraries of the desktop ask the system bus without a time limit;
        // an address that fails at once keeps them from waiting for ever.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kNoBusAddress, 1);
    }
    g_free(address);
}

void set_aside_silent_session_bus(std::chrono::milliseconds limit) {
    // Only an address the session names: looking one up otherwise may start
    // a bus of its own (autolaunch).
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string address;
    if (named != nullptr && *named != '\0') {
        address = named;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        std::error_code ec;
        const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
        if (!std::filesystem::is_socket(socket, ec)) return;
        address = "unix:path=" + socket.string();
    } else {
        return;
    }
    if (!bus_is_silent(address.c_str(), limit)) return;
    NV_LOG_WARN(Service, "the session bus at {} did not answer within {} ms; going on without it", address,
                limit.count());
    // The toolkit's accessibility bridge, the tray and the notifications ask
    // the session bus without a time limit.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, 1);
}

std::string systemd_unit_name(std::string_view service_name) {
    std::string unit = codec::ascii_lower(service_name);
    for (char& c : unit)
        if (c == '_') c = '-';
    return unit + ".service";
}

std::optional<std::uint32_t> service_state_of(std::string_view active_state) {
    auto as = [](ServiceState s) { return std::optional(static_cast<std::uint32_t>(s)); };
    if (active_state == "active" || active_state == "reloading" || active_state == "refreshing")
        return as(ServiceState::Running);
    if (active_state == "activating") return as(ServiceState::StartPending);
    if (active_state == "deactivating") return as(ServiceState::StopPending);
    if (active_state == "inactive" || active_state == "failed" || active_state == "maintenance")
        return as(ServiceState::Stopped);
    return std::nullopt;
}

std::string service_account_of(std::string_view user) {
    if (user.empty() || user == "root") return "LocalSystem";
    return std::string(user);
}

Result<std::optional<ServiceRegistration>> SystemdServiceRegistry::query(std::string_view name) const {
    const std::string unit = systemd_unit_name(name);
    const int limit = static_cast<int>(call_limit_.count());
    auto failed = [&](const Error& e) {
        return fail(Failure(e.text()).context(fmt::format("failed to ask systemd about {}", unit)));
    };

    Error error;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error);
    if (!address) {
        log_no_systemd(error.text());
        return std::optional<ServiceRegistration>();
    }
    const std::string bus_address = address;
    if (known_silent(bus_address)) {
        g_free(address);
        return std::optional<ServiceRegistration>();
    }
    Bus bus;
    {
        // Connecting (the handshake and the greeting of the bus included) is
        // bounded like every call.
        bool timed_out = false;
        bus.connection = connect_bus_within(address, call_limit_, error, timed_out);
        g_free(address);
        if (!bus.connection) {
            // A bus that never completes the greeting is no bus at all.
            if (timed_out) remember_silent(bus_address);
            log_no_systemd(timed_out ? fmt::format("the system bus did not answer within {} ms", limit)
                                     : error.text());
            return std::optional<ServiceRegistration>();
        }
    }

    // LoadUnit also finds a unit that nothing has loaded yet.
    Reply loaded;
    loaded.value = g_dbus_connection_call_sync(bus.connection, kSystemd, kManagerPath, kManager, "LoadUnit",
                                               g_variant_new("(s)", unit.c_str()), G_VARIANT_TYPE("(o)"),
                                               G_DBUS_CALL_FLAGS_NONE, limit, nullptr, &error.error);
    if (!loaded.value) {
        if (error.no_owner()) {
            log_no_systemd(error.text());
            return std::optional<ServiceRegistration>();
        }
        if (error.name() == "org.freedesktop.systemd1.NoSuchUnit")
            return std::optional<ServiceRegistration>();
        return failed(error);
    }
    const gchar* path = nullptr;
    g_variant_get(loaded.value, "(&o)", &path);

    auto property = [&](const char* interface, const char* property, const GVariantType* type,
                        Reply& out) -> bool {
        Reply reply;
        reply.value = g_dbus_connection_call_sync(
            bus.connection, kSystemd, path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, limit,
            nullptr, &error.error);
        if (!reply.value) return false;
        g_variant_get(reply.value, "(v)", &out.value);
        if (!g_variant_is_of_type(out.value, type)) {
            g_set_error(&error.error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_SIGNATURE,
                        "property %s is of type %s", property, g_variant_get_type_string(out.value));
            return false;
        }
        return true;
    };

    Reply load_state, active_state, main_pid, user;
    if (!property(kUnit, "LoadState", G_VARIANT_TYPE_STRING, load_state)) return failed(error);
    std::string_view load = g_variant_get_string(load_state.value, nullptr);
    if (load == "not-found") return std::optional<ServiceRegistration>();
    if (!property(kUnit, "ActiveState", G_VARIANT_TYPE_STRING, active_state) ||
        !property(kService, "MainPID", G_VARIANT_TYPE_UINT32, main_pid) ||
        !property(kService, "User", G_VARIANT_TYPE_STRING, user))
        return failed(error);

    std::string_view active = g_variant_get_string(active_state.value, nullptr);
    auto state = service_state_of(active);
    if (!state)
        return fail(Failure(fmt::format("unknown active state \"{}\"", active))
                        .context(fmt::format("failed to ask systemd about {}", unit)));
    ServiceRegistration reg;
    reg.state = *state;
    reg.pid = g_variant_get_uint32(main_pid.value);
    reg.account = service_account_of(g_variant_get_string(user.value, nullptr));
    return std::optional<ServiceRegistration>(std::move(reg));
}

}  // namespace norvane::service
