#include "src/cmd/icon_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "libs/codec/ascii.hpp"
#include "src/cmd/keyed_locks.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/icons/icons.hpp"
#include "src/utils/net/http_client.hpp"

namespace norvane::cmd {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kIconBytesLimit = 8 * 1024 * 1024;
constexpr std::chrono::seconds kIconTimeout{30};

// One lock per cache name: a second download of a name waits and then finds
// the first one's file instead of writing the same file beside it.
KeyedLocks<std::string>& download_locks() {
    static KeyedLocks<std::string> locks;
    return locks;
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Status create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return {};
}

// The extension of the source's file name; "ico" when it has none.
std::string source_extension(const fs::path& source) {
    std::string file = source.filename().string();
    auto dot = file.rfind('.');
    if (file == ".." || dot == std::string::npos || dot == 0) return "ico";
    return file.substr(dot + 1);
}

// The picked file's bytes. Opened without blocking, so a FIFO or a device
// cannot hold the call, and taken only when it is a regular file within the
// icon size cap (read up to one byte past it, in case it grows meanwhile).
Result<std::string> read_icon_source(const fs::path& source) {
    int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(Failure::from_errno(errno));
    files::UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Failure::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", files::quote_path(source)));
    auto too_large = [&] {
        return fail(fmt::format("{} is larger than the {} byte icon limit", files::quote_path(source),
                                kIconBytesLimit));
    };
    if (static_cast<std::uint64_t>(st.st_size) > kIconBytesLimit) return too_large();
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kIconBytesLimit) return too_large();
    }
    return bytes;
}

}  // namespace

runtime::Task<Result<std::string>> download_icon_cache(std::string url, std::string name) {
    auto home = dirs::app_home_dir();
    if (!home) co_return fail(home.error().message());
    const fs::path cache = *home / "icons" / "cache";
    auto valid = icons::validate_icon_cache_file_name(name);
    if (!valid) co_return fail(std::move(valid.error()));
    auto target = icons::icon_cache_file_path(cache, *valid);
    if (!target) co_return fail(std::move(target.error()));

    auto lock = download_locks().lock_for(*valid);
    auto held = co_await lock->lock();
    if (exists_no_follow(*target)) co_return target->string();
    if (auto made = co_await runtime::run_blocking([cache] { return create_folders(cache); }); !made)
        co_return fail(std::move(made.error()));

    auto body = co_await net::http_get_response_body(url, kIconTimeout, net::ProxyChoice::None, false,
                                                     kIconBytesLimit);
    if (!body) co_return fail(body.error().render());
    if (!icons::is_valid_icon_content(*body)) {
        // A leftover of an interrupted download by an earlier version.
        if (auto leftover = icons::icon_cache_file_path(cache, *valid + ".downloading"))
            (void)co_await files::remove_file_if_exists(*leftover);
        co_return fail("Downloaded content is not a valid image: " + url);
    }
    // Written beside the target and renamed over it: never a partial icon,
    // and a link planted at the name is replaced, not followed.
    if (auto written = co_await files::write_file_atomic(*target, std::move(*body)); !written)
        co_return fail(std::move(written.error()));
    co_return target->string();
}

runtime::Task<Result<std::string>> copy_icon_into_icons_dir(std::string source, IconInfo info) {
    auto name = icons::validate_icon_cache_file_name(info.name);
    if (!name) co_return fail(std::move(name.error()));
    auto current = icons::validate_icon_cache_file_name(info.current_t);
    if (!current) co_return fail(std::move(current.error()));
    std::optional<std::string> previous;
    if (!codec::trim_unicode_space(info.previous_t).empty()) {
        auto checked = icons::validate_icon_cache_file_name(info.previous_t);
        if (!checked) co_return fail(std::move(checked.error()));
        previous = std::move(*checked);
    }

    auto home = dirs::app_home_dir();
    if (!home) co_return fail(home.error().render());
    const fs::path folder = *home / "icons";
    if (auto made = co_await runtime::run_blocking([folder] { return create_folders(folder); }); !made)
        co_return fail(std::move(made.error()));

    const fs::path from(source);
    auto target = icons::icon_cache_file_path(folder, *name + "-" + *current + "." + source_extension(from));
    if (!target) co_return fail(std::move(target.error()));
    std::error_code ec;
    if (fs::status(from, ec).type() == fs::file_type::not_found || ec) co_return fail("file not found");
    auto bytes = co_await runtime::run_blocking([from] { return read_icon_source(from); });
    if (!bytes) co_return fail(std::move(bytes.error()));

    if (previous) {
        for (const char* ext : {"png", "ico"}) {
            auto old = icons::icon_cache_file_path(folder, *name + "-" + *previous + "." + ext);
            if (!old) co_return fail(std::move(old.error()));
            (void)co_await files::remove_file_if_exists(*old);
        }
    }
    auto copied = co_await runtime::run_blocking([to = *target, bytes = std::move(*bytes)] {
        return files::write_file_atomic_blocking(to, bytes, fs::perms(0600));
    });
    if (!copied) co_return fail(std::move(copied.error()));
    co_return target->string();
}

}  // namespace norvane::cmd
