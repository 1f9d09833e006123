/*
 * Runs a desktop application on top of a Backend: windows, a main-thread work queue, exit handling
 * and commands sent by web pages. Builder checks the plugins, creates the App and starts it; run()
 * then blocks in the backend's loop while the backend calls back with window events and bridge
 * messages. Events pass through dispatch() to the one run-event handler, which may prevent a close
 * or an exit; messages pass through route() to a plugin or the command handler. loop_ending_ is
 * plain main-thread state that silences window events and further exit requests once the end has
 * begun, while the window map and the desktop services have a mutex each.
 */
#include "libs/shell/app.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "libs/logging/log.hpp"
#include "libs/logging/logger.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::shell {

App::App(PassKey, std::unique_ptr<Backend> backend, AppContext context, std::vector<Plugin> plugins,
         CommandHandler command_handler, SetupHook setup, LostDisplayEnd lost_display_end)
    : backend_(std::move(backend)),
      context_(std::move(context)),
      plugins_(std::move(plugins)),
      command_handler_(std::move(command_handler)),
      setup_(std::move(setup)),
      lost_display_end_(std::move(lost_display_end)) {}

App::~App() {
    // The map is emptied under the lock but the windows are released outside it: a window whose
    // end reports back to window_destroyed() would otherwise wait on a mutex this thread already
    // holds. They go before the backend shuts down.
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
    {
        std::lock_guard lock(windows_mutex_);
        windows.swap(windows_);
    }
    windows.clear();
    backend_->shutdown();
}

Status App::start() {
    // The backend comes first because plugin setups may already create windows, and
    // create_window() asks the backend which thread is the main one.
    if (auto started = backend_->start(*this); !started) {
        return fail(started.error().context("failed to start the desktop shell"));
    }
    for (const Plugin& plugin : plugins_) {
        if (!plugin.setup) continue;
        if (auto done = plugin.setup(*this); !done) {
            return fail(done.error().context(fmt::format("failed to set up plugin {}", plugin.name)));
        }
    }
    if (setup_) {
        if (auto done = setup_(*this); !done) return fail(done.error().context("the setup hook failed"));
    }
    return {};
}

Result<std::shared_ptr<Window>> App::create_window(const WindowSettings& settings) {
    if (!on_main_thread()) return fail("windows are created on the main thread");
    if (settings.label.empty()) return fail("a window needs a label");
    // This check and the emplace below take the lock separately. Creation is confined to the main
    // thread, so no other thread can claim the label in between, and the backend is called with
    // the mutex free.
    if (get_window(settings.label))
        return fail(fmt::format("a window labelled {} exists already", settings.label));
    auto window = backend_->create_window(*this, settings);
    if (!window)
        return fail(window.error().context(fmt::format("failed to create window {}", settings.label)));
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(settings.label, *window);
    return *window;
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
    // The caller gets its own reference, so the window object stays valid even if it is erased
    // from the map right afterwards.
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> App::window_labels() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
}

bool App::on_main_thread() const {
    return backend_->on_main_thread();
}

Status App::run_on_main_thread(std::function<void()> fn) {
    if (on_main_thread()) {
        // Runs inside the caller's own stack, so an exception from fn reaches the caller. On other
        // threads the returned status tells only whether the work was queued, not how it went.
        fn();
        return {};
    }
    return backend_->post(std::move(fn));
}

Status App::post(std::function<void()> fn) {
    return backend_->post(std::move(fn));
}

void App::exit(int code) {
    // The queued work holds a weak reference, so a pending exit neither keeps the App alive nor
    // touches a destroyed one. Going through the queue also brings request_exit() to the main
    // thread, whichever thread calls.
    std::weak_ptr<App> weak = weak_from_this();
    auto queued = backend_->post([weak, code] {
        if (auto app = weak.lock()) app->request_exit(code);
    });
    if (!queued) NV_LOG_DEBUG(System, "exit({}) ignored: {}", code, queued.error().render());
}

int App::run(RunEventHandler handler) {
    run_event_handler_ = std::move(handler);
    // Ready is queued like other work, so anything posted before run() is handled first; if that
    // work ends the loop, the handler may never see Ready.
    std::weak_ptr<App> weak = weak_from_this();
    (void)backend_->post([weak] {
        if (auto app = weak.lock()) {
            RunEvent ready = RunEvent::ready();
            app->dispatch(ready);
        }
    });
    int code = backend_->run_loop();
    // The code is stored before the exit event goes out. If the display is lost while the handler
    // deals with that event, display_lost() sees the code, sends no second exit event and ends the
    // process with this code instead of its own.
    loop_code_ = code;
    loop_ending_ = true;
    RunEvent exit_event = RunEvent::exit();
    dispatch(exit_event);
    run_event_handler_ = nullptr;

    // With the map emptied, a window_destroyed() call during the shutdown finds no label and
    // returns early. The references in remaining keep the windows alive until the backend has shut
    // down.
    std::map<std::string, std::shared_ptr<Window>, std::less<>> remaining;
    {
        std::lock_guard lock(windows_mutex_);
        remaining.swap(windows_);
    }
    // The backend closes what is still open.
    backend_->shutdown();
    return code;
}

// The desktop services share state_mutex_ with the managed state. The getters return a copy of the
// pointer, so a service fetched earlier outlives its replacement.
void App::set_tray(std::shared_ptr<Tray> tray) {
    std::lock_guard lock(state_mutex_);
    tray_ = std::move(tray);
}
std::shared_ptr<Tray> App::tray() const {
    std::lock_guard lock(state_mutex_);
    return tray_;
}
void App::set_global_shortcuts(std::shared_ptr<GlobalShortcuts> shortcuts) {
    std::lock_guard lock(state_mutex_);
    shortcuts_ = std::move(shortcuts);
}
std::shared_ptr<GlobalShortcuts> App::global_shortcuts() const {
    std::lock_guard lock(state_mutex_);
    return shortcuts_;
}
void App::set_notifications(std::shared_ptr<Notifications> notifications) {
    std::lock_guard lock(state_mutex_);
    notifications_ = std::move(notifications);
}
std::shared_ptr<Notifications> App::notifications() const {
    std::lock_guard lock(state_mutex_);
    return notifications_;
}

void App::dispatch(RunEvent& event) {
    if (!run_event_handler_) return;
    try {
        run_event_handler_(*this, event);
    } catch (...) {
        // A fault in the handler is reported and goes no further, so it cannot unwind into the
        // backend's loop. The event is passed by reference: a prevention made before the throw
        // still counts.
        runtime::report_fault("run-event handler", std::current_exception());
    }
}

void App::request_exit(std::optional<int> code) {
    if (loop_ending_) return;
    RunEvent event = RunEvent::exit_requested(code);
    dispatch(event);
    // A prevented request leaves loop_ending_ false, so a later one is asked again. Otherwise the
    // flag is set before quit(), and an absent code becomes 0.
    if (event.default_prevented()) return;
    loop_ending_ = true;
    backend_->quit(code.value_or(0));
}

void App::end_session(int code) {
    if (loop_ending_) return;
    // The handler is not asked and so cannot prevent this end; it still gets the exit event from
    // run() once the loop has returned.
    loop_ending_ = true;
    backend_->quit(code);
}

void App::display_lost() {
    // The backend calls this once; a second call could only come from the
    // end itself, which must not start over: the deadline ends the process.
    if (display_gone_.exchange(true)) {
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    const auto limit = lost_display_end_.limit;
    NV_LOG_WARN(System, "the display connection is lost; the program ends");
    // Nothing here may wait on the dead display, but a step of the end may
    // wait on something else: the end as a whole has a deadline.
    try {
        // The thread is detached and holds only a copy of the limit, so it depends on nothing in
        // the App while the end is under way. It is started before the first step that could
        // block.
        std::thread([limit] {
            std::this_thread::sleep_for(limit);
            NV_LOG_ERROR(System, "the end after the lost display did not finish within {} ms", limit.count());
            logging::flush_logger();
            std::_Exit(kLostDisplayExitCode);
        }).detach();
    } catch (const std::system_error& e) {
        NV_LOG_ERROR(System, "no deadline for the end after the lost display: {}", e.what());
    }
    backend_->display_lost();
    // The same end as after the loop, unless the loop had got that far.
    loop_ending_ = true;
    // An empty loop_code_ means that run() has not sent the exit event yet, so it is sent here;
    // otherwise the handler would get it twice.
    if (!loop_code_) {
        RunEvent exit_event = RunEvent::exit();
        dispatch(exit_event);
    }
    run_event_handler_ = nullptr;
    backend_->shutdown();
    // A loop that had already returned 7 still ends the process with 7; a loop cut off midway
    // gives kLostDisplayExitCode, which is 1.
    const int code = loop_code_.value_or(kLostDisplayExitCode);
    if (lost_display_end_.finish) {
        try {
            lost_display_end_.finish(code);
        } catch (...) {
            runtime::report_fault("the end after the lost display", std::current_exception());
        }
    }
    // Reached when finish is unset, returns or throws. _Exit runs no destructors or atexit
    // handlers, so the log has to be flushed by hand first.
    logging::flush_logger();
    std::_Exit(code);
}

bool App::window_close_requested(const std::string& label) {
    RunEvent event = RunEvent::window(label, WindowEventKind::CloseRequested);
    // Once the loop is ending the handler is not asked, the event stays unprevented, and the
    // result is false: the close goes ahead.
    if (!loop_ending_) dispatch(event);
    return event.default_prevented();
}

void App::window_focus_changed(const std::string& label, bool focused) {
    RunEvent event = RunEvent::window(label, WindowEventKind::Focused, focused);
    if (!loop_ending_) dispatch(event);
}

void App::window_destroyed(const std::string& label) {
    bool none_left = false;
    {
        std::lock_guard lock(windows_mutex_);
        // An unknown label, a repeated report or a window already taken out by run() ends here
        // without an event.
        if (windows_.erase(label) == 0) return;
        // Decided before the Destroyed event is sent, so a window the handler opens in answer to
        // that event does not call off the exit request.
        none_left = windows_.empty();
    }
    // The mutex is free again from here on, so the handler may call get_window() or
    // create_window().
    if (loop_ending_) return;
    RunEvent event = RunEvent::window(label, WindowEventKind::Destroyed);
    dispatch(event);
    // The last window closed: the application is asked to exit, without a code.
    if (none_left) request_exit(std::nullopt);
}

void App::handle_bridge_message(const std::string& window_label, std::string_view message_json,
                                std::shared_ptr<ReplySink> sink) {
    // With exceptions switched off, bad JSON comes back as a discarded value and is answered by
    // the same rejection as a missing or non-string cmd.
    nlohmann::json message = nlohmann::json::parse(message_json, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
        !message["cmd"].is_string()) {
        Responder(std::move(sink), "(unnamed)")
            .reject_message(R"(invalid command message: expected {"cmd": name, "args": value})");
        return;
    }
    std::string key = message["cmd"].get<std::string>();
    // A message without args, such as {"cmd": "plugin:app|app_info"}, gets an empty object; an
    // explicit null stays null.
    auto args = std::make_shared<const nlohmann::json>(message.contains("args") ? std::move(message["args"])
                                                                                : nlohmann::json::object());
    CommandRequest request(key, window_label, std::move(args), Responder(std::move(sink), key),
                           weak_from_this(), std::make_shared<const std::string>(message_json));
    route(request);
}

void App::route(CommandRequest& request) {
    // Kept aside: the handler may move the request away.
    const Responder responder = request.responder();
    const std::string key = request.key();
    bool taken = false;
    try {
        if (key.starts_with(kPluginPrefix)) {
            // The capability check comes before the plugin is looked up, so a call that is not
            // granted gets the ACL answer even when no such plugin exists.
            if (!context_.allows(request.window_label(), key)) {
                responder.reject_message(fmt::format("Command {} not allowed by ACL", key));
                return;
            }
            std::string_view name = request.plugin();
            if (name == kShellPluginName) {
                taken = shell_command(request);
            } else {
                for (const Plugin& plugin : plugins_) {
                    // Names are unique by the check in Builder::build(), so the first match is the
                    // only one. A plugin without an invoke function is passed over, and the call
                    // ends as not found.
                    if (plugin.name == name && plugin.invoke) {
                        taken = plugin.invoke(request);
                        break;
                    }
                }
            }
        } else if (command_handler_) {
            taken = command_handler_(request);
        }
    } catch (const std::exception& e) {
        responder.reject_message(fmt::format("command {} failed: {}", key, e.what()));
        return;
    } catch (...) {
        responder.reject_message(fmt::format("command {} failed: unknown fault", key));
        return;
    }
    // A handler that answers later must still return true; false makes this line reject the call
    // at once.
    if (!taken) responder.reject_message(fmt::format("Command {} not found", key));
}

bool App::shell_command(CommandRequest& request) {
    if (request.command() == "app_info") {
        request.responder().resolve({{"name", context_.product_name}, {"version", context_.version}});
        return true;
    }
    return false;
}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::lost_display_end(LostDisplayEnd end) {
    lost_display_end_ = std::move(end);
    return *this;
}

Result<std::shared_ptr<App>> Builder::build(std::unique_ptr<Backend> backend, AppContext context) {
    for (std::size_t i = 0; i < plugins_.size(); ++i) {
        // The shell's own name is reserved because route() handles it before it searches the
        // plugins; one registered under it would never be called.
        if (plugins_[i].name == kShellPluginName)
            return fail(fmt::format("plugin name {} is taken", kShellPluginName));
        for (std::size_t j = 0; j < i; ++j) {
            if (plugins_[j].name == plugins_[i].name) {
                return fail(fmt::format("plugin {} is registered twice", plugins_[i].name));
            }
        }
    }
    auto app =
        std::make_shared<App>(App::PassKey{}, std::move(backend), std::move(context), std::move(plugins_),
                              std::move(command_handler_), std::move(setup_), std::move(lost_display_end_));
    // start() runs only after make_shared, so setups can already use weak_from_this() through
    // calls such as exit(). On failure the local reference is dropped, and unless a setup kept
    // one, ~App() shuts the backend down.
    if (auto started = app->start(); !started) return fail(started.error());
    return app;
}

}  // namespace norvane::shell
