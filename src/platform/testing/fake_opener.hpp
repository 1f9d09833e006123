#pragma once
// Test aid: an "xdg-open" of our own first on PATH for the scope, which
// writes down the arguments of its one call.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform::testing {

class FakeOpener {
public:
    FakeOpener() {
        std::filesystem::path script = dir_.path() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << file().string()
                              << ".tmp\" && mv \"" << file().string() << ".tmp\" \"" << file().string()
                              << "\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    // The arguments of the one call, one a line, once it has run (empty when
    // it did not run within a few seconds).
    std::string opened() const {
        for (int i = 0; i < 500 && !ran(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool ran() const { return std::filesystem::exists(file()); }

private:
    std::filesystem::path file() const { return dir_.path() / "opened"; }

    TempDir dir_;
    ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
};

}  // namespace norvane::platform::testing
