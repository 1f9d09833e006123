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
    return capture.messages(level);
}

}  // namespace norvane::init::testing
