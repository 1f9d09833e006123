#pragma once
// Test aid: a temporary data home for one test, and the small file and task
// helpers that the tests around it share.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "libs/runtime/runtime.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform::testing {

// Runs a task to its end on the process-wide runtime.
template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

// Writes `bytes` to `path`, creating its folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// XDG_DATA_HOME pointed at a fresh folder for the scope; `home` is the
// program's folder inside it (not created).
struct TempHome {
    TempDir data;
    ScopedEnv data_env{"XDG_DATA_HOME", data.path().string()};
    std::filesystem::path home = data.path() / "com.norvane.pallow";
};

}  // namespace norvane::platform::testing
