#pragma once
// The application shell: built once from its plugins, setup hook and
// command handler, then run on the main thread until the loop ends.
//
//   auto app = shell::Builder().plugin(p).setup(hook).command_handler(h)
//                  .build(make_backend(), context);
//   return (*app)->run(handle_run_event);

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/shell/backend.hpp"
#include "libs/shell/command.hpp"
#include "libs/shell/context.hpp"
#include "libs/shell/run_event.hpp"
#include "libs/shell/seams.hpp"
#include "libs/shell/window.hpp"

namespace norvane::shell {

// Handles a call; returns true when it took the call over (and will answer
// it), false when the name is not its own. Runs on the main thread.
using CommandHandler = std::function<bool(CommandRequest& request)>;
using SetupHook = std::function<Status(App& app)>;
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;

// How the process ends when the event loop cannot return to its caller: the
// display connection is gone, and the toolkit must never run again.
struct LostDisplayEnd {
    // Gets the exit code once the exit event has run and the backend has
    // ended what it can without the display; ends the process. Unset: the
    // process ends with the code at once.
    std::function<void(int code)> finish;
    // The whole end is cut off after this.
    std::chrono::milliseconds limit{5000};
};
// The exit code of an end without the display, unless the loop had ended already.
inline constexpr int kLostDisplayExitCode = 1;

// A named part of the shell. Its commands are called as
// "plugin:<name>|<command>" and must be granted by a capability.
struct Plugin {
    std::string name;
    // Runs while the shell is built, in registration order.
    std::function<Status(App& app)> setup;
    CommandHandler invoke;
};

// The plugin the shell brings itself: "app", with the command "app_info"
// ({"name", "version"} of the built-in settings).
inline constexpr std::string_view kShellPluginName = "app";

class App : public std::enable_shared_from_this<App> {
    struct PassKey {};

public:
    App(PassKey, std::unique_ptr<Backend> backend, AppContext context, std::vector<Plugin> plugins,
        CommandHandler command_handler, SetupHook setup, LostDisplayEnd lost_display_end);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppContext& context() const { return context_; }

    // Windows. create_window runs on the main thread.
    Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings);
    std::shared_ptr<Window> get_window(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    // The main thread: run_on_main_thread runs `fn` at once when called
    // there and queues it otherwise; post always queues.
    bool on_main_thread() const;
    Status run_on_main_thread(std::function<void()> fn);
    Status post(std::function<void()> fn);

    // Asks to exit with `code`: an exit request reaches the run-event handler
    // after the current event, and the loop ends unless it is prevented.
    void exit(int code);

    // Runs the event loop on the main thread and returns its exit code.
    int run(RunEventHandler handler);

    // State kept by type for plugins and commands.
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(state_mutex_);
        managed_[std::type_index(typeid(T))] = std::move(state);
    }
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = managed_.find(std::type_index(typeid(T)));
        return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    Result<std::filesystem::path> resource_dir() const { return backend_->resource_dir(); }

    // Desktop services; absent (null) until an implementation installs itself.
    void set_tray(std::shared_ptr<Tray> tray);
    std::shared_ptr<Tray> tray() const;
    void set_global_shortcuts(std::shared_ptr<GlobalShortcuts> shortcuts);
    std::shared_ptr<GlobalShortcuts> global_shortcuts() const;
    void set_notifications(std::shared_ptr<Notifications> notifications);
    std::shared_ptr<Notifications> notifications() const;

    // --- called by backends, on the main thread ---
    // One bridge message from a window's page: {"cmd": key, "args": value}.
    void handle_bridge_message(const std::string& window_label, std::string_view message_json,
                               std::shared_ptr<ReplySink> sink);
    // Returns true when the close was prevented.
    bool window_close_requested(const std::string& label);
    void window_focus_changed(const std::string& label, bool focused);
    void window_destroyed(const std::string& label);
    // The session is ending: the loop ends without an exit request.
    void end_session(int code);
    // The display connection is gone (main thread, from the toolkit's fatal
    // error callback, which must not return). Ends the program as an ended
    // loop does, without the display: the exit event, the backend's end,
    // then the lost-display end's finish; never returns.
    [[noreturn]] void display_lost();

private:
    friend class Builder;

    Status start();
    void request_exit(std::optional<int> code);
    void dispatch(RunEvent& event);
    void route(CommandRequest& request);
    bool shell_command(CommandRequest& request);

    std::unique_ptr<Backend> backend_;
    AppContext context_;
    std::vector<Plugin> plugins_;
    CommandHandler command_handler_;
    SetupHook setup_;
    RunEventHandler run_event_handler_;
    LostDisplayEnd lost_display_end_;
    bool loop_ending_ = false;
    // Set once the loop has returned and the exit event is on its way.
    std::optional<int> loop_code_;
    std::atomic<bool> display_gone_{false};

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;

    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> managed_;
    std::shared_ptr<Tray> tray_;
    std::shared_ptr<GlobalShortcuts> shortcuts_;
    std::shared_ptr<Notifications> notifications_;
};

class Builder {
public:
    Builder& plugin(Plugin plugin);
    Builder& setup(SetupHook hook);
    Builder& command_handler(CommandHandler handler);
    Builder& lost_display_end(LostDisplayEnd end);

    const std::vector<Plugin>& plugins() const { return plugins_; }

    // Starts the backend on the calling thread (which becomes the main
    // thread), runs every plugin's setup in order, then the setup hook. The
    // first failure fails the build. The builder is used up.
    Result<std::shared_ptr<App>> build(std::unique_ptr<Backend> backend, AppContext context);

private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    CommandHandler command_handler_;
    LostDisplayEnd lost_display_end_;
};

}  // namespace norvane::shell
