#pragma once
// A web-view window of the shell. Queries answer from the last state the
// window reported and may be called from any thread; commands called off the
// main thread are queued to it (close and destroy always are), so a success
// means "accepted", not "done".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::shell {

class Window;

enum class PageLoadEvent { Started, Finished };

enum class Theme { Light, Dark };

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Where a window sits and how large its inside is, in logical pixels.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// The part of one screen that windows may use, in logical pixels.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const ScreenArea&, const ScreenArea&) = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// Called on the main thread for every page load of the window's main frame.
using PageLoadHandler = std::function<void(Window& window, std::string_view url, PageLoadEvent event)>;

// Called on the main thread with the address of a navigation or new-window
// request that the user started and the window refused (it shows the
// application's own pages only).
using RefusedNavigationHandler = std::function<void(Window& window, std::string_view url)>;

struct WindowSettings {
    std::string label;
    // Path of the application's own front-end page to open.
    std::string url_path = "/";
    std::string title;
    // Logical pixels.
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool fullscreen = false;
    bool visible = true;
    bool decorations = true;
    bool centered = false;
    // Runs at the start of every page load of the main frame, before the page's own scripts.
    std::string initialization_script;
    std::optional<Theme> theme;
    std::optional<Rgba> background;
    PageLoadHandler on_page_load;
    RefusedNavigationHandler on_refused_navigation;
};

class Window {
public:
    explicit Window(std::string label) : label_(std::move(label)) {}
    virtual ~Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return label_; }

    virtual bool is_visible() const = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_minimized() const = 0;
    // The size of the window with its frame, in physical pixels.
    virtual Result<PhysicalSize> outer_size() const = 0;
    // Position, inner size and maximised state as the desktop last reported them.
    virtual Result<WindowGeometry> geometry() const = 0;
    // The usable areas of the screens the window could be on.
    virtual std::vector<ScreenArea> screen_areas() const = 0;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_always_on_top(bool on) = 0;
    // Logical pixels.
    virtual Status set_size(double width, double height) = 0;
    virtual Status center() = 0;
    // Logical pixels, the top-left corner of the frame.
    virtual Status set_position(int x, int y) = 0;
    virtual Status maximize() = 0;
    virtual Status set_background_color(Rgba color) = 0;
    // Raises the close-requested window event; the window closes unless the
    // run-event handler prevents it.
    virtual Status request_close() = 0;
    virtual Status destroy() = 0;

    // Runs a script in the window's page.
    virtual Status evaluate_script(std::string script) = 0;
    // Opens the page's developer tools, or closes them when they are open.
    virtual Status toggle_devtools() = 0;

    // Delivers a named event to the page's listeners. Event names may hold
    // letters, digits and "-", "/", ":", "_".
    Status emit(std::string_view event, const nlohmann::json& payload);
    // The same with the payload already written as JSON text.
    Status emit_json_text(std::string_view event, std::string_view payload_json);

    // Delivers one message to a channel the page created (see Channel).
    Status send_channel_message(std::uint32_t channel_id, std::string_view message_json);

protected:
    // How an event or a channel message reaches the page; the default runs a
    // script through evaluate_script.
    virtual Status deliver_event(std::string_view event, std::string_view payload_json);
    virtual Status deliver_channel_message(std::uint32_t channel_id, std::string_view message_json);

private:
    std::string label_;
};

// True when the shell accepts `name` as an event name.
bool valid_event_name(std::string_view name);

}  // namespace norvane::shell
