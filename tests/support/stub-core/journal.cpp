/*
 * Stamps a record with the process id and time and appends it as a JSON line to the file named by
 * an environment variable, silently giving up when the file can't be opened or written.
 */
#include "tests/support/stub-core/journal.hpp"

#include "tests/support/stub-core/util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace norvane::stub_core {

void journal_append(nlohmann::ordered_json record) {
    const char* path = std::getenv(kJournalEnv);
    if (!path || !*path) return;
    record["pid"] = static_cast<long>(::getpid());
    record["time"] = rfc3339_nano(std::chrono::system_clock::now());
    std::string line = core_json(record) + "\n";
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    // write may accept fewer bytes than asked.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace norvane::stub_core
