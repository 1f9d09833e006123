/*
 * Answers the Windows proxy calls from the desktop's own settings: GNOME's through GSettings, and
 * on KDE also kioslaverc. A read takes the settings as one DesktopProxy record, from GNOME when
 * its schemas and a lasting store are there and else from kioslaverc, and shows it as registry
 * values. A write starts from that same record, changes the fields the option list names, prepares
 * the new kioslaverc text, then writes GNOME and last the KDE file. GSettings and D-Bus work goes
 * as jobs to one shared thread with a time limit.
 */
#include "src/platform/desktop_proxy.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"
#include "libs/sysproxy/host.hpp"
#include "libs/sysproxy/package_log.hpp"
#include "libs/sysproxy/settings.hpp"
#include "src/platform/folders.hpp"
#include "src/platform/private_file.hpp"

namespace norvane::platform::desktop_proxy {

namespace {

// Windows error codes the layer answers with.
constexpr std::uint32_t kErrorAccessDenied = 5;
// The store took a write, but reading it back gave something else.
constexpr std::uint32_t kErrorWriteFault = 29;
constexpr std::uint32_t kErrorInvalidParameter = 87;
// The present settings could not be read, or kioslaverc could not be read or written.
constexpr std::uint32_t kErrorNoSystemResources = 1450;
constexpr std::uint32_t kErrorInvalidOption = 12009;
// A job on the GLib thread ran past the answer limit; it may still finish later.
constexpr std::uint32_t kErrorTimeout = 1460;

// Compared with the whole trimmed header line, so a header with anything after the bracket counts
// as another group.
constexpr std::string_view kKdeGroup = "[Proxy Settings]";
constexpr std::size_t kMaxKioslavercBytes = 4 * 1024 * 1024;

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // A '\r' is dropped at the end only: it is what a CRLF file leaves on each line once the text
    // is split at '\n'.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers that don't want those skip them. The pieces are views into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

Endpoint endpoint_of(std::string_view text) {
    text = trim(text);
    // Empty text means no server, so it never reaches the parser and gives an empty host with port
    // 0.
    if (text.empty()) return {};
    auto hp = sysproxy::parse_proxy_server(text);
    return {std::move(hp.host), hp.port};
}

// Atomic because set_answer_limit may run on one thread while others start or end a wait in
// GlibThread::run.
std::atomic<std::int64_t> g_answer_limit_ms{5000};

std::string limit_text() {
    std::int64_t ms = g_answer_limit_ms.load();
    // Whole seconds read as seconds: 5000 gives "5 s", 1500 gives "1500 ms".
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

// GLib settings objects and their change monitors belong to one main
// context; a thread of the layer's own runs it, so reads see what other
// programs wrote without depending on the program's window loop. A caller
// waits for its job a bounded time: a session bus or dconf that never
// answers keeps this thread, not the program.
class GlibThread {
public:
    // The thread is detached and uses `this` for as long as it runs, so the object must never be
    // destroyed; glib_thread() sees to that.
    GlibThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::thread([this] {
            // Must come before any job runs: GSettings objects deliver their change signals to the
            // context that is the thread's default when they are made.
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
        }).detach();
    }

    // `what` names the job in the failure of a caller that stopped waiting.
    template <class F>
    auto run(std::string what, F f) -> Result<decltype(f())> {
        using R = decltype(f());
        // Shared by the caller and the queued callback, since either may be done first: a caller
        // that timed out returns while the callback still needs the task and the flag.
        struct Job {
            GlibThread* thread;
            std::string what;
            std::packaged_task<R()> task;
            std::atomic<bool> abandoned{false};
        };
        auto job = std::make_shared<Job>(this, what, std::packaged_task<R()>(std::move(f)));
        auto result = job->task.get_future();
        // Called from another thread, this queues the job on the loop, where jobs run one after
        // another. The callback gets its own heap copy of the shared pointer, which the last
        // argument deletes once the source is gone.
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& j = *static_cast<std::shared_ptr<Job>*>(data);
                // A job its caller gave up on would apply a stale change late.
                if (j->abandoned.load()) return G_SOURCE_REMOVE;
                // Kept for the length of the task, so a caller that times out behind this job can
                // say what holds the thread.
                j->thread->set_busy(j->what);
                j->task();
                j->thread->set_busy({});
                // Removing the source makes the job run once; keeping it would call the packaged
                // task again, which throws.
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Job>(job),
            [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
        // The limit covers the time in the queue as well as the run, so one slow job can make the
        // jobs behind it time out too.
        if (result.wait_for(std::chrono::milliseconds(g_answer_limit_ms.load())) !=
            std::future_status::ready) {
            // This stops only a job that has not started. One already running goes on to its end,
            // so `f` must own what it uses and not point into the caller's stack.
            job->abandoned.store(true);
            std::string busy = this->busy();
            Failure failure(fmt::format("{} did not finish within {}", what, limit_text()));
            // When another job holds the thread, its name goes in as the cause: a settings read
            // stuck behind the KDE signal says so. When the names are equal the cause would add
            // nothing.
            if (!busy.empty() && busy != what)
                failure = Failure(failure.message(), Failure(fmt::format("still waiting for {}", busy)));
            return fail(std::move(failure));
        }
        // get() also rethrows, on the caller's thread, an exception that `f` threw on the GLib
        // thread.
        if constexpr (std::is_void_v<R>) {
            result.get();
            return {};
        } else {
            return result.get();
        }
    }

private:
    void set_busy(std::string what) {
        // The name is written on the GLib thread and read by callers that timed out, hence the
        // lock.
        std::lock_guard lock(busy_mutex_);
        busy_ = std::move(what);
    }
    std::string busy() {
        std::lock_guard lock(busy_mutex_);
        return busy_;
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::mutex busy_mutex_;
    std::string busy_;
};

// Lives as long as the process: the thread is never joined.
GlibThread& glib_thread() {
    // Made on first use and never deleted, so the detached thread can't touch a destroyed object
    // while the process exits. Initialising a local static is thread-safe, so callers racing here
    // still share one thread.
    static GlibThread* thread = new GlibThread();
    return *thread;
}

// Owns one reference to a GObject and gives it back on destruction. It takes over the reference it
// is built from and adds none, so pass it only results the caller owns.
template <class T>
struct GObjectPtr {
    T* ptr = nullptr;
    explicit GObjectPtr(T* p) : ptr(p) {}
    ~GObjectPtr() {
        if (ptr) g_object_unref(ptr);
    }
    // The source is left null, so the reference is dropped once and not twice.
    GObjectPtr(GObjectPtr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    explicit operator bool() const { return ptr != nullptr; }
};

// GNOME's settings, on the GLib thread only.
class GnomeSettings {
public:
    // Nothing when the schema is missing or the settings go nowhere.
    static std::optional<std::string> unavailable_reason() {
        // GLib gives null here when no schemas are installed at all; the loop then reports the
        // first schema as missing.
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        std::string schema(kProxySchema);
        // The empty child is the root schema itself; the other three hold the servers. All four
        // must exist, because the constructor opens all four.
        for (const char* child : {"", ".http", ".https", ".socks"}) {
            GSettingsSchema* found =
                source ? g_settings_schema_source_lookup(source, (schema + child).c_str(), TRUE) : nullptr;
            if (!found) return fmt::format("the GSettings schema {}{} is not installed", schema, child);
            // The lookup returned a reference of our own; only the schema's presence mattered.
            g_settings_schema_unref(found);
        }
        GObjectPtr<GSettingsBackend> backend(g_settings_backend_get_default());
        std::string_view type = G_OBJECT_TYPE_NAME(backend.ptr);
        // Those two keep nothing beyond this process.
        if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend")
            return fmt::format("GSettings has no storage here ({})", type);
        return std::nullopt;
    }

    // Construct this only after unavailable_reason() has returned nothing, in the same job: open()
    // hands the schema it looks up straight to GLib, which requires one that is not null.
    GnomeSettings() : root_(open("")), http_(open(".http")), https_(open(".https")), socks_(open(".socks")) {}

    DesktopProxy read() const {
        DesktopProxy out;
        out.mode = text(root_, "mode");
        out.autoconfig_url = text(root_, "autoconfig-url");
        // A null-terminated array that belongs to us; the strings are copied out before g_strfreev
        // frees them.
        gchar** hosts = g_settings_get_strv(root_.ptr, "ignore-hosts");
        for (gchar** h = hosts; h && *h; ++h) out.ignore_hosts.emplace_back(*h);
        g_strfreev(hosts);
        // The order must follow the fields of Servers: http, https, socks.
        out.servers = {endpoint(http_), endpoint(https_), endpoint(socks_)};
        return out;
    }

    // The store behind GSettings, as a user knows it.
    static std::string backend_name() {
        GObjectPtr<GSettingsBackend> backend(g_settings_backend_get_default());
        std::string type = G_OBJECT_TYPE_NAME(backend.ptr);
        // The type names carry a prefix or suffix, so a part of the name is matched; a backend not
        // listed here is reported by its type name.
        if (type.find("DConf") != std::string::npos) return "dconf";
        if (type.find("Keyfile") != std::string::npos) return "GSettings' keyfile";
        return type;
    }

    // Writes the fields the flags name; 0, or a Windows error code with its cause.
    sysproxy::CallAnswer write(const DesktopProxy& proxy, bool mode, bool servers, bool bypass, bool url) {
        // Once a setter returns false, the writes after it are skipped. The ones before it are not
        // taken back.
        bool ok = true;
        if (servers) {
            ok = set_endpoint(http_, proxy.servers.http) && set_endpoint(https_, proxy.servers.https) &&
                 set_endpoint(socks_, proxy.servers.socks);
        }
        if (ok && bypass) {
            // The pointers borrow from `proxy`, which outlives the call. The null entry ends the
            // array for GSettings; without it the call would read past the end.
            std::vector<const gchar*> hosts;
            for (const auto& h : proxy.ignore_hosts) hosts.push_back(h.c_str());
            hosts.push_back(nullptr);
            ok = g_settings_set_strv(root_.ptr, "ignore-hosts", hosts.data());
        }
        if (ok && url) ok = g_settings_set_string(root_.ptr, "autoconfig-url", proxy.autoconfig_url.c_str());
        // The mode last, so a reader that sees it on finds the rest in place.
        if (ok && mode) ok = g_settings_set_string(root_.ptr, "mode", proxy.mode.c_str());
        // GSettings writes are asynchronous, so the pending ones must be finished before the
        // values are read back and compared.
        g_settings_sync();
        if (!ok) {
            std::string why =
                fmt::format("{} refused the change to the desktop's proxy settings", backend_name());
            NV_SYSPROXY_LOG(Error, sysproxy::kWindowsTarget, "{}", why);
            return {kErrorAccessDenied, Failure(std::move(why))};
        }
        // A backend may take a write and drop it later (dconf without its
        // service): only what reads back was written.
        DesktopProxy now = read();
        // Only the fields this call wrote are compared. The others may have been changed by
        // another program in the meantime, and that is no failure of this write.
        if ((mode && now.mode != proxy.mode) || (servers && now.servers != proxy.servers) ||
            (bypass && now.ignore_hosts != proxy.ignore_hosts) ||
            (url && now.autoconfig_url != proxy.autoconfig_url)) {
            std::string why =
                fmt::format("{} did not keep the change to the desktop's proxy settings", backend_name());
            NV_SYSPROXY_LOG(Error, sysproxy::kWindowsTarget, "{}", why);
            return {kErrorWriteFault, Failure(std::move(why))};
        }
        return 0;
    }

private:
    static GObjectPtr<GSettings> open(std::string_view child) {
        GSettingsSchema* schema = g_settings_schema_source_lookup(
            g_settings_schema_source_get_default(), fmt::format("{}{}", kProxySchema, child).c_str(), TRUE);
        // With null for backend and path, the default backend is used, the one
        // unavailable_reason() looked at, and the path comes from the schema.
        GObjectPtr<GSettings> settings(g_settings_new_full(schema, nullptr, nullptr));
        // The settings object keeps its own reference to the schema, so ours can go.
        g_settings_schema_unref(schema);
        return settings;
    }
    static std::string text(const GObjectPtr<GSettings>& s, const char* key) {
        // GSettings returns a new string, which has to be freed after the copy.
        gchar* value = g_settings_get_string(s.ptr, key);
        std::string out = value ? value : "";
        g_free(value);
        return out;
    }
    static Endpoint endpoint(const GObjectPtr<GSettings>& s) {
        int port = g_settings_get_int(s.ptr, "port");
        // The key is a plain int, so it is held in range before the cast: 70000 becomes 65535,
        // where the cast alone would wrap it to 4464.
        return {text(s, "host"), static_cast<std::uint16_t>(std::clamp(port, 0, 65535))};
    }
    static bool set_endpoint(const GObjectPtr<GSettings>& s, const Endpoint& e) {
        // The host is written first; if it is refused, the port is left alone.
        return g_settings_set_string(s.ptr, "host", e.host.c_str()) &&
               g_settings_set_int(s.ptr, "port", e.port);
    }

    // root_ holds the mode, the ignore list and the PAC address; the others each hold a host and a
    // port.
    GObjectPtr<GSettings> root_, http_, https_, socks_;
};

// Gives the whole text of the file, or a failure when it can't be read, is a symbolic link or is
// over the size limit.
Result<std::string> read_kioslaverc() {
    auto path = kioslaverc_path();
    if (!path) return fail(path.error());
    // The user's own file, often readable by others: a plain read, no link followed.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing file counts as an empty one: a read then finds no proxy group, and a write
        // starts a new file.
        if (errno == ENOENT) return std::string();
        return fail(Failure::from_errno(errno).context(fmt::format("failed to read {}", path->string())));
    }
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered data, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close() may set errno to something else.
            int err = errno;
            ::close(fd);
            return fail(Failure::from_errno(err).context(fmt::format("failed to read {}", path->string())));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so `text` goes over the limit by at most one buffer of 8192
        // bytes before the read is given up.
        if (text.size() > kMaxKioslavercBytes) {
            ::close(fd);
            return fail(fmt::format("{} is too large", path->string()));
        }
    }
    ::close(fd);
    return text;
}

// Tells KDE programs to reread kioslaverc. A missing bus only delays the
// change to their next start, so it is logged, not returned; `cancel` ends
// a bus that never answers.
void tell_kde_to_reread(GCancellable* cancel) {
    // Each call below runs only if the one before it succeeded, so `error` is set at most once and
    // one check at the end covers them all.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
    GDBusConnection* bus = nullptr;
    if (address) {
        // A private connection and not the process's shared one, because it is closed again below
        // and must take `cancel` while connecting.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, &error);
        g_free(address);
    }
    if (bus && g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                             "reparseSlaveConfiguration", g_variant_new("(s)", ""), &error)) {
        // Emitting only queues the signal. It has to be flushed before the close, which could
        // otherwise drop it.
        g_dbus_connection_flush_sync(bus, cancel, nullptr);
    }
    if (error) {
        NV_SYSPROXY_LOG(Warn, sysproxy::kWindowsTarget, "failed to tell KDE to reread its proxy settings: {}",
                        error->message);
        g_error_free(error);
    }
    if (bus) {
        g_dbus_connection_close_sync(bus, cancel, nullptr);
        g_object_unref(bus);
    }
}

// Lowest byte first, as the registry stores a DWORD: 1 becomes the bytes 01 00 00 00.
std::string dword(std::uint32_t n) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return bytes;
}

// The settings in registry form, fixed at the moment the key is opened. A change made afterwards
// shows only in a key opened later.
class SnapshotKey final : public sysproxy::SettingsKey {
public:
    explicit SnapshotKey(const DesktopProxy& proxy) {
        // Only "manual" counts as enabled; with "auto" this is 0 and AutoConfigURL carries the
        // setting. The server and bypass values are there in every mode, so they survive the proxy
        // being switched off.
        values_["ProxyEnable"] = {sysproxy::kRegDword, dword(proxy.mode == "manual" ? 1 : 0)};
        values_["ProxyServer"] = {sysproxy::kRegSz, text_from_servers(proxy.servers)};
        values_["ProxyOverride"] = {sysproxy::kRegSz, bypass_from_ignore_hosts(proxy.ignore_hosts)};
        // As on Windows, the PAC address is there only while PAC is on.
        if (proxy.mode == "auto") values_["AutoConfigURL"] = {sysproxy::kRegSz, proxy.autoconfig_url};
    }
    std::optional<sysproxy::RegistryValue> query(std::string_view name) override {
        auto found = values_.find(std::string(name));
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, sysproxy::RegistryValue> values_;
};

// One name for all GSettings jobs. GlibThread::run compares names, so a caller stuck behind
// another job of this name doesn't get it listed as a separate cause.
constexpr std::string_view kGnomeJob = "GNOME's proxy settings (GSettings)";

class DesktopCalls final : public sysproxy::WindowsCalls {
public:
    // Nothing means supported. Either store is enough, so a KDE desktop passes without GNOME's
    // schemas; a GSettings that doesn't answer in time is reported on both.
    std::optional<Failure> unsupported_reason() override {
        auto gnome =
            glib_thread().run(std::string(kGnomeJob), [] { return GnomeSettings::unavailable_reason(); });
        if (!gnome) return gnome.error();
        if (!*gnome || on_kde_desktop()) return std::nullopt;
        return Failure(
            fmt::format("the desktop has no proxy settings: {}, and this is not a KDE desktop", **gnome));
    }

    Result<std::unique_ptr<sysproxy::SettingsKey>> open_internet_settings_key() override {
        auto current = read_current();
        if (!current) return fail(current.error());
        return std::unique_ptr<sysproxy::SettingsKey>(std::make_unique<SnapshotKey>(*current));
    }

    sysproxy::CallAnswer internet_set_option(std::uint32_t option,
                                             const sysproxy::PerConnOptionList* list) override {
        if (option == sysproxy::kOptionProxySettingsChanged) {
            // Only KDE has to be told; GSettings announces its own changes to the programs that
            // use it.
            if (!on_kde_desktop()) return 0;
            // The job holds its own reference; a caller that stops waiting
            // cancels the bus calls, so the thread is free again.
            std::shared_ptr<GCancellable> cancel(g_cancellable_new(), &g_object_unref);
            auto told = glib_thread().run("telling KDE to reread its proxy settings over the session bus",
                                          [cancel] { tell_kde_to_reread(cancel.get()); });
            // The job ran in time. A signal that could not be sent was logged inside the job and
            // still counts as done, because the settings themselves are stored.
            if (told) return 0;
            g_cancellable_cancel(cancel.get());
            NV_SYSPROXY_LOG(Error, sysproxy::kWindowsTarget, "{}", told.error().render());
            return {kErrorTimeout, std::move(told.error())};
        }
        // Desktop programs follow the settings themselves.
        if (option == sysproxy::kOptionRefresh) return 0;
        if (option != sysproxy::kOptionPerConnectionOption) return kErrorInvalidOption;
        // There are no other connections to write.
        if (!list || list->connection) return kErrorInvalidParameter;
        return write(*list);
    }

    std::string stored_bypass(std::string_view bypass) override {
        return bypass_from_ignore_hosts(ignore_hosts_from_bypass(bypass));
    }

    // No dial-up or VPN entries.
    sysproxy::RasEnumAnswer ras_enum_entries(std::uint32_t) override { return {0, 0, 0, {}}; }
    std::uint32_t get_process_heap() override { return 0; }
    bool heap_alloc(std::uint32_t) override { return true; }
    std::uint32_t heap_free() override { return 0; }

private:
    // GNOME's settings win when they can be used, also on KDE; kioslaverc is read only when they
    // can't. A file without a proxy group reads as mode "none" with nothing set.
    static Result<DesktopProxy> read_current() {
        auto gnome = glib_thread().run(std::string(kGnomeJob), []() -> std::optional<DesktopProxy> {
            // Checked and read in one job, so the constructor runs on the GLib thread and only
            // when the schemas are there.
            if (GnomeSettings::unavailable_reason()) return std::nullopt;
            return GnomeSettings().read();
        });
        if (!gnome) return fail(std::move(gnome.error()));
        if (*gnome) return **gnome;
        auto text = read_kioslaverc();
        if (!text) return fail(text.error());
        return proxy_from_kioslaverc(*text).value_or(DesktopProxy{});
    }

    // Changes the options the list names and keeps the rest. Nothing is stored until the whole
    // list is understood and the KDE text is ready, so an unknown option or a bad KDE value leaves
    // both stores as they were.
    static sysproxy::CallAnswer write(const sysproxy::PerConnOptionList& list) {
        auto current = read_current();
        if (!current) {
            Failure why = std::move(current.error()).context("failed to read the desktop's proxy settings");
            NV_SYSPROXY_LOG(Error, sysproxy::kWindowsTarget, "{}", why.render());
            return {kErrorNoSystemResources, std::move(why)};
        }
        // Starting from the present settings matters for KDE: its group is rewritten in full, so
        // fields the list doesn't name must already hold their current values.
        DesktopProxy proxy = std::move(*current);
        // One flag for each field the list names; GnomeSettings::write stores and checks only
        // those.
        bool mode = false, servers = false, bypass = false, url = false;
        for (const auto& o : list.options) {
            switch (o.option) {
                case sysproxy::kPerConnFlags:
                    // With neither bit set, as for a direct connection, the mode is "none". With
                    // both set, PAC wins.
                    mode = true;
                    // PAC first, as Windows applies it before a fixed server.
                    proxy.mode = (o.number & sysproxy::kProxyTypeAutoProxyUrl) ? "auto"
                                 : (o.number & sysproxy::kProxyTypeProxy)      ? "manual"
                                                                               : "none";
                    break;
                case sysproxy::kPerConnProxyServer:
                    servers = true;
                    proxy.servers = servers_from_text(o.text);
                    break;
                case sysproxy::kPerConnProxyBypass:
                    bypass = true;
                    proxy.ignore_hosts = ignore_hosts_from_bypass(o.text);
                    break;
                case sysproxy::kPerConnAutoconfigUrl:
                    url = true;
                    proxy.autoconfig_url = o.text;
                    break;
                default:
                    return kErrorInvalidParameter;
            }
        }
        bool kde = on_kde_desktop();
        std::optional<std::string> kde_text;
        if (kde) {
            // Checked before anything is written, so a refused value changes nothing.
            auto existing = read_kioslaverc();
            if (!existing) {
                NV_SYSPROXY_LOG(Error, sysproxy::kWindowsTarget, "{}", existing.error().render());
                return {kErrorNoSystemResources, std::move(existing.error())};
            }
            auto updated = kioslaverc_with_proxy(*existing, proxy);
            if (!updated) {
                NV_SYSPROXY_LOG(Error, sysproxy::kWindowsTarget, "{}", updated.error().render());
                return {kErrorInvalidParameter, std::move(updated.error())};
            }
            kde_text = std::move(*updated);
        }
        // By value: a job whose caller stopped waiting may still run.
        auto written_gnome = glib_thread().run(
            std::string(kGnomeJob), [proxy, mode, servers, bypass, url]() -> sysproxy::CallAnswer {
                // Without GNOME's settings there is nothing to write here; the 0 lets the call go
                // on to kioslaverc.
                if (GnomeSettings::unavailable_reason()) return 0;
                return GnomeSettings().write(proxy, mode, servers, bypass, url);
            });
        if (!written_gnome) {
            NV_SYSPROXY_LOG(Error, sysproxy::kWindowsTarget, "{}", written_gnome.error().render());
            return {kErrorTimeout, std::move(written_gnome.error())};
        }
        // A failed GNOME write ends the call before kioslaverc is touched. Without KDE text, the
        // GNOME answer is the final one.
        if (written_gnome->code != 0 || !kde_text) return std::move(*written_gnome);
        auto path = kioslaverc_path();
        // The folder comes first, since a new account may not have one yet. If there is no path,
        // its failure goes into `written` and the next line is skipped.
        Status written = path ? create_private_dirs(path->parent_path()) : Status(fail(path.error()));
        if (written) written = write_private_file_atomic(*path, *kde_text);
        if (!written) {
            Failure why = std::move(written.error()).context("failed to write kioslaverc");
            NV_SYSPROXY_LOG(Error, sysproxy::kWindowsTarget, "{}", why.render());
            return {kErrorNoSystemResources, std::move(why)};
        }
        return 0;
    }
};

// KDE's "host port" form, with the scheme KDE expects in front.
std::string kde_server(std::string_view scheme, const Endpoint& e) {
    // No host gives an empty value, so the key is written as "socksProxy=" and reads back as no
    // server.
    if (e.host.empty()) return {};
    bool v6 = e.host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{} {}", scheme, v6 ? "[" : "", e.host, v6 ? "]" : "", e.port);
}

Endpoint endpoint_from_kde(std::string_view value) {
    value = trim(value);
    if (auto scheme = value.find("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
    if (auto space = value.rfind(' '); space != std::string_view::npos) {
        std::string_view host = trim(value.substr(0, space));
        std::string_view port_text = trim(value.substr(space + 1));
        unsigned port = 0;
        auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The port must be a number to its last character and fit 16 bits. Otherwise the value
        // falls through to the parser below, which also takes values with no space, such as
        // "proxy.lan:3128".
        if (ec == std::errc() && ptr == port_text.data() + port_text.size() && port <= 65535) {
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            return {std::string(host), static_cast<std::uint16_t>(port)};
        }
    }
    return endpoint_of(value);
}

// KConfig's escapes for the few characters our values can hold.
std::string kde_escape(std::string_view value) {
    std::string out;
    for (char c : value) {
        // The backslash starts an escape when the file is read, so a literal one must be doubled.
        if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

std::string kde_unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash takes the next character with it: `\s` is a space, `\t` a tab, and otherwise
        // the character stands for itself, so a doubled backslash gives one. A lone backslash at
        // the end is kept.
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            out += next == 's' ? ' ' : next == 't' ? '\t' : next;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The keys this layer owns in the group. Keep them in step with the table in
// kioslaverc_with_proxy: a key written there but missing here would keep its old line beside the
// new one.
constexpr std::string_view kKdeKeys[] = {"ProxyType",  "httpProxy",  "httpsProxy",
                                         "socksProxy", "NoProxyFor", "Proxy Config Script"};

// The key of a "key=value" line (a "[$...]" marker dropped), or nothing.
std::optional<std::string_view> line_key(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(line.substr(0, eq));
    // "ProxyType[$e]" gives "ProxyType", so a marked line is found and replaced like a plain one.
    // A commented line keeps its '#' in the key and so matches nothing.
    if (auto bracket = key.find('['); bracket != std::string_view::npos) key = trim(key.substr(0, bracket));
    return key;
}

}  // namespace

void set_answer_limit(std::chrono::milliseconds limit) {
    // Holds for the whole process, from the next wait on; a wait already begun keeps the limit it
    // started with.
    g_answer_limit_ms.store(limit.count());
}

std::shared_ptr<sysproxy::WindowsCalls> make_desktop_calls() {
    // DesktopCalls has no state of its own, so several of them can exist; they share the one GLib
    // thread.
    return std::make_shared<DesktopCalls>();
}

Servers servers_from_text(std::string_view text) {
    // Without any '=' the text is a single server for all three schemes; empty text clears all
    // three.
    if (text.find('=') == std::string_view::npos) {
        Endpoint e = endpoint_of(text);
        return {e, e, e};
    }
    Servers out;
    for (std::string_view piece : split(text, ';')) {
        auto eq = piece.find('=');
        // In the per-scheme form a piece without '=' names no scheme and is skipped, as are
        // schemes other than the three below. If a scheme comes twice, the last one counts.
        if (eq == std::string_view::npos) continue;
        std::string scheme = codec::ascii_lower(trim(piece.substr(0, eq)));
        Endpoint e = endpoint_of(piece.substr(eq + 1));
        if (scheme == "http")
            out.http = std::move(e);
        else if (scheme == "https")
            out.https = std::move(e);
        else if (scheme == "socks")
            out.socks = std::move(e);
    }
    return out;
}

std::string text_from_servers(const Servers& s) {
    // All three must agree for the short form. If only http is set, the result has to be
    // "http=h:p", since a bare "h:p" would be read back as the server of every scheme.
    if (s.http == s.https && s.https == s.socks)
        return s.http.host.empty() ? std::string() : sysproxy::host_port_text(s.http.host, s.http.port);
    std::string out;
    for (auto [name, e] : {std::pair{"http", &s.http}, {"https", &s.https}, {"socks", &s.socks}}) {
        if (e->host.empty()) continue;
        if (!out.empty()) out += ';';
        out += fmt::format("{}={}", name, sysproxy::host_port_text(e->host, e->port));
    }
    return out;
}

std::optional<std::string> desktop_bypass_entry(std::string_view entry) {
    entry = trim(entry);
    if (entry.find('*') == std::string_view::npos) return std::string(entry);
    // "*.example.com" matches the domain and everything below it, as on Windows.
    if (entry.starts_with("*.") && entry.size() > 2 && entry.find('*', 1) == std::string_view::npos)
        return std::string(entry);
    // "a.*", "a.b.*", "a.b.c.*": the address range those octets begin.
    if (!entry.ends_with(".*")) return std::nullopt;
    std::vector<std::string_view> octets = split(entry.substr(0, entry.size() - 2), '.');
    // Three octets at most, since the star must stand for at least the last one: "1.2.3.4.*" has
    // no form.
    if (octets.size() > 3) return std::nullopt;
    std::string address;
    for (std::string_view octet : octets) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(octet.data(), octet.data() + octet.size(), value);
        // Each octet is one to three digits and no more than 255. Reaching the end of the octet
        // rules out "1a", and the empty check rules out "10..*".
        if (octet.empty() || octet.size() > 3 || ec != std::errc() || end != octet.data() + octet.size() ||
            value > 255)
            return std::nullopt;
        address += fmt::format("{}.", value);
    }
    for (std::size_t i = octets.size(); i < 4; ++i) address += "0.";
    address.pop_back();
    return fmt::format("{}/{}", address, 8 * octets.size());
}

std::vector<std::string> ignore_hosts_from_bypass(std::string_view bypass) {
    // Shared by all callers and kept for the life of the process, so an entry that is set again
    // and again is logged the first time only.
    static std::mutex logged_mutex;
    static std::set<std::string> logged;
    std::vector<std::string> out;
    auto add = [&](std::string host) {
        // Keeps the first place of an entry. With "<local>;localhost" the second name is already
        // there and is dropped.
        if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
    };
    for (std::string_view entry : split(bypass, ';')) {
        if (trim(entry).empty()) continue;
        if (trim(entry) == "<local>") {
            // Added in the order of kLocalNames, which bypass_from_ignore_hosts relies on to turn
            // them back into "<local>".
            for (std::string_view name : kLocalNames) add(std::string(name));
            continue;
        }
        if (auto host = desktop_bypass_entry(entry)) {
            add(std::move(*host));
            continue;
        }
        std::lock_guard lock(logged_mutex);
        if (logged.emplace(entry).second) {
            NV_SYSPROXY_LOG(Warn, sysproxy::kWindowsTarget,
                            "the bypass entry `{}` has no form the desktop matches; it is left out", entry);
        }
    }
    return out;
}

// Turns the loopback names back into "<local>", but only where all of them stand together in the
// order of kLocalNames; on their own they stay as they are.
std::string bypass_from_ignore_hosts(const std::vector<std::string>& hosts) {
    constexpr std::size_t n = std::size(kLocalNames);
    std::string out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) out += ';';
        // The length is checked first, so the comparison never reads past the end of `hosts`.
        if (i + n <= hosts.size() &&
            std::equal(std::begin(kLocalNames), std::end(kLocalNames), hosts.begin() + i)) {
            out += "<local>";
            // The loop's own ++i takes the last step. With the three names and then "*.lan", i
            // goes from 0 to 2 and then 3, giving "<local>;*.lan".
            i += n - 1;
            continue;
        }
        out += hosts[i];
    }
    return out;
}

bool on_kde_desktop() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktop) return false;
    // The variable is a colon-separated list, and each name is compared whole and without regard
    // to case: "KDE" and "x:kde" match, "KDE5" does not.
    for (std::string_view name : split(desktop, ':'))
        if (codec::ascii_iequals(trim(name), "KDE")) return true;
    return false;
}

Result<std::filesystem::path> kioslaverc_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative value counts as unset, so the file never depends on the working
    // directory.
    if (config && config[0] == '/') return std::filesystem::path(config) / "kioslaverc";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "kioslaverc";
    return fail("neither XDG_CONFIG_HOME nor HOME is an absolute path");
}

// Copies the file line by line, leaves out the old lines of the keys in kKdeKeys and puts the new
// ones at the end of the group. All six are written each time, whatever the mode, so `proxy` must
// be complete.
Result<std::string> kioslaverc_with_proxy(std::string_view existing, const DesktopProxy& proxy) {
    std::string no_proxy;
    for (const auto& h : proxy.ignore_hosts) {
        if (!no_proxy.empty()) no_proxy += ',';
        no_proxy += h;
    }
    // The file holds the mode as a number: 1 for "manual", 2 for "auto", 0 for anything else.
    // proxy_from_kioslaverc reads it the same way.
    int type = proxy.mode == "manual" ? 1 : proxy.mode == "auto" ? 2 : 0;
    const std::pair<std::string_view, std::string> values[] = {
        {"NoProxyFor", no_proxy},
        {"Proxy Config Script", proxy.autoconfig_url},
        {"ProxyType", std::to_string(type)},
        {"httpProxy", kde_server("http", proxy.servers.http)},
        {"httpsProxy", kde_server("http", proxy.servers.https)},
        {"socksProxy", kde_server("socks", proxy.servers.socks)},
    };
    std::string group;
    for (const auto& [key, value] : values) {
        // A line break would end the value early and turn the rest into a line of its own, perhaps
        // another key or group. This fails before any output is built.
        if (value.find_first_of("\r\n") != std::string::npos)
            return fail(fmt::format("the proxy setting {} holds a line break", key));
        group += fmt::format("{}={}\n", key, kde_escape(value));
    }

    std::vector<std::string_view> lines = split(existing, '\n');
    // A final line break leaves one empty piece behind it.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    bool in_group = false, written = false;
    for (std::string_view line : lines) {
        std::string_view t = trim(line);
        if (t.starts_with('[')) {
            // The next header ends the group, so the new lines go in just before it. `written`
            // keeps a second group of the same name from getting them again, though its old lines
            // are still dropped.
            if (in_group && !written) {
                out += group;
                written = true;
            }
            in_group = t == kKdeGroup;
        } else if (in_group) {
            auto key = line_key(line);
            if (key && std::find(std::begin(kKdeKeys), std::end(kKdeKeys), *key) != std::end(kKdeKeys))
                continue;
        }
        // The line goes out as it was, not trimmed, so indentation and a '\r' in lines we don't
        // own are kept.
        out += line;
        out += '\n';
    }
    // Either the proxy group was the last one and only its lines are missing, or there was none
    // and a header goes first, with a blank line before it when the file has other content.
    if (!written) {
        if (!in_group) {
            if (!out.empty()) out += '\n';
            out += kKdeGroup;
            out += '\n';
        }
        out += group;
    }
    return out;
}

std::optional<DesktopProxy> proxy_from_kioslaverc(std::string_view text) {
    std::optional<DesktopProxy> out;
    bool in_group = false;
    for (std::string_view line : split(text, '\n')) {
        std::string_view t = trim(line);
        if (t.starts_with('[')) {
            in_group = t == kKdeGroup;
            // The header alone is enough for a result; keys that are missing keep their defaults.
            // A second group of the same name adds to the first.
            if (in_group && !out) out = DesktopProxy{};
            continue;
        }
        if (!in_group) continue;
        auto key = line_key(line);
        if (!key) continue;
        // Trimmed before the escapes are undone, so a space written as `\s` at either end of the
        // value survives.
        std::string value = kde_unescape(trim(line.substr(line.find('=') + 1)));
        if (*key == "ProxyType") {
            // Any other number reads as "none", since DesktopProxy has no mode for it.
            out->mode = value == "1" ? "manual" : value == "2" ? "auto" : "none";
        } else if (*key == "httpProxy") {
            out->servers.http = endpoint_from_kde(value);
        } else if (*key == "httpsProxy") {
            out->servers.https = endpoint_from_kde(value);
        } else if (*key == "socksProxy") {
            out->servers.socks = endpoint_from_kde(value);
        } else if (*key == "NoProxyFor") {
            out->ignore_hosts.clear();
            // Splitting an empty value would give one empty host, so it is left as an empty list.
            if (!value.empty())
                for (std::string_view h : split(value, ',')) out->ignore_hosts.emplace_back(trim(h));
        } else if (*key == "Proxy Config Script") {
            out->autoconfig_url = value;
        }
    }
    return out;
}

}  // namespace norvane::platform::desktop_proxy
