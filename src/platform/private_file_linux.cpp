/*
 * Reads and replaces small private files with plain system calls. The reader opens first and
 * checks the open descriptor, so the checks and the content concern the same file even if the path
 * changes meanwhile. The writer fills a temporary file, then sets its place by a rename; until
 * that succeeds the target keeps its old content.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/random/random.hpp"
#include "src/platform/private_file.hpp"

namespace norvane::platform {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor. Copying is barred because a second owner would close the same number again,
// perhaps after it was reused for another file.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return fd_; }
    // Hands back the result, which the destructor cannot do, and clears the number so that the
    // destructor does not close it again.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::string quoted(const fs::path& p) {
    return fmt::format("\"{}\"", p.string());
}

// A write may take fewer bytes than offered: of 10000 bytes with 4096 taken, the next round offers
// the remaining 5904. An interrupted call is repeated with the same bytes.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<std::string> read_private_file(const fs::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: a planted FIFO must not hang the reader; it is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        // O_NOFOLLOW reports a link in the last part of the path this way; links among the folders
        // before it are followed.
        if (err == ELOOP) return fail(fmt::format("{} is not an ordinary file", quoted(path)));
        return fail(Failure::from_errno(err).context(fmt::format("failed to open {}", quoted(path))));
    }
    OpenFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(Failure::from_errno(errno).context(fmt::format("failed to inspect {}", quoted(path))));
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not an ordinary file", quoted(path)));
    if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to a different user", quoted(path)));
    // Any group or other bit refuses the file: 0600 passes, 0640 leaves 040 and fails.
    if ((st.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", quoted(path)));
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
        return fail(fmt::format("{} is larger than {} bytes", quoted(path), max_bytes));
    }
    std::string text;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno).context(fmt::format("failed to read {}", quoted(path))));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The file may grow after its size was checked, so the limit is applied again to what was
        // really read.
        if (text.size() > max_bytes) {
            return fail(fmt::format("{} is larger than {} bytes", quoted(path), max_bytes));
        }
    }
    return text;
}

Status write_private_file_atomic(const fs::path& target, std::string_view bytes) {
    std::uint8_t noise[8];
    if (auto s = random::secure_random_bytes(noise); !s) return fail(s.error());
    std::string suffix;
    for (auto b : noise) suffix += fmt::format("{:02x}", b);
    fs::path temp = target;
    // Appended to the file name itself, so the temporary file lies in the target's folder and the
    // rename stays within one file system.
    temp += fmt::format(".tmp-{}-{}", ::getpid(), suffix);

    // O_EXCL fails if the name exists, even as a link, so no existing file is opened.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(Failure::from_errno(errno).context(fmt::format("failed to create {}", quoted(temp))));
    }
    OpenFile file(fd);
    // The caller builds the failure first, so closing and unlinking cannot overwrite its errno.
    auto discard = [&](Failure f) {
        file.close();
        ::unlink(temp.c_str());
        return fail(std::move(f));
    };
    // The mode asked for at creation is narrowed by the umask; set it exactly.
    if (::fchmod(fd, 0600) != 0) {
        return discard(
            Failure::from_errno(errno).context(fmt::format("failed to restrict {}", quoted(temp))));
    }
    if (auto w = write_all(fd, bytes); !w) {
        return discard(std::move(w.error()).context(fmt::format("failed to write {}", quoted(temp))));
    }
    // Must precede the rename, or a crash could leave the new name on a file whose content never
    // reached the disk.
    if (::fsync(fd) != 0) {
        return discard(Failure::from_errno(errno).context(fmt::format("failed to flush {}", quoted(temp))));
    }
    if (file.close() != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(Failure::from_errno(err).context(fmt::format("failed to close {}", quoted(temp))));
    }
    // If the target is a link, the link itself is replaced, not the file it points to.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(Failure::from_errno(err).context(fmt::format("failed to replace {}", quoted(target))));
    }
    // The rename itself reaches the disk with the folder.
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // The target is already replaced here, so a failed folder flush is not reported.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace norvane::platform
