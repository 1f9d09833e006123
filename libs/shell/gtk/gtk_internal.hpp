#pragma once
// Inside the desktop shell: the backend and its windows. Only this folder's
// sources include it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "libs/shell/app.hpp"
#include "libs/shell/gtk/gtk_backend.hpp"

namespace norvane::shell::gtk {

// True for the URLs of the application's own pages.
bool is_app_url(const char* url);

class WebWindow;

class Backend final : public shell::Backend {
public:
    explicit Backend(GtkBackendOptions options) : options_(std::move(options)) {}
    ~Backend() override;

    Status start(App& app) override;
    Result<std::shared_ptr<Window>> create_window(App& app, const WindowSettings& settings) override;
    Status post(std::function<void()> fn) override;
    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    int run_loop() override;
    void quit(int code) override;
    void shutdown() override;
    void display_lost() override;
    Result<std::filesystem::path> resource_dir() const override;

    WebKitWebContext* web_context() const { return web_context_; }
    const GtkBackendOptions& options() const { return options_; }
    std::shared_ptr<App> app() const { return app_.lock(); }

private:
    static void serve(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_signal(gpointer self);
    static gboolean run_posted(gpointer work);
    // Refuses new work and frees what was posted but never ran.
    void drop_posted_work();

    GtkBackendOptions options_;
    std::weak_ptr<App> app_;
    std::thread::id main_thread_;
    std::atomic<bool> accepting_{false};
    std::mutex posted_mutex_;
    std::set<GSource*> posted_;
    bool quit_requested_ = false;
    bool in_loop_ = false;
    bool shut_down_ = false;
    bool display_lost_ = false;
    int exit_code_ = 0;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<guint> signal_sources_;
    std::vector<std::weak_ptr<WebWindow>> windows_;
};

// True once the desktop's event loop has ended for good: work handed to the
// main thread after that never runs, so nobody may wait for it.
bool main_loop_ended();
void mark_main_loop_ended();

// The thread that started the desktop shell and runs its loop; GTK and the
// desktop libraries are only ever called there.
void mark_gtk_thread();
bool on_gtk_thread();

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(Backend& backend, std::weak_ptr<App> app, const WindowSettings& settings);
    ~WebWindow() override;

    // Builds the widgets and starts loading the page (main thread).
    Status open(const WindowSettings& settings);
    // Destroys the widgets at once (main thread).
    void close_now();
    // Kills the page's web process (main thread). The program ends next: a
    // page whose script is busy never reads the close, and its process would
    // run on for seconds after us.
    void end_web_process();

    bool is_visible() const override { return !destroyed_ && visible_; }
    bool is_focused() const override { return !destroyed_ && focused_; }
    bool is_minimized() const override { return !destroyed_ && minimized_; }
    Result<PhysicalSize> outer_size() const override;
    Result<WindowGeometry> geometry() const override;
    std::vector<ScreenArea> screen_areas() const override;

    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Status unminimize() override;
    Status set_always_on_top(bool on) override;
    Status set_size(double width, double height) override;
    Status center() override;
    Status set_position(int x, int y) override;
    Status maximize() override;
    Status set_background_color(Rgba color) override;
    Status request_close() override;
    Status destroy() override;
    Status evaluate_script(std::string script) override;
    Status toggle_devtools() override;

private:
    // Runs `fn` with the live window on the main thread: at once when called
    // there (unless `always_queue`), else queued.
    Status on_main(std::function<void(WebWindow&)> fn, bool always_queue = false);
    void apply_background(Rgba color);
    void forget_widgets();

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_show(GtkWidget*, gpointer self);
    static void on_hide(GtkWidget*, gpointer self);
    static void on_active(GObject*, GParamSpec*, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self);
    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_console_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                       gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self);

    Backend& backend_;
    std::weak_ptr<App> app_;
    PageLoadHandler on_page_load_;
    RefusedNavigationHandler on_refused_navigation_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkCssProvider* css_ = nullptr;

    std::atomic<bool> destroyed_{false};
    std::atomic<bool> visible_{false};
    std::atomic<bool> focused_{false};
    std::atomic<bool> minimized_{false};
    std::atomic<std::uint32_t> width_{0};
    std::atomic<std::uint32_t> height_{0};
    // Position and inner size in logical pixels, as the last configure event
    // said or, before it comes, as last asked for.
    std::atomic<int> x_{0};
    std::atomic<int> y_{0};
    std::atomic<int> inner_width_{0};
    std::atomic<int> inner_height_{0};
    std::atomic<bool> maximized_{false};
    mutable std::mutex screens_mutex_;
    std::vector<ScreenArea> screens_;
};

}  // namespace norvane::shell::gtk
