#pragma once
// Helpers shared by the start-up file tests.

#include <string>
#include <vector>

#include "libs/logging/capture.hpp"
#include "src/platform/testing/temp_home.hpp"

namespace norvane::init::testing {

using platform::testing::read_file;
using platform::testing::run;
using platform::testing::write_file;

// The messages of the captured records at `level`, in order.
inline std::vector<std::string> messages(const logging::RecordCapture& capture, logging::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == level) out.push_back(r.message);
    }
    return out;
}

}  // namespace norvane::init::testing
