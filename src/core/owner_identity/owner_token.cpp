/*
 * Resolves the data folder, links a new token into place if the name is free, then opens, checks
 * and reads the file and returns its bytes as hex with the owner identity and the folder path. The
 * bytes handed out come from the reading path alone, so a token made a moment ago passes the same
 * checks as an old one. No lock is taken: threads and processes that race are ordered by the file
 * system, which lets one link succeed.
 */
#include "src/core/owner_identity/owner_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "libs/codec/ascii.hpp"
#include "libs/random/random.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::owner_identity {

namespace fs = std::filesystem;

namespace {

// The error number is a parameter because a cleanup call made before the failure is built can
// overwrite errno.
Failure os_failure(std::string message, int err) {
    return Failure(std::move(message), Failure::from_errno(err));
}

using Fd = files::UniqueFd;

// A new token under a private temporary name beside `target`, linked to it.
// Returns false when another caller's token already holds the name.
Result<bool> create_token(const fs::path& target) {
    std::array<std::uint8_t, kOwnerTokenBytes> token{};
    if (auto r = random::secure_random_bytes(token); !r)
        return std::unexpected(Failure("failed to generate owner token", Failure("unexpected situation")));
    // The process id separates processes and the counter separates calls within one, so process
    // 812 ends its first two names in 812-0.tmp and 812-1.tmp. The temporary file sits in the
    // target's folder because a hard link cannot cross file systems.
    static std::atomic<unsigned> counter{0};
    auto temp = target.parent_path() /
                fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
    // O_EXCL turns a leftover file of the same name into an error instead of reusing it, and the
    // mode is given at creation so the file is not open to others even briefly.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_failure("failed to create owner token", errno));
    auto drop_temp = [&] { ::unlink(temp.c_str()); };
    if (auto r = files::write_all(
            fd.get(), std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
        !r) {
        drop_temp();
        return std::unexpected(Failure("failed to write owner token", std::move(r.error())));
    }
    // The bytes are flushed before the final name exists, so that a crash after the link does not
    // leave the name on unwritten data.
    if (::fsync(fd.get()) != 0) {
        int err = errno;
        drop_temp();
        return std::unexpected(os_failure("failed to flush owner token", err));
    }
    // Unlike rename, link fails with EEXIST rather than replacing the target, so a token already
    // in use is not overwritten. Dropping the temporary name afterwards leaves the file reachable
    // through the target.
    int linked = ::link(temp.c_str(), target.c_str());
    int err = errno;
    drop_temp();
    if (linked == 0) return true;
    if (err == EEXIST) return false;
    return std::unexpected(os_failure("failed to create owner token", err));
}

Result<std::array<std::uint8_t, kOwnerTokenBytes>> read_existing(const fs::path& target, uid_t uid) {
    // O_NONBLOCK keeps the open from hanging when a FIFO sits at the name, and O_NOFOLLOW makes a
    // symbolic link fail with ELOOP.
    Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // A link at the name is not an ordinary file.
        if (errno == ELOOP) return std::unexpected(Failure("owner token is not an ordinary 32-byte file"));
        return std::unexpected(os_failure("failed to open owner token", errno));
    }
    // The check works on the open descriptor, so the file inspected is the one read below even if
    // the name is replaced meanwhile.
    if (auto r = check_owner_token_file(fd.get(), uid); !r) return std::unexpected(std::move(r.error()));
    // A token whose access was widened is narrowed again before it is used.
    struct stat st {};
    // Mode 0644 masked with 077 gives 044 and is reset, while 0600 gives 0 and is left alone.
    if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
    std::array<std::uint8_t, kOwnerTokenBytes> token{};
    std::size_t got = 0;
    // A read may return fewer bytes than asked: after 20 bytes the next call asks for 12 at offset
    // 20. Zero bytes here means the file shrank after its size was checked.
    while (got < token.size()) {
        auto n = ::pread(fd.get(), token.data() + got, token.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_failure("failed to read owner token", errno));
        if (n == 0)
            return std::unexpected(Failure("failed to read owner token", Failure("unexpected end of file")));
        got += static_cast<std::size_t>(n);
    }
    return token;
}

}  // namespace

std::string format_token_hex(std::span<const std::uint8_t> bytes) {
    return codec::hex_lower(bytes);
}

Status check_owner_token_file(int fd, uid_t uid) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(os_failure("failed to inspect owner token metadata", errno));
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kOwnerTokenBytes))
        return fail("owner token is not an ordinary 32-byte file");
    if (st.st_uid != uid) return fail("owner token belongs to a different Windows user");
    return {};
}

Result<service_ipc::OwnerCredentials> ensure_owner_token() {
    auto home = dirs::app_home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    std::error_code ec;
    // The folder must already exist, or this fails. Resolving links gives one app_data_dir however
    // the path was spelled.
    auto root = fs::canonical(*home, ec);
    if (ec)
        return std::unexpected(
            Failure(fmt::format("failed to canonicalize application data root {}", home->string()),
                    Failure::from_error_code(ec)));
    auto target = root / kOwnerTokenFile;
    uid_t uid = ::geteuid();

    std::array<std::uint8_t, kOwnerTokenBytes> token{};
    // Only an existing name sends us to the reading path; a half-made file
    // never carries the name.
    struct stat st {};
    // lstat looks at the name itself, so even a dangling link counts as existing and goes on to be
    // refused by read_existing.
    bool exists = ::lstat(target.c_str(), &st) == 0;
    if (!exists) {
        // The true or false inside the result is not needed: either way the name is now taken, and
        // the read below picks up the winner's token.
        auto created = create_token(target);
        if (!created) return std::unexpected(std::move(created.error()));
    }
    auto existing = read_existing(target, uid);
    if (!existing) return std::unexpected(std::move(existing.error()));
    token = *existing;

    service_ipc::OwnerCredentials out;
    out.identity = service_ipc::current_owner_identity();
    out.app_data_dir = root.string();
    out.token = format_token_hex(token);
    return out;
}

}  // namespace norvane::owner_identity
