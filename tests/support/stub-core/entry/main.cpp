// The stand-in core executable ("pallow-mihomo" / "pallow-mihomo-alpha" in tests).
#include <string>
#include <vector>

#include "tests/support/stub-core/program.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return norvane::stub_core::run_program(args);
}
