// Replaces one file over and over through the atomic write, alternating two
// contents of the given size ('a's and 'b's), until it is killed. Prints
// "saving" as each write starts, so that a test can cut one off.
// Usage: atomic_file_writer <file> <bytes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/utils/files/files.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: atomic_file_writer <file> <bytes>\n", stderr);
        return 2;
    }
    const std::filesystem::path target = argv[1];
    const auto size = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
    const std::string contents[] = {std::string(size, 'a'), std::string(size, 'b')};
    for (;;) {
        for (const auto& text : contents) {
            std::puts("saving");
            std::fflush(stdout);
            if (auto written = norvane::files::write_file_atomic_blocking(target, text); !written) {
                std::fprintf(stderr, "%s\n", written.error().render().c_str());
                return 1;
            }
        }
    }
}
