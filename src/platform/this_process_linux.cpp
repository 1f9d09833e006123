#include <unistd.h>

#include <fstream>
#include <iterator>

#include "src/platform/this_process.hpp"

namespace norvane::platform {

namespace fs = std::filesystem;

Result<fs::path> current_exe_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Failure::from_error_code(ec));
    return exe;
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool running_as_administrator() {
    return ::geteuid() == 0;
}

}  // namespace norvane::platform
