#pragma once
// The events of the shell's event loop, as the application's run-event
// handler sees them. The handler runs on the main thread and must return
// quickly.

#include <optional>
#include <string>

namespace norvane::shell {

enum class WindowEventKind {
    // The user (or request_close) asked to close the window; preventing the
    // event keeps the window.
    CloseRequested,
    // The window gained or lost the keyboard focus (see RunEvent::focused).
    Focused,
    // The window is gone.
    Destroyed,
};

class RunEvent {
public:
    enum class Kind {
        // The event loop has started.
        Ready,
        // The application came back from a suspension (not raised on this desktop).
        Resumed,
        // Something asked the application to exit: the last window closed
        // (no exit code) or App::exit (with its code). Preventing the event
        // keeps the loop running.
        ExitRequested,
        // An event of one window (see window_label and window_event).
        Window,
        // The event loop is ending; nothing can be prevented any more.
        Exit,
    };

    static RunEvent ready() { return RunEvent(Kind::Ready); }
    static RunEvent resumed() { return RunEvent(Kind::Resumed); }
    static RunEvent exit() { return RunEvent(Kind::Exit); }
    static RunEvent exit_requested(std::optional<int> code) {
        RunEvent e(Kind::ExitRequested);
        e.exit_code_ = code;
        return e;
    }
    static RunEvent window(std::string label, WindowEventKind what, bool focused = false) {
        RunEvent e(Kind::Window);
        e.window_label_ = std::move(label);
        e.window_event_ = what;
        e.focused_ = focused;
        return e;
    }

    Kind kind() const { return kind_; }
    const std::optional<int>& exit_code() const { return exit_code_; }
    const std::string& window_label() const { return window_label_; }
    WindowEventKind window_event() const { return window_event_; }
    bool focused() const { return focused_; }

    // Stops an exit request or a close request.
    void prevent_default() { prevented_ = true; }
    bool default_prevented() const { return prevented_; }

private:
    explicit RunEvent(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<int> exit_code_;
    std::string window_label_;
    WindowEventKind window_event_ = WindowEventKind::CloseRequested;
    bool focused_ = false;
    bool prevented_ = false;
};

}  // namespace norvane::shell
