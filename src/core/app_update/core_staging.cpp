/*
 * Unpacks a zip package held in memory into a new file beside the managed core, proves it by
 * running it, and renames it into place. unpack_core_package hands its result over as a
 * StagedCore, which owns the file on disk: until release() is called, its destructor deletes the
 * file, so early returns need no cleanup of their own. move_running_core_aside takes that object
 * over and releases it only once the rename has succeeded. Staging in the managed core's own
 * folder lets the swap be a plain rename.
 */
#include "src/core/app_update/core_staging.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "libs/logging/log.hpp"
#include "src/core/app_update/core_upgrade.hpp"

namespace norvane::app_update {

namespace {

constexpr int kStagingNames = 32;

// Shared by all calls in the process, so two unpackings at once get different names. A file left
// by an earlier process with the same pid merely costs one try.
std::atomic<unsigned> g_staging_counter{0};

// A single write may take fewer bytes than offered: of 65536 bytes it may accept 40000, and the
// loop then comes back with the remaining 25536.
Status write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// Copies the first entry of the zip archive in memory to `fd`.
Status extract_first_entry(std::string_view package, int fd, std::uint64_t size_limit) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(a.get());
    archive_read_support_filter_all(a.get());
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
        return fail(Failure(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable")
                        .context("invalid core archive"));
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return fail(Failure("no entries").context("the core archive is empty"));
    // A warning still leaves a usable entry, so only harder results stop here.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
        return fail(Failure(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable")
                        .context("the core archive is empty"));
    char buffer[64 * 1024];
    std::uint64_t written = 0;
    while (true) {
        la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0)
            return fail(Failure(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error")
                            .context("failed to extract the core"));
        // A small package may unpack to anything; the cap holds for the core too.
        written += static_cast<std::uint64_t>(n);
        // Checked before the chunk is written, so the file never grows past the limit, and a core
        // of exactly that size passes. With a limit of 100000, a first chunk of 65536 is written
        // and a second full one, making 131072, is refused.
        if (written > size_limit)
            return fail(Failure(fmt::format("the core is larger than {} bytes", size_limit))
                            .context("failed to extract the core"));
        if (auto ok = write_all(fd, buffer, static_cast<std::size_t>(n)); !ok)
            return fail(std::move(ok.error()).context("failed to extract the core"));
    }
    return {};
}

void discard_staged_core(const std::filesystem::path& path) {
    // The path is empty after release() or after a move, which is how a file that was swapped in
    // or handed on escapes deletion.
    if (path.empty()) return;
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        NV_LOG_WARN(Core, "core upgrade: failed to clean {}: {}", path.string(), ec.message());
}

}  // namespace

StagedCore::~StagedCore() {
    discard_staged_core(path_);
}

// Only the last extension is replaced: core becomes core.old, but core.bin becomes core.old too.
std::filesystem::path aside_path(const std::filesystem::path& managed) {
    auto out = managed;
    out.replace_extension("old");
    return out;
}

Result<StagedCore> unpack_core_package(const std::filesystem::path& managed, std::string_view package,
                                       std::string_view latest, std::chrono::milliseconds run_limit,
                                       std::uint64_t size_limit) {
    auto dir = managed.parent_path();
    if (dir.empty())
        return fail(fmt::format("the managed core has no parent directory: {}", managed.string()));
    auto name = managed.filename();
    if (name.empty()) return fail(fmt::format("the managed core has no file name: {}", managed.string()));

    int fd = -1;
    std::filesystem::path staging;
    for (int i = 0; i < kStagingNames && fd < 0; ++i) {
        staging = dir / fmt::format(".{}.{}.{}.tmp", name.string(), ::getpid(), g_staging_counter++);
        // Exclusive: a name that exists (or a link planted there) is never written through.
        fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
        // Only a name that is already taken is worth another try; other errors would come back
        // with the next name as well.
        if (fd < 0 && errno != EEXIST)
            return fail(
                Failure::from_errno(errno).context(fmt::format("failed to create {}", staging.string())));
    }
    if (fd < 0) return fail(fmt::format("failed to create a unique staging file in {}", dir.string()));
    // From here on each failing return deletes the staging file. The descriptor is not covered by
    // this and is closed by hand on each path.
    StagedCore staged(staging);

    auto extracted = extract_first_entry(package, fd, size_limit);
    if (!extracted) {
        ::close(fd);
        return fail(std::move(extracted.error())
                        .context(fmt::format("failed to unpack the core package for {}", latest)));
    }
    // The bytes are flushed before the file can take the managed name, so a crash after the rename
    // does not leave a core with missing contents. errno is saved because close may overwrite it.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail(Failure::from_errno(err).context(fmt::format("failed to flush {}", staging.string())));
    }
    ::close(fd);
    // The umask may have narrowed the mode given at creation.
    std::error_code ec;
    std::filesystem::permissions(staging, static_cast<std::filesystem::perms>(0755),
                                 std::filesystem::perm_options::replace, ec);

    // The descriptor must be closed by now, since Linux refuses to execute a file that is open for
    // writing.
    auto reported = read_core_version(staging, run_limit);
    if (!reported) return fail(std::move(reported.error()).context("the staged core is not runnable"));
    if (*reported != latest)
        return fail(fmt::format("the staged core reports {}, expected {}", *reported, latest));
    return staged;
}

// Tries a direct rename first and falls back to two steps through the aside path. On failure the
// staged file is deleted when the parameter is destroyed.
Status move_running_core_aside(StagedCore staged, const std::filesystem::path& managed) {
    std::error_code ec;
    std::filesystem::rename(staged.path(), managed, ec);
    if (!ec) {
        staged.release();
        return {};
    }
    auto aside = aside_path(managed);
    std::error_code ignored;
    // A leftover from an earlier swap goes first; a failure here is ignored because the next
    // rename reports what matters.
    std::filesystem::remove(aside, ignored);
    std::filesystem::rename(managed, aside, ec);
    if (ec)
        return fail(Failure::from_error_code(ec).context(
            fmt::format("failed to move the running core aside from {}", managed.string())));
    std::error_code publish;
    std::filesystem::rename(staged.path(), managed, publish);
    if (!publish) {
        staged.release();
        std::filesystem::remove(aside, ignored);
        return {};
    }
    // At this point nothing stands at the managed path, so the old core is moved back. If that
    // fails too, it stays at the aside path, and the message names both places.
    std::error_code restore;
    std::filesystem::rename(aside, managed, restore);
    Failure cause = Failure::from_error_code(publish);
    if (restore)
        return fail(std::move(cause).context(
            fmt::format("failed to publish the core to {} and to restore it from {}: {}", managed.string(),
                        aside.string(), restore.message())));
    return fail(std::move(cause).context(fmt::format("failed to publish the core to {}", managed.string())));
}

}  // namespace norvane::app_update
