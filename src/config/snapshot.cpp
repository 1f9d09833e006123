/*
 * Reads a list of files into memory and later writes them back or removes them. Capturing does its
 * file reads in one blocking job and stops at the first failure, so a snapshot is complete or not
 * returned at all. Restoring walks the entries in captured order and carries on past failures,
 * collecting their texts.
 */
#include "src/config/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::config {

namespace fs = std::filesystem;

namespace {

// The file's bytes, nothing when it does not exist, or the read failure.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only ENOENT counts as absent. If, say, a permission error did too, a later restore would
        // delete a file that had been there all along.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(Failure::from_errno(errno));
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Failure::from_errno(errno));
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace

runtime::Task<Result<ConfigSnapshot>> capture_files_snapshot(std::vector<fs::path> paths) {
    // Capturing paths by reference works because the vector lives in this coroutine's frame, which
    // waits here until the job is done. The job moves each path into its entry.
    co_return co_await runtime::run_blocking([&paths]() -> Result<ConfigSnapshot> {
        ConfigSnapshot snapshot;
        for (auto& path : paths) {
            auto contents = read_if_present(path);
            if (!contents) {
                return fail(
                    std::move(contents.error()).context(fmt::format("failed to snapshot {}", path.string())));
            }
            snapshot.entries.push_back(SnapshotEntry{std::move(path), std::move(*contents)});
        }
        return snapshot;
    });
}

runtime::Task<Result<ConfigSnapshot>> capture_config_snapshot() {
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    co_return co_await capture_files_snapshot(
        {*home / "config.yaml", *home / "pallow.yaml", *home / "quorvel.yaml"});
}

runtime::Task<Status> restore_config_snapshot(ConfigSnapshot snapshot) {
    std::string failures;
    for (auto& entry : snapshot.entries) {
        // An entry with empty contents is still written, as an empty file; only absent contents
        // lead to removal.
        Status done = entry.contents ? co_await files::write_file_atomic_keeping_link(
                                           entry.path, std::move(*entry.contents), std::nullopt)
                                     : co_await files::remove_file_keeping_link(entry.path);
        if (done) continue;
        if (!failures.empty()) failures += "; ";
        failures += fmt::format("{}: {}", entry.path.string(), done.error().render());
    }
    if (failures.empty()) co_return Status{};
    co_return fail(std::move(failures));
}

}  // namespace norvane::config
