#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "libs/random/random.hpp"
#include "src/platform/folders.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::dirs {

namespace {

constexpr std::size_t kKeySize = 32;

std::string os_error_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

Result<std::vector<std::uint8_t>> read_key(const path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("Failed to read encryption key: {}", os_error_text(errno)));
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(fmt::format("Failed to read encryption key: {}", os_error_text(err)));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
    }
    ::close(fd);
    return bytes;
}

Status write_all_and_sync(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Failure::from_errno(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(Failure::from_errno(errno));
    return {};
}

// The key is written in full to a private file beside the target and then
// linked into place, so no reader (another instance starting at the same
// moment, or the next start after a crash) ever sees a partial key: a short
// key would make the stored secrets unreadable for good.
Result<std::vector<std::uint8_t>> create_key(const path& file) {
    std::vector<std::uint8_t> key(kKeySize);
    if (auto s = random::secure_random_bytes(key); !s) return fail(s.error());

    if (auto s = platform::create_private_dirs(file.parent_path()); !s) {
        return fail(fmt::format("Failed to create key directory: {}", s.error().root_cause().message()));
    }

    auto save_failure = [](int err) {
        return fail(fmt::format("Failed to save encryption key: {}", os_error_text(err)));
    };
    std::string temp_template = file.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp_template.data(), O_CLOEXEC);
    if (fd < 0) return save_failure(errno);
    const path temp(temp_template);
    auto written = write_all_and_sync(fd, key);
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return fail(fmt::format("Failed to save encryption key: {}", written.error().message()));
    }
    int linked = ::link(temp.c_str(), file.c_str());
    int link_err = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        // Another instance created the key meanwhile: use that one.
        if (link_err == EEXIST) return read_key(file);
        return save_failure(link_err);
    }
    return key;
}

}  // namespace

Result<std::vector<std::uint8_t>> load_or_create_encryption_key() {
    auto home = app_home_dir();
    if (!home) return fail(home.error());
    path file = *home / ".encryption_key";
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return read_key(file);
    return create_key(file);
}

}  // namespace norvane::dirs
