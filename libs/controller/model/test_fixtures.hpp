#pragma once
// For tests only: the controller reply fixtures under tests/fixtures/controller
// and JSON helpers to compare written forms.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#ifndef NORVANE_SOURCE_DIR
#error "tests that read fixtures define NORVANE_SOURCE_DIR"
#endif

namespace norvane::controller::testing {

inline std::string read_controller_fixture(std::string_view name) {
    std::string path = std::string(NORVANE_SOURCE_DIR) + "/tests/fixtures/controller/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace norvane::controller::testing
