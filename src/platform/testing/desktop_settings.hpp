#pragma once
// Test aid: the desktop's settings for a whole test program kept in a
// temporary folder. GLib fixes the settings backend and the configuration
// folder once per process, so this is set before any test runs:
// GSettings' keyfile backend under a temporary XDG_CONFIG_HOME, never the
// user's own settings, and a runtime folder of the program's own, where a
// test that switches to dconf finds dconf's shared state file rather than
// the user's (GLib takes the cache folder when no runtime folder is set).
// The gsettings tool reads and changes them as another program would.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "src/platform/process.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform::testing {

class DesktopSettingsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        std::filesystem::create_directories(tmp_.path() / "run");
        std::filesystem::permissions(tmp_.path() / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (tmp_.path() / "run").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    const std::filesystem::path& dir() const { return tmp_.path(); }

private:
    TempDir tmp_;
};

// The tool's output without its final line break; a failed run fails the test.
inline std::string gsettings(std::vector<std::string> args) {
    auto out = run_process({"gsettings", std::move(args), {}});
    if (!out) {
        ADD_FAILURE() << out.error().render();
        return {};
    }
    EXPECT_TRUE(out->success()) << out->stderr_text;
    std::string text = out->stdout_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

inline std::string proxy_key(const std::string& schema, const std::string& key) {
    return gsettings({"get", schema, key});
}

}  // namespace norvane::platform::testing
