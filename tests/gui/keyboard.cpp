/*
 * Types on the X display the environment names, after checking by its keyboard's name that it is
 * Xvfb. The query and press functions open a connection for the call and close it on return, so
 * they share no state; HeldDisplay keeps another open from before the first test until after the
 * last.
 */
#include "tests/gui/keyboard.hpp"

// Before the X headers, whose macros (None, Bool) its own names would meet.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <string_view>

namespace norvane::testing {

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

DisplayPtr open_display() {
    return DisplayPtr(XOpenDisplay(nullptr), &XCloseDisplay);
}

KeyCode key_of(Display* display, const std::string& keysym) {
    KeySym sym = XStringToKeysym(keysym.c_str());
    // No X key has code 0, so it stands both for an unknown name and for a keysym missing from the
    // keyboard.
    return sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
}

bool is_virtual(Display* display) {
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display, &count);
    bool found = false;
    for (int i = 0; i < count && !found; ++i)
        found = devices[i].name && std::string_view(devices[i].name) == "Xvfb keyboard";
    if (devices) XFreeDeviceList(devices);
    return found;
}

class HeldDisplay : public ::testing::Environment {
public:
    void SetUp() override { display_ = open_display(); }
    void TearDown() override { display_.reset(); }

private:
    DisplayPtr display_{nullptr, &XCloseDisplay};
};

}  // namespace

void hold_display_during_tests() {
    ::testing::AddGlobalTestEnvironment(new HeldDisplay);
}

bool virtual_display() {
    DisplayPtr display = open_display();
    return display && is_virtual(display.get());
}

bool press_keys(const std::vector<std::string>& keysyms) {
    DisplayPtr display = open_display();
    if (!display || !is_virtual(display.get())) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor)) return false;
    // All names are resolved before the first press, so an unknown one cannot leave earlier keys
    // held down.
    std::vector<KeyCode> codes;
    for (const std::string& name : keysyms) {
        KeyCode code = key_of(display.get(), name);
        if (code == 0) return false;
        codes.push_back(code);
    }
    for (KeyCode code : codes) XTestFakeKeyEvent(display.get(), code, True, CurrentTime);
    // Control_L, Shift_L, g is released as g, Shift_L, Control_L, so the modifiers outlast the
    // key.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        XTestFakeKeyEvent(display.get(), *it, False, CurrentTime);
    XSync(display.get(), False);
    return true;
}

bool display_has_key(const std::string& keysym) {
    DisplayPtr display = open_display();
    return display && key_of(display.get(), keysym) != 0;
}

}  // namespace norvane::testing
