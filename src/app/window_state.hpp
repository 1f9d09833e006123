#pragma once
// The main window's size, position and maximised state, kept across starts
// in "window_state.json" of the data folder and put back when the window is
// built again, as long as enough of it would be on a screen.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/shell/window.hpp"

namespace norvane::app {

inline constexpr std::string_view kWindowStateFile = "window_state.json";

// The window's entry in the file; nothing when the file or the entry is missing.
Result<std::optional<shell::WindowGeometry>> read_window_state(const std::filesystem::path& file,
                                                               std::string_view label);
// Replaces the window's entry, keeping the others.
Status write_window_state(const std::filesystem::path& file, std::string_view label,
                          const shell::WindowGeometry& state);

// True when the frame's top strip lies on one of the areas: the user can
// reach the title bar to move the window.
bool reachable_on_screens(const shell::WindowGeometry& state, const std::vector<shell::ScreenArea>& areas);

// Where a saved state puts the window: at least the usable size, at most the
// size of the screen it lands on and wholly on that screen; `centre` when it
// is on no screen (then only its size counts).
struct FittedWindow {
    shell::WindowGeometry state;
    bool centre = false;
};
FittedWindow fit_window_state(shell::WindowGeometry state, const std::vector<shell::ScreenArea>& areas);

// Both work with the file in the data folder; failures are logged. Main thread.
void save_window_state(const shell::Window& window);
void restore_window_state(shell::Window& window);

}  // namespace norvane::app
