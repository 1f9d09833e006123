#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "libs/logging/log.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/shell/gtk/gtk_internal.hpp"

// Xlib last: it defines Status as a macro, which names our result type here.
#include <gdk/gdkx.h>
#undef Status

namespace norvane::shell {

std::unique_ptr<Backend> make_gtk_backend(GtkBackendOptions options) {
    return std::make_unique<gtk::Backend>(std::move(options));
}

namespace gtk {

namespace {

std::string display_name() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        if (const char* value = std::getenv(name); value && *value) return fmt::format("{}={}", name, value);
    }
    return "no DISPLAY or WAYLAND_DISPLAY set";
}

void run_boxed(std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        runtime::report_fault("main-thread work", std::current_exception());
    }
}

}  // namespace

bool is_app_url(const char* url) {
    if (!url) return false;
    std::string_view text(url);
    return text.size() > kAppScheme.size() + 3 && text.starts_with(kAppScheme) &&
           text.substr(kAppScheme.size(), 3) == "://";
}

namespace {
std::atomic<bool> g_main_loop_ended{false};
std::atomic<std::thread::id> g_gtk_thread{};

// The display connection's end. Xlib calls its fatal-error handler when the X
// server goes away (many X11 logouts end the session so) and ends the process
// as soon as the handler returns; the toolkit's own handler ends it at once.
// Ours runs the program's orderly end first and never returns.
std::atomic<Backend*> g_display_backend{nullptr};
std::atomic<bool> g_display_end_started{false};
XIOErrorHandler g_toolkit_io_error_handler = nullptr;

[[noreturn]] void wait_for_the_end() {
    while (true) ::pause();
}

gboolean end_after_lost_display(gpointer);

int on_display_connection_lost(Display* display) {
    Backend* backend = g_display_backend.load();
    std::shared_ptr<App> app = backend ? backend->app() : nullptr;
    if (!app) {
        if (g_toolkit_io_error_handler) return g_toolkit_io_error_handler(display);
        std::_Exit(kLostDisplayExitCode);
    }
    if (!on_gtk_thread()) {
        // Another thread's connection: the main thread's is gone as well,
        // and the end is the main thread's to run.
        g_idle_add(&end_after_lost_display, nullptr);
        wait_for_the_end();
    }
    // A second error on the main thread comes from the end itself; the end's
    // deadline finishes the process.
    if (g_display_end_started.exchange(true)) wait_for_the_end();
    app->display_lost();
}

gboolean end_after_lost_display(gpointer) {
    if (g_display_end_started.exchange(true)) return G_SOURCE_REMOVE;
    if (Backend* backend = g_display_backend.load()) {
        if (auto app = backend->app()) app->display_lost();
    }
    std::_Exit(kLostDisplayExitCode);
}

void watch_display_connection(Backend* backend) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    g_display_backend.store(backend);
    XIOErrorHandler previous = XSetIOErrorHandler(&on_display_connection_lost);
    if (previous != &on_display_connection_lost) g_toolkit_io_error_handler = previous;
}

}  // namespace

Backend::~Backend() {
    shutdown();
    Backend* self = this;
    g_display_backend.compare_exchange_strong(self, nullptr);
}

Status Backend::start(App& app) {
    main_thread_ = std::this_thread::get_id();
    mark_gtk_thread();
    // A new shell's loop is still to come, whatever an earlier one did.
    g_main_loop_ended.store(false, std::memory_order_release);
    app_ = app.weak_from_this();
    if (!gtk_init_check(nullptr, nullptr))
        return fail(fmt::format("cannot open the display ({})", display_name()));
    watch_display_connection(this);
    const AppContext& context = app.context();
    if (!context.identifier.empty()) g_set_prgname(context.identifier.c_str());
    if (!context.product_name.empty()) g_set_application_name(context.product_name.c_str());

    WebKitWebsiteDataManager* data = nullptr;
    if (options_.data_dir) {
        std::string base = options_.data_dir->string();
        std::string cache =
            (options_.cache_dir ? *options_.cache_dir : *options_.data_dir / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &Backend::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // Ending the session (logout, a service manager stopping us, Ctrl+C)
    // ends the loop without an exit request, as the desktop does on shutdown.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        signal_sources_.push_back(g_unix_signal_add(signal, &on_signal, this));
    accepting_ = true;
    return {};
}

gboolean Backend::on_signal(gpointer self) {
    auto* backend = static_cast<Backend*>(self);
    NV_LOG_INFO(System, "session ending on a signal");
    if (auto app = backend->app()) app->end_session(0);
    return G_SOURCE_CONTINUE;
}

void Backend::serve(WebKitURISchemeRequest* request, gpointer self) {
    auto* backend = static_cast<Backend*>(self);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path && *raw_path ? raw_path : "/";
    std::optional<Asset> asset;
    if (auto app = backend->app(); app && app->context().assets) {
        try {
            asset = app->context().assets(path);
        } catch (...) {
            runtime::report_fault("front-end asset lookup", std::current_exception());
        }
    }
    if (!asset) {
        NV_LOG_WARN(Window, "front-end file not found: {}", path);
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

Result<std::shared_ptr<Window>> Backend::create_window(App& app, const WindowSettings& settings) {
    if (!web_context_) return fail("the desktop shell is not started");
    auto window = std::make_shared<WebWindow>(*this, app.weak_from_this(), settings);
    if (auto opened = window->open(settings); !opened) return fail(opened.error());
    std::erase_if(windows_, [](const std::weak_ptr<WebWindow>& w) { return w.expired(); });
    windows_.push_back(window);
    return std::shared_ptr<Window>(window);
}

namespace {
struct PostedWork {
    Backend* backend;
    GSource* source;
    std::function<void()> fn;
};
}  // namespace

Status Backend::post(std::function<void()> fn) {
    std::lock_guard lock(posted_mutex_);
    if (!accepting_) return fail("the event loop is not running");
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* work = new PostedWork{this, source, std::move(fn)};
    g_source_set_callback(source, &Backend::run_posted, work,
                          [](gpointer data) { delete static_cast<PostedWork*>(data); });
    // The set keeps the source's first reference until it ran or was dropped.
    posted_.insert(source);
    g_source_attach(source, nullptr);
    return {};
}

gboolean Backend::run_posted(gpointer data) {
    auto* work = static_cast<PostedWork*>(data);
    {
        std::lock_guard lock(work->backend->posted_mutex_);
        if (work->backend->posted_.erase(work->source)) g_source_unref(work->source);
    }
    run_boxed(work->fn);
    return G_SOURCE_REMOVE;
}

void Backend::drop_posted_work() {
    std::set<GSource*> dropped;
    {
        std::lock_guard lock(posted_mutex_);
        accepting_ = false;
        dropped.swap(posted_);
    }
    // Destroying a source frees its work: whoever waits for a result from
    // it sees the promise broken instead of waiting for a loop that is gone.
    for (GSource* source : dropped) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

void mark_gtk_thread() {
    g_gtk_thread.store(std::this_thread::get_id(), std::memory_order_release);
}

bool on_gtk_thread() {
    return g_gtk_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool main_loop_ended() {
    return g_main_loop_ended.load(std::memory_order_acquire);
}

void mark_main_loop_ended() {
    g_main_loop_ended.store(true, std::memory_order_release);
}

int Backend::run_loop() {
    if (!quit_requested_) {
        in_loop_ = true;
        gtk_main();
        in_loop_ = false;
    }
    mark_main_loop_ended();
    return exit_code_;
}

void Backend::quit(int code) {
    if (quit_requested_) return;
    quit_requested_ = true;
    exit_code_ = code;
    if (in_loop_) gtk_main_quit();
}

void Backend::display_lost() {
    display_lost_ = true;
    mark_main_loop_ended();
}

void Backend::shutdown() {
    if (display_lost_) {
        // No toolkit call may reach the dead display; the pages' processes
        // are ended all the same, also when an ordinary shutdown was cut off
        // halfway by the lost display.
        drop_posted_work();
        for (auto& weak : windows_) {
            if (auto window = weak.lock()) window->end_web_process();
        }
        return;
    }
    if (shut_down_) return;
    shut_down_ = true;
    drop_posted_work();
    mark_main_loop_ended();
    for (auto& weak : windows_) {
        if (auto window = weak.lock()) {
            window->end_web_process();
            window->close_now();
        }
    }
    windows_.clear();
    for (guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();
    if (web_context_) {
        g_object_unref(web_context_);
        web_context_ = nullptr;
    }
}

Result<std::filesystem::path> Backend::resource_dir() const {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Failure::from_error_code(ec).context("failed to find the program's folder"));
    return program.parent_path();
}

}  // namespace gtk
}  // namespace norvane::shell
