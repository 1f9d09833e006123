/*
 * Lets plain test bodies drive coroutines, prepare and read back files, and pick captured log
 * messages by level.
 */
#pragma once
// Helpers shared by the start-up file tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "libs/logging/capture.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::init::testing {

// Blocks the calling thread until the task is done, so it belongs in the test body and not inside
// a coroutine.
template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

// Creates missing parent directories and replaces existing content; binary mode keeps line ends as
// given.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The messages of the captured records at `level`, in order.
inline std::vector<std::string> messages(const logging::RecordCapture& capture, logging::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == level) out.push_back(r.message);
    }
    return out;
}

}  // namespace norvane::init::testing
