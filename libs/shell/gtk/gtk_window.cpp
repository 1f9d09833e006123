/*
 * Builds a GTK window around one WebKit view, carries calls between the page and the App, and
 * keeps a copy of the window's state that can be read without touching GTK. Operations go through
 * on_main(), which holds the window only weakly and checks it again before the work runs. GTK and
 * WebKit signals come back through static handlers that receive the raw WebWindow pointer, so
 * teardown must disconnect them before the object goes. Page messages are checked for their
 * address and passed to the App, and the answer travels back through a reply sink. Widgets exist
 * from open() until forget_widgets(), after which later operations fail.
 */
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "libs/logging/log.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/shell/bridge.hpp"
#include "libs/shell/gtk/gtk_internal.hpp"

namespace norvane::shell::gtk {

namespace {

// GdkRGBA takes channels from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
GdkRGBA to_gdk(Rgba c) {
    return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// The script runs before the page's own scripts and in the top frame only, so embedded frames do
// not get it. The manager keeps its own reference, which is why ours is dropped at once.
void add_script(WebKitUserContentManager* content, std::string_view source) {
    std::string text(source);
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// Answers a page's call on the main thread, where WebKit lives.
class ReplyToPage final : public ReplySink {
public:
    // Takes a reference of its own to both objects, because the answer may come long after the
    // signal handler that lent them has returned.
    ReplyToPage(std::weak_ptr<App> app, WebKitScriptMessageReply* reply, JSCContext* context)
        : app_(std::move(app)),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    ~ReplyToPage() override {
        // deliver() hands both references over; this only runs for a call the
        // bridge never answered, which the Responder prevents.
        if (reply_) release(reply_, context_);
    }

    void deliver(CommandReply reply) override {
        std::string envelope = reply_envelope(reply);
        // Taking the pointers out leaves null behind, so the destructor does not release what the
        // function below now owns.
        WebKitScriptMessageReply* target = std::exchange(reply_, nullptr);
        JSCContext* context = std::exchange(context_, nullptr);
        // Captures the raw pointers and the envelope but not `this`: the sink may be gone by the
        // time the main thread runs it. The context is released last because the value is created
        // in it.
        auto send = [target, context, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(target, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(target);
            g_object_unref(context);
        };
        auto app = app_.lock();
        if (!app) return;  // the loop is gone; so is the page
        if (auto queued = app->run_on_main_thread(std::move(send)); !queued) {
            NV_LOG_DEBUG(Window, "reply dropped: {}", queued.error().render());
        }
    }

private:
    static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    // Weak, so that an unanswered call does not keep the application alive.
    std::weak_ptr<App> app_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// A path with or without its leading slash gives the same address: "index.html" and "/index.html"
// both end in "://localhost/index.html". An empty path gives the root, "/".
std::string app_url(std::string_view path) {
    std::string url = fmt::format("{}://localhost", kAppScheme);
    if (!path.starts_with('/')) url += '/';
    url += path;
    return url;
}

// The work area of each monitor leaves out panels and docks. Without a display the list is empty,
// so callers must cope with having no areas.
std::vector<ScreenArea> work_areas(GdkDisplay* display) {
    std::vector<ScreenArea> areas;
    if (!display) return areas;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle area;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        areas.push_back(ScreenArea{area.x, area.y, area.width, area.height});
    }
    return areas;
}

}  // namespace

// Only stores what the handlers need later; the widgets are made by open().
WebWindow::WebWindow(Backend& backend, std::weak_ptr<App> app, const WindowSettings& settings)
    : Window(settings.label),
      backend_(backend),
      app_(std::move(app)),
      on_page_load_(settings.on_page_load),
      on_refused_navigation_(settings.on_refused_navigation) {}

// close_now() disconnects the signals before it destroys the widget. on_destroy() must not run
// from here, since shared_from_this() throws once the last reference is gone.
WebWindow::~WebWindow() {
    if (window_) close_now();
}

Status WebWindow::open(const WindowSettings& settings) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(settings.width),
                                static_cast<gint>(settings.height));
    // Seeds the cached sizes with the requested ones, so that outer_size() and geometry() have an
    // answer before the first configure-event.
    width_ = static_cast<std::uint32_t>(settings.width);
    height_ = static_cast<std::uint32_t>(settings.height);
    inner_width_ = static_cast<int>(settings.width);
    inner_height_ = static_cast<int>(settings.height);
    // The size hint covers both axes at once, so an axis that was not given gets 0, which sets no
    // minimum of its own.
    if (settings.min_width || settings.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<gint>(settings.min_width.value_or(0));
        geometry.min_height = static_cast<gint>(settings.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window_), settings.decorations);
    {
        std::lock_guard lock(screens_mutex_);
        screens_ = work_areas(gtk_widget_get_display(window_));
    }
    if (settings.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (settings.theme) {
        // These GTK settings are shared by the whole process, so one window's theme choice affects
        // the other windows too.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     *settings.theme == Theme::Dark ? TRUE : FALSE, nullptr);
    }

    // This reference is ours until forget_widgets(); the view created below takes another.
    content_ = webkit_user_content_manager_new();
    std::string bridge_name(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge_name.c_str(),
                                                                           nullptr);
    // The signal's detail is the handler's name, so messages sent to the bridge and to the console
    // handler arrive at different callbacks.
    g_signal_connect(content_, ("script-message-with-reply-received::" + bridge_name).c_str(),
                     G_CALLBACK(&WebWindow::on_bridge_message), this);
    add_script(content_, bridge_script());
    if (backend_.options().forward_console) {
        std::string console_name(kConsoleHandlerName);
        webkit_user_content_manager_register_script_message_handler_with_reply(content_, console_name.c_str(),
                                                                               nullptr);
        g_signal_connect(content_, ("script-message-with-reply-received::" + console_name).c_str(),
                         G_CALLBACK(&WebWindow::on_console_message), this);
        add_script(content_, console_forwarding_script());
    }
    if (!settings.initialization_script.empty()) add_script(content_, settings.initialization_script);

    // The content manager can only be given while the view is being constructed, so it has to
    // exist by now. The container takes over the new view's floating reference, so view_ is a
    // borrowed pointer and is never released here.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                         "user-content-manager", content_, nullptr));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    if (settings.background) apply_background(*settings.background);

    // Each handler gets a raw `this`. Whoever ends the window must disconnect them by that same
    // pointer, as forget_widgets(), close_now() and on_destroy() do.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
    g_signal_connect(window_, "show", G_CALLBACK(&WebWindow::on_show), this);
    g_signal_connect(window_, "hide", G_CALLBACK(&WebWindow::on_hide), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(&WebWindow::on_active), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebWindow::on_state), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&WebWindow::on_configure), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_web_process_terminated),
                     this);

    // Showing a GTK window does not show its children. The view is shown even when the window
    // starts hidden, so that a later show() has a page to display.
    gtk_widget_show(GTK_WIDGET(view_));
    if (settings.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    if (settings.visible) gtk_widget_show(window_);
    // Loading comes last, so that the scripts, message handlers and policy check are in place for
    // the first page. A hidden window loads its page as well.
    webkit_web_view_load_uri(view_, app_url(settings.url_path).c_str());
    return {};
}

// Drops the references and pointers but does not destroy the window; the caller does that, or GTK
// is already doing it. The handlers on content_ are disconnected before the unref because the view
// may keep the manager alive a little longer. Setting destroyed_ makes on_main(), outer_size() and
// geometry() fail from now on.
void WebWindow::forget_widgets() {
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
        content_ = nullptr;
    }
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (css_) {
        g_object_unref(css_);
        css_ = nullptr;
    }
    view_ = nullptr;
    window_ = nullptr;
    destroyed_ = true;
    visible_ = false;
    focused_ = false;
}

// Ends the window without asking or telling the App: with the handlers gone, neither on_delete()
// nor on_destroy() runs. The pointer is copied first because forget_widgets() clears window_. A
// second call finds null and does nothing.
void WebWindow::close_now() {
    if (!window_) return;
    GtkWidget* window = window_;
    g_signal_handlers_disconnect_by_data(window, this);
    forget_widgets();
    gtk_widget_destroy(window);
}

void WebWindow::end_web_process() {
    if (!view_) return;
    // Ended on purpose: not a failure to report.
    g_signal_handlers_disconnect_by_func(
        view_, reinterpret_cast<gpointer>(&WebWindow::on_web_process_terminated), this);
    webkit_web_view_terminate_web_process(view_);
}

// Success means the work was accepted, not that it took effect. The window can go away between the
// check here and the run on the main thread, so the function locks the weak pointer and looks at
// window_ again, and silently does nothing if either is gone. `always_queue` selects App::post()
// in place of run_on_main_thread().
Status WebWindow::on_main(std::function<void(WebWindow&)> fn, bool always_queue) {
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    auto app = app_.lock();
    if (!app) return fail("the application has ended");
    std::weak_ptr<WebWindow> weak = weak_from_this();
    auto run = [weak, fn = std::move(fn)] {
        if (auto self = weak.lock(); self && self->window_) fn(*self);
    };
    if (always_queue) return app->post(std::move(run));
    return app->run_on_main_thread(std::move(run));
}

// Answers from the values on_configure() stored, in device pixels and with the frame included.
// geometry() differs on both points: its sizes are unscaled and leave the frame out.
Result<PhysicalSize> WebWindow::outer_size() const {
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    return PhysicalSize{width_, height_};
}

// While maximized_ is true, the place and size are the ones from before the window was maximised,
// ready to be restored.
Result<WindowGeometry> WebWindow::geometry() const {
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    return WindowGeometry{x_, y_, inner_width_, inner_height_, maximized_};
}

std::vector<ScreenArea> WebWindow::screen_areas() const {
    std::lock_guard lock(screens_mutex_);
    return screens_;
}

Status WebWindow::set_position(int x, int y) {
    return on_main([x, y](WebWindow& w) {
        gtk_window_move(GTK_WINDOW(w.window_), x, y);
        // The place asked for is the window's place until the window system
        // reports another: a state saved before that report keeps it.
        if (!w.maximized_) {
            w.x_ = x;
            w.y_ = y;
        }
    });
}

// maximized_ is not set here; it changes when on_state() hears that the window system has done it.
Status WebWindow::maximize() {
    return on_main([](WebWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window_)); });
}

Status WebWindow::show() {
    return on_main([](WebWindow& w) { gtk_widget_show(w.window_); });
}

Status WebWindow::hide() {
    return on_main([](WebWindow& w) { gtk_widget_hide(w.window_); });
}

// Presenting also shows a hidden window and restores a minimised one, so neither needs a call
// beforehand.
Status WebWindow::set_focus() {
    return on_main([](WebWindow& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

Status WebWindow::unminimize() {
    return on_main([](WebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

Status WebWindow::set_always_on_top(bool on) {
    return on_main([on](WebWindow& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window_), on); });
}

// Rounds to the nearest whole pixel, halves away from zero: 799.6 becomes 800 and 800.5 becomes
// 801. As in set_position(), the requested size is stored at once unless the window is maximised,
// when the stored size is the one to return to.
Status WebWindow::set_size(double width, double height) {
    return on_main([width, height](WebWindow& w) {
        const auto w_px = static_cast<gint>(std::lround(width));
        const auto h_px = static_cast<gint>(std::lround(height));
        gtk_window_resize(GTK_WINDOW(w.window_), w_px, h_px);
        if (!w.maximized_) {
            w.inner_width_ = w_px;
            w.inner_height_ = h_px;
        }
    });
}

Status WebWindow::center() {
    return on_main([](WebWindow& w) {
        GdkDisplay* display = gtk_widget_get_display(w.window_);
        GdkWindow* gdk_window = gtk_widget_get_window(w.window_);
        // A window that has not been realized has no GdkWindow and so no monitor of its own. The
        // primary monitor is tried then, next the first one, and with no monitor at all the window
        // stays where it is.
        GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                         : gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        gint width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window_), &width, &height);
        // For a work area at (0, 32) of 1920x1048 and a window of 800x600, x is (1920 - 800) / 2 =
        // 560 and y is 32 + (1048 - 600) / 2 = 256. A window larger than the area gets a negative
        // offset and overhangs both sides equally.
        gtk_window_move(GTK_WINDOW(w.window_), area.x + (area.width - width) / 2,
                        area.y + (area.height - height) / 2);
    });
}

// Colours both the view and the window behind it, so that the window does not flash another colour
// before the view has drawn. Needs window_ and view_, so it runs on the main thread between open()
// and teardown. The style provider is made once and reloaded after that, so repeated changes do
// not pile up providers.
void WebWindow::apply_background(Rgba color) {
    GdkRGBA rgba = to_gdk(color);
    webkit_web_view_set_background_color(view_, &rgba);
    if (!css_) {
        css_ = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // CSS wants colour channels from 0 to 255 but alpha from 0 to 1: (255, 0, 0, 51) becomes
    // rgba(255,0,0,0.2).
    std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", color.r, color.g,
                                  color.b, color.a / 255.0);
    gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
}

Status WebWindow::set_background_color(Rgba color) {
    return on_main([color](WebWindow& w) { w.apply_background(color); });
}

// Acts like the user's own close: on_delete() runs and the App may keep the window.
Status WebWindow::request_close() {
    return on_main([](WebWindow& w) { gtk_window_close(GTK_WINDOW(w.window_)); }, true);
}

// Skips the question in on_delete(), but on_destroy() still runs and tells the App.
Status WebWindow::destroy() {
    return on_main([](WebWindow& w) { gtk_widget_destroy(w.window_); }, true);
}

Status WebWindow::toggle_devtools() {
    return on_main([](WebWindow& w) {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view_);
        // The inspector has a web view of its own only while it is open.
        if (webkit_web_inspector_get_web_view(inspector)) {
            webkit_web_inspector_close(inspector);
            return;
        }
        // Developer extras stay off until asked for: they add "Inspect Element" to the page's menu.
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.view_), TRUE);
        webkit_web_inspector_show(inspector);
    });
}

// The returned status covers only the handing over. A script that fails in the page shows up as a
// debug log line, and its result is dropped.
Status WebWindow::evaluate_script(std::string script) {
    return on_main([script = std::move(script)](WebWindow& w) {
        webkit_web_view_evaluate_javascript(
            w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) g_object_unref(value);
                if (error) {
                    NV_LOG_DEBUG(Window, "script in the page failed: {}", error->message);
                    g_error_free(error);
                }
            },
            nullptr);
    });
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    auto app = w->app_.lock();
    // Prevented: the window stays; otherwise GTK destroys it.
    return app && app->window_close_requested(w->label()) ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // The registry may hold the last reference; keep the window alive until we return.
    auto keep = w->shared_from_this();
    // Has to come before forget_widgets(), which clears window_. The App is told last, when the
    // window already counts as destroyed.
    g_signal_handlers_disconnect_by_data(w->window_, w);
    w->forget_widgets();
    if (auto app = w->app_.lock()) app->window_destroyed(w->label());
}

void WebWindow::on_show(GtkWidget*, gpointer self) {
    static_cast<WebWindow*>(self)->visible_ = true;
}

void WebWindow::on_hide(GtkWidget*, gpointer self) {
    static_cast<WebWindow*>(self)->visible_ = false;
}

void WebWindow::on_active(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    bool active = gtk_window_is_active(GTK_WINDOW(w->window_));
    // The property can be notified without a change; the exchange stores the new value and lets
    // only a real change through to the App.
    if (w->focused_.exchange(active) == active) return;
    if (auto app = w->app_.lock()) app->window_focus_changed(w->label(), active);
}

// new_window_state holds the full set of flags, so both values are worked out afresh from each
// event. Returning FALSE lets GTK handle the event too.
gboolean WebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

gboolean WebWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
        GdkRectangle frame;
        // Frame extents come in scaled units: 800x630 at a scale factor of 2 is stored as
        // 1600x1260 device pixels.
        gdk_window_get_frame_extents(gdk_window, &frame);
        int scale = gdk_window_get_scale_factor(gdk_window);
        w->width_ = static_cast<std::uint32_t>(frame.width * scale);
        w->height_ = static_cast<std::uint32_t>(frame.height * scale);
    }
    // A maximised window keeps the size and place it had before, for its return.
    if (!w->maximized_) {
        // Left unscaled, in the units that set_position() and set_size() take, so a saved geometry
        // can be passed straight back.
        gint x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        w->x_ = x;
        w->y_ = y;
        w->inner_width_ = width;
        w->inner_height_ = height;
    }
    // The monitors are read before the lock is taken, so readers in screen_areas() wait only for
    // the move. Refreshing on each configure-event picks up monitors that changed since.
    std::vector<ScreenArea> areas = work_areas(gtk_widget_get_display(widget));
    std::lock_guard lock(w->screens_mutex_);
    w->screens_ = std::move(areas);
    return FALSE;
}

void WebWindow::on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (!w->on_page_load_) return;
    PageLoadEvent what;
    // Only the start and the end are reported; redirects and commits fall through to the return.
    if (event == WEBKIT_LOAD_STARTED) {
        what = PageLoadEvent::Started;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        what = PageLoadEvent::Finished;
    } else {
        return;
    }
    // The handler may drop the last reference to the window, so one is held until it returns.
    auto keep = w->shared_from_this();
    const char* url = webkit_web_view_get_uri(view);
    try {
        w->on_page_load_(*w, url ? url : "", what);
    } catch (...) {
        // Nothing may unwind through the toolkit's frames.
        runtime::report_fault("page-load handler", std::current_exception());
    }
}

gboolean WebWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // Response decisions carry no navigation action, so they must leave before the cast below;
    // WebKit then applies its default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The web views show the application's own pages only; anything else
    // would get the command bridge.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_url(url)) return FALSE;
    NV_LOG_WARN(Window, "window {} refused to open {}", w->label(), url ? url : "(no address)");
    webkit_policy_decision_ignore(decision);
    // Only what the user clicked goes on elsewhere: loads a page starts by
    // itself (frames, redirects, scripts) stay refused.
    if (url && w->on_refused_navigation_ && webkit_navigation_action_is_user_gesture(action)) {
        auto keep = w->shared_from_this();
        try {
            w->on_refused_navigation_(*w, url);
        } catch (...) {
            runtime::report_fault("refused-navigation handler", std::current_exception());
        }
    }
    return TRUE;
}

// Answers with an error when the App or the view is gone, or when the page is not one of the
// application's own. Otherwise the sink owns the reply and the App answers through it, perhaps
// later. TRUE tells WebKit that the reply is taken care of.
gboolean WebWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    auto app = w->app_.lock();
    if (!app || !w->view_) {
        webkit_script_message_reply_return_error_message(reply, "the application is closing");
        return TRUE;
    }
    if (!is_app_url(webkit_web_view_get_uri(w->view_))) {
        webkit_script_message_reply_return_error_message(
            reply, "commands are open to the application's own pages only");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    // The context is only lent by the value; the sink takes its own reference.
    auto sink = std::make_shared<ReplyToPage>(w->app_, reply, jsc_value_get_context(value));
    app->handle_bridge_message(w->label(), message, std::move(sink));
    return TRUE;
}

gboolean WebWindow::on_console_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                       gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    char* raw = jsc_value_to_string(value);
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // object and is dropped below.
    auto message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (!message.is_object()) return FALSE;
    // Without a level the message counts as "log" and goes out as information. In a window
    // labelled "main", level "warn" with text "slow" is logged as the warning "main console.warn:
    // slow".
    std::string level = message.value("level", "log");
    std::string text = message.value("text", "");
    if (level == "error") {
        NV_LOG_ERROR(Frontend, "{} console.{}: {}", w->label(), level, text);
    } else if (level == "warn") {
        NV_LOG_WARN(Frontend, "{} console.{}: {}", w->label(), level, text);
    } else {
        NV_LOG_INFO(Frontend, "{} console.{}: {}", w->label(), level, text);
    }
    return FALSE;
}

// Only logs; the page is not reloaded. Any reason other than a crash, such as exceeding the memory
// limit, reads "terminated". end_web_process() disconnects this handler first, so a deliberate end
// is not logged.
void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    NV_LOG_ERROR(Window, "the page process of window {} ended ({})", w->label(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

}  // namespace norvane::shell::gtk
