// Takes the single-instance lock of the home folder named by the environment
// and prints the outcome: "Primary", "Secondary" or "failure: <text>".
//   singleton_probe         one attempt, then exit
//   singleton_probe hold    after "Primary", keep the lock until stdin ends
//   singleton_probe twice   a second attempt in the same process after the first

#include <cstdio>
#include <cstring>
#include <string>

#include "src/utils/singleton/singleton.hpp"

namespace {

using norvane::singleton::SingletonOutcome;

bool attempt() {
    auto result = norvane::runtime::global().block_on(norvane::singleton::acquire_singleton_instance());
    if (!result) {
        std::printf("failure: %s\n", result.error().render().c_str());
    } else {
        std::printf("%s\n", *result == SingletonOutcome::Primary ? "Primary" : "Secondary");
    }
    std::fflush(stdout);
    return result.has_value();
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    bool ok = attempt();
    if (ok && mode == "twice") ok = attempt();
    if (ok && mode == "hold") {
        char buf[64];
        while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
        }
    }
    return ok ? 0 : 1;
}
