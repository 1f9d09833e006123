/*
 * Keeps window geometry in one JSON object with an entry per window label, and fits a saved entry
 * to the screens present when it is put back. Saving reads the whole document, replaces one entry
 * and writes the file anew. Restoring reads the entry, passes it through fit_window_state and
 * applies size, place and maximised state in that order. The fitting is plain arithmetic on
 * rectangles and touches neither file nor window, so it can be tested with invented screens.
 */
#include "src/app/window_state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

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

// A missing file gives an empty object, so a first start is no error. Unreadable or malformed
// content is a failure, which reading passes on and writing overrides.
Result<json> read_document(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return json::object();
    auto text = files::read_utf8_file_no_follow_blocking(file);
    if (!text) return fail(std::move(text.error()));
    // With exceptions off, a syntax error gives a discarded value instead of a throw. Valid JSON
    // of another kind, such as [1, 2], is refused as well, since the callers look up entries by
    // label.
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

// There are three outcomes: a failure for a damaged document or entry, an empty optional when
// nothing was saved, and otherwise the geometry. Callers have to test both layers.
Result<std::optional<shell::WindowGeometry>> read_window_state(const std::filesystem::path& file,
                                                               std::string_view label) {
    auto doc = read_document(file);
    if (!doc) return fail(std::move(doc.error()));
    auto entry = doc->find(label);
    if (entry == doc->end()) return std::optional<shell::WindowGeometry>();
    const json& e = *entry;
    // find on a JSON value that is not an object returns end(), so these lookups may run before
    // the is_object test below. A fraction such as 10.5 counts as absent.
    auto number = [&](const char* key) -> std::optional<int> {
        auto it = e.find(key);
        if (it == e.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int>();
    };
    auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    // Negative x and y are accepted, as a screen may lie left of or above the origin; sizes must
    // be positive.
    if (!e.is_object() || !x || !y || !width || !height || *width <= 0 || *height <= 0)
        return fail(fmt::format("the entry {} of {} is not a window state", label, file.filename().string()));
    // Optional, unlike the four numbers: absent or not a boolean means false.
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

namespace {

// The index of the first area the frame's top strip lies on.
std::optional<std::size_t> reachable_area(const shell::WindowGeometry& state,
                                          const std::vector<shell::ScreenArea>& areas) {
    // 64-bit sums: a damaged file may hold sizes near the integer limit.
    const std::int64_t x = state.x, y = state.y, width = state.width;
    // Areas are judged one by one; parts on two screens are not added up. At x 1200 and width 800,
    // with screens from 0 to 1280 and from 1280 to 3200, the first shows 80 pixels, too few, and
    // the second 720, so the index is 1.
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const auto& area = areas[i];
        const std::int64_t left = std::max<std::int64_t>(x, area.x);
        const std::int64_t right = std::min<std::int64_t>(x + width, std::int64_t(area.x) + area.width);
        const bool top_inside = y >= area.y && y + kReachableHeight <= std::int64_t(area.y) + area.height;
        // A window narrower than kReachableWidth has to show its full width instead.
        if (top_inside && right - left >= std::min<std::int64_t>(kReachableWidth, width)) return i;
    }
    return std::nullopt;
}

}  // namespace

bool reachable_on_screens(const shell::WindowGeometry& state, const std::vector<shell::ScreenArea>& areas) {
    return reachable_area(state, areas).has_value();
}

FittedWindow fit_window_state(shell::WindowGeometry state, const std::vector<shell::ScreenArea>& areas) {
    // The minimum comes first, so reachability is judged on the raised size, and the screen limit
    // below has the last word: on a reached screen 480 high, a saved height of 300 becomes 520 and
    // then 480.
    state.width = std::max(state.width, kMinimumSide);
    state.height = std::max(state.height, kMinimumSide);
    auto at = reachable_area(state, areas);
    FittedWindow fitted{state, !at.has_value()};
    // Off every screen: the first one takes it, centred.
    if (!at && areas.empty()) return fitted;
    const shell::ScreenArea& area = areas[at.value_or(0)];
    // Never larger than the screen it lands on, and wholly on it.
    if (area.width > 0) fitted.state.width = std::min(fitted.state.width, area.width);
    if (area.height > 0) fitted.state.height = std::min(fitted.state.height, area.height);
    // A state that is off the screens keeps its saved x and y, which restore_window_state does not
    // apply.
    if (at) {
        // The largest x that keeps the frame on the screen. A frame 800 wide, saved at x 1300 on a
        // screen from 0 to 1600, gets 800 and moves there.
        const std::int64_t right = std::int64_t(area.x) + area.width - fitted.state.width;
        const std::int64_t bottom = std::int64_t(area.y) + area.height - fitted.state.height;
        fitted.state.x = static_cast<int>(
            std::clamp<std::int64_t>(state.x, area.x, std::max<std::int64_t>(area.x, right)));
        fitted.state.y = static_cast<int>(
            std::clamp<std::int64_t>(state.y, area.y, std::max<std::int64_t>(area.y, bottom)));
    }
    return fitted;
}

void save_window_state(const shell::Window& window) {
    auto geometry = window.geometry();
    // Without a geometry nothing is written, and an earlier entry stays.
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
    FittedWindow fitted = fit_window_state(**saved, window.screen_areas());
    const shell::WindowGeometry& state = fitted.state;
    if (fitted.centre) {
        // A screen that is gone: the saved size in the default place.
        NV_LOG_INFO(Window, "the saved window position {},{} is off the screens; the window is centred",
                    saved->value().x, saved->value().y);
        if (auto resized = window.set_size(state.width, state.height); !resized)
            NV_LOG_WARN(Window, "{}", resized.error().render());
        // Centring follows the resize, so that it works with the new size.
        if (auto centred = window.center(); !centred) NV_LOG_WARN(Window, "{}", centred.error().render());
    } else {
        // A step that fails is logged, and the next one is still tried.
        if (auto resized = window.set_size(state.width, state.height); !resized)
            NV_LOG_WARN(Window, "{}", resized.error().render());
        if (auto moved = window.set_position(state.x, state.y); !moved)
            NV_LOG_WARN(Window, "{}", moved.error().render());
    }
    // Maximising comes last, so the normal size and place are already set beneath it.
    if (state.maximized) {
        if (auto maximized = window.maximize(); !maximized)
            NV_LOG_WARN(Window, "{}", maximized.error().render());
    }
}

}  // namespace norvane::app
