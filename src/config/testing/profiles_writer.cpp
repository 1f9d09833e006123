// Writes "profiles.yaml" of the home folder over and over, alternating two
// large documents, until it is killed. Prints "saving" as each save starts,
// so that a test can kill it in the middle of one.
// Usage: profiles_writer <item count>
#include <cstdio>
#include <cstdlib>

#include "libs/runtime/runtime.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/testing/large_profiles.hpp"

int main(int argc, char** argv) {
    using namespace norvane;
    int items = argc > 1 ? std::atoi(argv[1]) : 1000;
    const config::IProfiles docs[] = {config::testing::large_profiles(items, "a"),
                                      config::testing::large_profiles(items, "b")};
    for (;;) {
        for (const auto& doc : docs) {
            std::puts("saving");
            std::fflush(stdout);
            auto saved = runtime::global().block_on(config::persist_profiles(doc));
            if (!saved) {
                std::fprintf(stderr, "%s\n", saved.error().render().c_str());
                return 1;
            }
        }
    }
}
