#pragma once
// A shell without a display, for tests: windows are records, the main thread
// is the thread that built the App, and a test drives the loop, injects run
// events and calls commands as a page would.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/shell/app.hpp"
#include "libs/shell/backend.hpp"
#include "libs/shell/window.hpp"

namespace norvane::shell {

class HeadlessBackend;

class HeadlessWindow : public Window {
public:
    struct Event {
        std::string name;
        std::string payload_json;
    };
    struct ChannelMessage {
        std::uint32_t channel = 0;
        std::string message_json;
    };

    HeadlessWindow(const WindowSettings& settings, HeadlessBackend& backend, std::weak_ptr<App> app);

    bool is_visible() const override;
    bool is_focused() const override;
    bool is_minimized() const override;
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
    // Records "devtools open" or "devtools close".
    Status toggle_devtools() override;

    // What happened to the window, in order ("show", "hide", "set_focus",
    // "set_size 940x700", "destroy", ...).
    std::vector<std::string> operations() const;
    std::vector<Event> events() const;
    std::vector<ChannelMessage> channel_messages() const;
    std::vector<std::string> scripts() const;
    const WindowSettings& settings() const { return settings_; }
    bool destroyed() const;

    // Plays one page-load event of the main frame (main thread).
    void load_page(PageLoadEvent event);
    // Sets what the window reports, as the user or the desktop would.
    void set_minimized(bool minimized);
    void set_focused(bool focused);
    // The user moves or resizes the window; the screen the desktop offers.
    void set_geometry(WindowGeometry geometry);
    void set_screen_areas(std::vector<ScreenArea> areas);

protected:
    Status deliver_event(std::string_view event, std::string_view payload_json) override;
    Status deliver_channel_message(std::uint32_t channel_id, std::string_view message_json) override;

private:
    Status record(std::string operation);

    WindowSettings settings_;
    HeadlessBackend& backend_;
    std::weak_ptr<App> app_;
    mutable std::mutex mutex_;
    bool visible_;
    bool focused_ = false;
    bool minimized_ = false;
    bool destroyed_ = false;
    bool devtools_open_ = false;
    PhysicalSize size_;
    WindowGeometry geometry_;
    std::vector<ScreenArea> screens_{ScreenArea{0, 0, 1280, 800}};
    std::vector<std::string> operations_;
    std::vector<Event> events_;
    std::vector<ChannelMessage> channel_messages_;
    std::vector<std::string> scripts_;
};

// One answered call.
struct HeadlessReply {
    CommandReply reply;
    // Whether the answer reached the page side on the main thread.
    bool on_main_thread = false;
};

class HeadlessBackend : public Backend {
public:
    explicit HeadlessBackend(std::optional<std::filesystem::path> resource_dir = std::nullopt);

    Status start(App& app) override;
    Result<std::shared_ptr<Window>> create_window(App& app, const WindowSettings& settings) override;
    Status post(std::function<void()> fn) override;
    bool on_main_thread() const override;
    int run_loop() override;
    void quit(int code) override;
    void shutdown() override;
    Result<std::filesystem::path> resource_dir() const override;

    // --- test controls, main thread unless said otherwise ---

    // Runs the main-thread work queued so far; returns how many items ran.
    std::size_t run_pending();
    // How many items of main-thread work wait (any thread).
    std::size_t queued() const;
    // Runs queued work, waiting for more, until `done` holds or `limit` passes.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Every window created, also the destroyed ones, in creation order.
    std::vector<std::shared_ptr<HeadlessWindow>> created_windows() const;
    std::shared_ptr<HeadlessWindow> window(std::string_view label) const;

    // A call from the page of window `label`, as the page's bridge sends it.
    std::shared_future<HeadlessReply> invoke(std::string_view window_label, std::string_view key,
                                             const nlohmann::json& args);
    // The same with the raw message text.
    std::shared_future<HeadlessReply> invoke_raw(std::string_view window_label, std::string message_json);
    // A call from the page of window `label`, with the loop run until it is
    // answered; nothing when `limit` passes first.
    std::optional<HeadlessReply> call(std::string_view window_label, std::string_view key,
                                      const nlohmann::json& args, std::chrono::milliseconds limit);
    // The answer as the page sees it: "ok <json>", "err <json>", or "no answer".
    std::string call_text(std::string_view window_label, std::string_view key, const nlohmann::json& args,
                          std::chrono::milliseconds limit);
    // The user closes the window; returns true when the close was prevented.
    bool close_window(std::string_view label);
    void focus_window(std::string_view label, bool focused);
    // The session ends (the loop ends without an exit request).
    void end_session(int code);

    bool loop_ended() const;
    std::optional<int> quit_code() const;

    // Called by windows.
    void window_destroyed(const std::string& label);

private:
    std::shared_ptr<App> app() const;

    std::optional<std::filesystem::path> resource_dir_;
    std::weak_ptr<App> app_;
    std::thread::id main_thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::optional<int> quit_code_;
    bool shut_down_ = false;
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
};

// A headless application with a main window whose page calls commands
// through `handler` (other parts, plugins for one, come with `builder`); the
// application owns the backend it hands back.
struct HeadlessPage {
    std::shared_ptr<App> app;
    HeadlessBackend* backend = nullptr;
};
Result<HeadlessPage> build_headless_page(CommandHandler handler, Builder builder = {});

}  // namespace norvane::shell
