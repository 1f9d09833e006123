// The stand-in privileged service ("stub-service" in tests).
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/stub-service/stub_service.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto options = norvane::stub_service::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "usage: stub-service --socket PATH --runtime-dir DIR\n");
        return 2;
    }
    return norvane::stub_service::run(*options);
}
