#pragma once
// Whether lightweight mode is on: the main window and its web view are gone
// while the rest of the program goes on. Readers never wait; only the
// lightweight mode itself changes the state.

#include <cstdint>

namespace norvane::lightweight {

enum class LightweightState : std::uint8_t {
    // The main window may exist; the mode is off.
    Normal = 0,
    // The mode is on; the main window has been destroyed.
    Active = 1,
    // The mode is being left; counts as off, but blocks entering and leaving
    // until the exit has finished.
    Exiting = 2,
};

// True only while the state is Active.
bool is_in_lightweight_mode();

LightweightState current_lightweight_state();

// Writes the state and logs the change.
void store_lightweight_state(LightweightState state);

// One compare-and-swap: true (and the state is `next`) when it was
// `expected`; of two callers racing for the same transition only one wins.
bool transition_lightweight_state(LightweightState expected, LightweightState next);

}  // namespace norvane::lightweight
