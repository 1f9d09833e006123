#pragma once
// What one kind of shell (the desktop toolkit, or the headless stand-in for
// tests) brings to the App: windows, the main-thread queue and the loop.

#include <filesystem>
#include <functional>
#include <memory>

#include "libs/runtime/failure.hpp"
#include "libs/shell/window.hpp"

namespace norvane::shell {

class App;

class Backend {
public:
    virtual ~Backend() = default;

    // Starts the toolkit on the calling thread, which becomes the main thread.
    virtual Status start(App& app) = 0;
    // Builds a window (main thread). The App keeps it in its registry.
    virtual Result<std::shared_ptr<Window>> create_window(App& app, const WindowSettings& settings) = 0;

    // Queues `fn` to the main thread; fails once the loop has ended.
    virtual Status post(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;

    // Runs the loop on the main thread until quit; returns quit's code.
    virtual int run_loop() = 0;
    // Makes run_loop return `code` (main thread); also before the loop runs.
    virtual void quit(int code) = 0;
    // After the loop: refuse further posts and release the toolkit.
    virtual void shutdown() = 0;
    // The display connection is gone, and the loop with it: run_loop never
    // returns, work handed to the main thread never runs, and shutdown ends
    // only what it can without the display (main thread).
    virtual void display_lost() {}

    // The folder of the program's installed resources.
    virtual Result<std::filesystem::path> resource_dir() const = 0;
};

}  // namespace norvane::shell
