#pragma once
// Test aid: a keyboard on the X display, through the XTest extension, as the
// server's own input: grabs of other clients see the keys like a user's.

#include <string>
#include <vector>

namespace norvane::testing {

// Whether the display is a virtual X server (Xvfb), whose keyboard no one
// types on: keys are pressed nowhere else, never on a user's desktop.
bool virtual_display();

// Presses the keys named by their X keysym names ("Control_L", "Shift_L",
// "g") in order, then releases them in reverse order, and waits until the
// server has them. False when the display is not virtual or a name has no
// key on it.
bool press_keys(const std::vector<std::string>& keysyms);

// Whether the display's keyboard has a key that gives the keysym.
bool display_has_key(const std::string& keysym);

// An X server resets when its last client leaves and refuses connections
// while it does, so a test that opens the display right after another test's
// program ended could find it closed. Keeps one connection open for the whole
// test binary (a global test environment); call it once, before the tests run.
void hold_display_during_tests();

}  // namespace norvane::testing
