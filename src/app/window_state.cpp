#include "src/app/window_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "libs/logging/log.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::app {

namespace {

using nlohmann::json;

// The strip of the frame that must stay on a screen, in logical pixels.
constexpr int kReachableWidth = 100;
constexpr int kReachableHeight = 40;
// Below this the window is not usable; the size guard restores it.
constexpr int kMinimumSide = 520;

Result<json> read_document(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return json::object();
    auto text = files::read_utf8_file_no_follow_blocking(file);
    if (!text) return fail(std::move(text.error()));
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return fail(fmt::format("{} is not a JSON object", file.filename().string()));
    return doc;
}

std::optional<std::filesystem::path> state_file() {
    auto home = dirs::app_home_dir();
    if (!home) {
        NV_LOG_WARN(Window, "window state not kept: {}", home.error().render());
        return std::nullopt;
    }
    return *home / kWindowStateFile;
}

}  // namespace

Result<std::optional<shell::WindowGeometry>> read_window_state(const std::filesystem::path& file,
                                                               std::string_view label) {
    auto doc = read_document(file);
    if (!doc) return fail(std::move(doc.error()));
    auto entry = doc->find(label);
    if (entry == doc->end()) return std::optional<shell::WindowGeometry>();
    const json& e = *entry;
    auto number = [&](const char* key) -> std::optional<int> {
        auto it = e.find(key);
        if (it == e.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int>();
    };
    auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    if (!e.is_object() || !x || !y || !width || !height || *width <= 0 || *height <= 0)
        return fail(fmt::format("the entry {} of {} is not a window state", label, file.filename().string()));
    auto maximized = e.find("maximized");
    return std::optional(shell::WindowGeometry{
        *x, *y, *width, *height, maximized != e.end() && maximized->is_boolean() && maximized->get<bool>()});
}

Status write_window_state(const std::filesystem::path& file, std::string_view label,
                          const shell::WindowGeometry& state) {
    auto doc = read_document(file);
    // A damaged file is replaced rather than keeping the window from being remembered.
    json out = doc ? std::move(*doc) : json::object();
    out[std::string(label)] = json{{"x", state.x},
                                   {"y", state.y},
                                   {"width", state.width},
                                   {"height", state.height},
                                   {"maximized", state.maximized}};
    return files::write_file_atomic_blocking(
        file, out.dump(2), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

bool reachable_on_screens(const shell::WindowGeometry& state, const std::vector<shell::ScreenArea>& areas) {
    for (const auto& area : areas) {
        const int left = std::max(state.x, area.x);
        const int right = std::min(state.x + state.width, area.x + area.width);
        const bool top_inside = state.y >= area.y && state.y + kReachableHeight <= area.y + area.height;
        if (top_inside && right - left >= std::min(kReachableWidth, state.width)) return true;
    }
    return false;
}

void save_window_state(const shell::Window& window) {
    auto geometry = window.geometry();
    if (!geometry) return;
    auto file = state_file();
    if (!file) return;
    if (auto written = write_window_state(*file, window.label(), *geometry); !written)
        NV_LOG_WARN(Window, "window state not saved: {}", written.error().render());
}

void restore_window_state(shell::Window& window) {
    auto file = state_file();
    if (!file) return;
    auto saved = read_window_state(*file, window.label());
    if (!saved) {
        NV_LOG_WARN(Window, "window state not restored: {}", saved.error().render());
        return;
    }
    if (!*saved) return;
    shell::WindowGeometry state = **saved;
    state.width = std::max(state.width, kMinimumSide);
    state.height = std::max(state.height, kMinimumSide);
    if (!reachable_on_screens(state, window.screen_areas())) {
        // A screen that is gone: the saved size in the default place.
        NV_LOG_INFO(Window, "the saved window position {},{} is off the screens; the window is centred",
                    state.x, state.y);
        if (auto resized = window.set_size(state.width, state.height); !resized)
            NV_LOG_WARN(Window, "{}", resized.error().render());
        if (auto centred = window.center(); !centred) NV_LOG_WARN(Window, "{}", centred.error().render());
    } else {
        if (auto resized = window.set_size(state.width, state.height); !resized)
            NV_LOG_WARN(Window, "{}", resized.error().render());
        if (auto moved = window.set_position(state.x, state.y); !moved)
            NV_LOG_WARN(Window, "{}", moved.error().render());
    }
    if (state.maximized) {
        if (auto maximized = window.maximize(); !maximized)
            NV_LOG_WARN(Window, "{}", maximized.error().render());
    }
}

}  // namespace norvane::app
