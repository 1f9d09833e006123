/*
 * Stands in for a desktop window system so that an App can be driven in memory, with no display.
 * Windows hold plain state plus logs of the operations, events, channel messages and scripts they
 * were given, for a test to read back. Main-thread work goes through the backend's queue, drained
 * by run_loop or stepped by run_pending and run_until. A command goes from invoke through the
 * App's bridge to a sink that posts the answer to that same queue, so the queue must be drained
 * before the future is ready. Windows and backend lock their own mutexes and release them before
 * calling into the App.
 */
#include "libs/shell/headless.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace norvane::shell {

// Starts at position 0,0 and not maximized. The requested size is cut to whole pixels and kept
// twice, once for outer_size() and once for geometry().
HeadlessWindow::HeadlessWindow(const WindowSettings& settings, HeadlessBackend& backend,
                               std::weak_ptr<App> app)
    : Window(settings.label),
      settings_(settings),
      backend_(backend),
      app_(std::move(app)),
      visible_(settings.visible),
      size_{static_cast<std::uint32_t>(settings.width), static_cast<std::uint32_t>(settings.height)},
      geometry_{0, 0, static_cast<int>(settings.width), static_cast<int>(settings.height), false} {}

// A destroyed window reports false here whatever its flag says; is_focused and is_minimized follow
// the same rule.
bool HeadlessWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_ && !destroyed_;
}

bool HeadlessWindow::is_focused() const {
    std::lock_guard lock(mutex_);
    return focused_ && !destroyed_;
}

bool HeadlessWindow::is_minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_ && !destroyed_;
}

Result<PhysicalSize> HeadlessWindow::outer_size() const {
    std::lock_guard lock(mutex_);
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    return size_;
}

Result<WindowGeometry> HeadlessWindow::geometry() const {
    std::lock_guard lock(mutex_);
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    return geometry_;
}

std::vector<ScreenArea> HeadlessWindow::screen_areas() const {
    std::lock_guard lock(mutex_);
    return screens_;
}

// Changes only what geometry() reports: nothing is logged, and outer_size() keeps its own value
// until set_size changes both.
void HeadlessWindow::set_geometry(WindowGeometry geometry) {
    std::lock_guard lock(mutex_);
    geometry_ = geometry;
}

void HeadlessWindow::set_screen_areas(std::vector<ScreenArea> areas) {
    std::lock_guard lock(mutex_);
    screens_ = std::move(areas);
}

// Logs one operation, or fails without logging once the window is destroyed. The lock is released
// on return, so callers that also change state take it again, and only after a success.
Status HeadlessWindow::record(std::string operation) {
    std::lock_guard lock(mutex_);
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    operations_.push_back(std::move(operation));
    return {};
}

Status HeadlessWindow::show() {
    auto done = record("show");
    if (done) {
        std::lock_guard lock(mutex_);
        visible_ = true;
    }
    return done;
}

// Hiding also drops the focus; show() does not give it back.
Status HeadlessWindow::hide() {
    auto done = record("hide");
    if (done) {
        std::lock_guard lock(mutex_);
        visible_ = false;
        focused_ = false;
    }
    return done;
}

// Only logged: is_focused() changes through set_focused(), which the backend's focus_window()
// calls to play the part of the user.
Status HeadlessWindow::set_focus() {
    return record("set_focus");
}

Status HeadlessWindow::unminimize() {
    auto done = record("unminimize");
    if (done) {
        std::lock_guard lock(mutex_);
        minimized_ = false;
    }
    return done;
}

Status HeadlessWindow::set_always_on_top(bool on) {
    return record(on ? "always_on_top on" : "always_on_top off");
}

// The log keeps the requested numbers while the stored size is truncated: 800.5 by 600.5 logs
// "set_size 800.5x600.5" and stores 800 by 600.
Status HeadlessWindow::set_size(double width, double height) {
    auto done = record(fmt::format("set_size {}x{}", width, height));
    if (done) {
        std::lock_guard lock(mutex_);
        size_ = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        geometry_.width = static_cast<int>(width);
        geometry_.height = static_cast<int>(height);
    }
    return done;
}

Status HeadlessWindow::center() {
    return record("center");
}

Status HeadlessWindow::set_position(int x, int y) {
    auto done = record(fmt::format("set_position {},{}", x, y));
    if (done) {
        std::lock_guard lock(mutex_);
        geometry_.x = x;
        geometry_.y = y;
    }
    return done;
}

Status HeadlessWindow::maximize() {
    auto done = record("maximize");
    if (done) {
        std::lock_guard lock(mutex_);
        geometry_.maximized = true;
    }
    return done;
}

// Two upper-case hex digits per channel with alpha last: r 255, g 128, b 0, a 255 logs "background
// #FF8000FF".
Status HeadlessWindow::set_background_color(Rgba c) {
    return record(fmt::format("background #{:02X}{:02X}{:02X}{:02X}", c.r, c.g, c.b, c.a));
}

// Asks for a close without waiting for it: the decision runs later, when the queue is drained.
// Success therefore means only that the question was queued, and the window may well stay open.
Status HeadlessWindow::request_close() {
    if (auto done = record("request_close"); !done) return done;
    std::string label = this->label();
    std::weak_ptr<App> weak = app_;
    HeadlessBackend* backend = &backend_;
    // Captures the label and a weak App rather than the window, since either may be gone by the
    // time this runs. Locking the App first also keeps the backend pointer valid. A true answer
    // from window_close_requested keeps the window open.
    return backend_.post([weak, backend, label] {
        auto app = weak.lock();
        if (!app || app->window_close_requested(label)) return;
        if (auto window = backend->window(label)) (void)window->destroy();
    });
}

// Marks the window dead under the lock, then tells the App after releasing it, so that the App's
// handling can query this window without deadlocking. A second call fails, so the App hears of
// each destruction once.
Status HeadlessWindow::destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
        operations_.push_back("destroy");
        destroyed_ = true;
        visible_ = false;
        focused_ = false;
    }
    // The backend lives as long as the App.
    if (app_.lock()) backend_.window_destroyed(label());
    return {};
}

Status HeadlessWindow::evaluate_script(std::string script) {
    std::lock_guard lock(mutex_);
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    scripts_.push_back(std::move(script));
    return {};
}

Status HeadlessWindow::toggle_devtools() {
    std::lock_guard lock(mutex_);
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    // Flips first, then logs the new state: a toggle from closed logs "devtools open".
    devtools_open_ = !devtools_open_;
    operations_.push_back(devtools_open_ ? "devtools open" : "devtools close");
    return {};
}

Status HeadlessWindow::deliver_event(std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    events_.push_back({std::string(event), std::string(payload_json)});
    return {};
}

Status HeadlessWindow::deliver_channel_message(std::uint32_t channel_id, std::string_view message_json) {
    std::lock_guard lock(mutex_);
    if (destroyed_) return fail(fmt::format("window {} is destroyed", label()));
    channel_messages_.push_back({channel_id, std::string(message_json)});
    return {};
}

std::vector<std::string> HeadlessWindow::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

std::vector<HeadlessWindow::Event> HeadlessWindow::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<HeadlessWindow::ChannelMessage> HeadlessWindow::channel_messages() const {
    std::lock_guard lock(mutex_);
    return channel_messages_;
}

std::vector<std::string> HeadlessWindow::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

bool HeadlessWindow::destroyed() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
}

// Plays a page load by calling the hook from the settings, if there is one, on the calling thread
// and without the lock. The path is appended directly to the host, so it needs its own leading
// slash.
void HeadlessWindow::load_page(PageLoadEvent event) {
    if (settings_.on_page_load)
        settings_.on_page_load(*this, "headless://localhost" + settings_.url_path, event);
}

void HeadlessWindow::set_minimized(bool minimized) {
    std::lock_guard lock(mutex_);
    minimized_ = minimized;
}

void HeadlessWindow::set_focused(bool focused) {
    std::lock_guard lock(mutex_);
    focused_ = focused;
}

namespace {

// Hands the answer to the main thread, as the desktop shell does, and only
// then to the waiting test.
class HeadlessSink : public ReplySink {
public:
    HeadlessSink(HeadlessBackend& backend, std::shared_ptr<std::promise<HeadlessReply>> promise)
        : backend_(backend), promise_(std::move(promise)) {}

    // Must be called at most once per sink, because a promise throws when it is set a second time.
    void deliver(CommandReply reply) override {
        auto promise = promise_;
        HeadlessBackend* backend = &backend_;
        auto queued = backend_.post([promise, backend, reply]() mutable {
            promise->set_value({std::move(reply), backend->on_main_thread()});
        });
        // The queue refuses work after shutdown, so the waiting side is answered directly, marked
        // as not on the main thread. The closure took a copy of the reply, so this one is still
        // whole.
        if (!queued) promise_->set_value({std::move(reply), false});
    }

private:
    HeadlessBackend& backend_;
    std::shared_ptr<std::promise<HeadlessReply>> promise_;
};

}  // namespace

HeadlessBackend::HeadlessBackend(std::optional<std::filesystem::path> resource_dir)
    : resource_dir_(std::move(resource_dir)) {}

// The thread that calls this becomes the main thread that on_main_thread() compares against.
Status HeadlessBackend::start(App& app) {
    app_ = app.weak_from_this();
    main_thread_ = std::this_thread::get_id();
    return {};
}

Result<std::shared_ptr<Window>> HeadlessBackend::create_window(App& app, const WindowSettings& settings) {
    auto window = std::make_shared<HeadlessWindow>(settings, *this, app.weak_from_this());
    std::lock_guard lock(mutex_);
    windows_.push_back(window);
    return std::shared_ptr<Window>(window);
}

// Fails once shutdown() has run; otherwise wakes whichever of run_loop or run_until is waiting.
Status HeadlessBackend::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) return fail("the event loop has ended");
        queue_.push_back(std::move(fn));
    }
    wake_.notify_all();
    return {};
}

bool HeadlessBackend::on_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

int HeadlessBackend::run_loop() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return quit_code_ || !queue_.empty(); });
            // Quitting wins over queued work: closures still in the queue are left there unrun.
            if (quit_code_) return *quit_code_;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, so the closure can post more work or call quit().
        next();
    }
}

// The first code stays: quit(3) followed by quit(0) makes run_loop return 3.
void HeadlessBackend::quit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (!quit_code_) quit_code_ = code;
    }
    wake_.notify_all();
}

void HeadlessBackend::shutdown() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    queue_.clear();
}

Result<std::filesystem::path> HeadlessBackend::resource_dir() const {
    if (!resource_dir_) return fail("the headless shell has no resource folder");
    return *resource_dir_;
}

std::size_t HeadlessBackend::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// Runs only what was queued at the time of the call. Closures posted by the batch wait for the
// next call and are not in the returned count.
std::size_t HeadlessBackend::run_pending() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
    }
    for (auto& fn : batch) fn();
    return batch.size();
}

// Drains the queue on the calling thread until the condition holds. The limit is looked at only
// when the queue is empty, so even a limit of zero runs the pending work first.
bool HeadlessBackend::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        run_pending();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
            lock.unlock();
            // One last check, since another thread may have met the condition without posting
            // anything.
            return done();
        }
    }
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessBackend::created_windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

// Searches newest first because destroyed windows stay in the list: when a label is used again,
// the later window is found. The result may itself be destroyed.
std::shared_ptr<HeadlessWindow> HeadlessBackend::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        if ((*it)->label() == label) return *it;
    }
    return nullptr;
}

std::shared_ptr<App> HeadlessBackend::app() const {
    return app_.lock();
}

std::shared_future<HeadlessReply> HeadlessBackend::invoke(std::string_view window_label, std::string_view key,
                                                          const nlohmann::json& args) {
    return invoke_raw(window_label, nlohmann::json{{"cmd", key}, {"args", args}}.dump());
}

// Drains the queue while polling the future, because the answer arrives as a queued closure;
// blocking on the future alone would hang the thread that has to run it. Returns nothing when the
// limit passes first.
std::optional<HeadlessReply> HeadlessBackend::call(std::string_view window_label, std::string_view key,
                                                   const nlohmann::json& args,
                                                   std::chrono::milliseconds limit) {
    auto reply = invoke(window_label, key, args);
    bool ready = run_until(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
    if (!ready) return std::nullopt;
    return reply.get();
}

// Flattens the outcome for easy comparison: a successful reply of 5 gives "ok 5", a failed one
// starts with "err ", and a timeout gives "no answer".
std::string HeadlessBackend::call_text(std::string_view window_label, std::string_view key,
                                       const nlohmann::json& args, std::chrono::milliseconds limit) {
    auto answer = call(window_label, key, args, limit);
    if (!answer) return "no answer";
    return (answer->reply.ok ? "ok " : "err ") + answer->reply.json;
}

// Takes the message text as is, so malformed messages can be sent too. Without an App the promise
// is dropped unset, and get() on the returned future throws a broken promise error.
std::shared_future<HeadlessReply> HeadlessBackend::invoke_raw(std::string_view window_label,
                                                              std::string message_json) {
    auto promise = std::make_shared<std::promise<HeadlessReply>>();
    std::shared_future<HeadlessReply> reply = promise->get_future().share();
    auto sink = std::make_shared<HeadlessSink>(*this, promise);
    if (auto app = this->app()) app->handle_bridge_message(std::string(window_label), message_json, sink);
    return reply;
}

// Closes at once instead of through the queue, and logs no close request. True means the App kept
// the window open; false covers both a window that was destroyed and one that was not there to
// close.
bool HeadlessBackend::close_window(std::string_view label) {
    auto app = this->app();
    auto window = this->window(label);
    if (!app || !window || window->destroyed()) return false;
    if (app->window_close_requested(std::string(label))) return true;
    (void)window->destroy();
    return false;
}

// The window's flag is set before the App is told, so a handler that asks is_focused() sees the
// new state. The App is told even when no window has the label.
void HeadlessBackend::focus_window(std::string_view label, bool focused) {
    if (auto window = this->window(label)) window->set_focused(focused);
    if (auto app = this->app()) app->window_focus_changed(std::string(label), focused);
}

void HeadlessBackend::end_session(int code) {
    if (auto app = this->app()) app->end_session(code);
}

bool HeadlessBackend::loop_ended() const {
    std::lock_guard lock(mutex_);
    return quit_code_.has_value();
}

std::optional<int> HeadlessBackend::quit_code() const {
    std::lock_guard lock(mutex_);
    return quit_code_;
}

void HeadlessBackend::window_destroyed(const std::string& label) {
    if (auto app = this->app()) app->window_destroyed(label);
}

Result<HeadlessPage> build_headless_page(CommandHandler handler, Builder builder) {
    auto owned = std::make_unique<HeadlessBackend>();
    // Taken before ownership moves into the build; the returned page carries the App along with
    // this pointer, which keeps it valid.
    HeadlessBackend* backend = owned.get();
    auto built = builder.command_handler(std::move(handler)).build(std::move(owned), AppContext{});
    if (!built) return fail(std::move(built.error()));
    WindowSettings main;
    main.label = "main";
    if (auto window = (*built)->create_window(main); !window) return fail(std::move(window.error()));
    return HeadlessPage{*built, backend};
}

}  // namespace norvane::shell
