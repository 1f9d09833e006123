// The stand-in privileged service ("stub-service" in tests).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/stub-service/stub_service.hpp"

int main(int argc, char** argv) {
    // A test that dies without stopping its stand-in must not leave it
    // running: it would hold the test runner's output pipe open for ever.
    pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 1;
    std::vector<std::string> args(argv, argv + argc);
    auto options = norvane::stub_service::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "usage: stub-service --socket PATH --runtime-dir DIR\n");
        return 2;
    }
    return norvane::stub_service::run(*options);
}
