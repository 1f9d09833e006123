/*
 * Reads whole files, parses YAML documents and replaces, creates, copies or removes files so that
 * a crash does not leave half-written content under the final name. Writes go to a temporary file
 * in the target's own folder, are flushed, and only then take the target's name; the folder is
 * flushed last. For a path that is a user's link, the link is judged first and the work is then
 * done in the folder that judgement opened. The functions ending in `_blocking` do the system
 * calls, and the tasks hand them to `run_blocking`. Shared state is the list of protected paths
 * and the notice sender, each behind its own mutex.
 */
#include "src/utils/files/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include "libs/codec/ascii.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/logging/log.hpp"
#include "libs/sysinfo/account_names.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/yaml.hpp"
#include "src/utils/files/own_link.hpp"

namespace norvane::files {

namespace fs = std::filesystem;

std::string quote_path(const fs::path& path) {
    return values::quote_text(path.native());
}

// ------------------------------------------------------------------ helpers

namespace {

Failure errno_failure(int err) {
    return Failure::from_errno(err);
}

// read_all's answer for anything that is not a regular file; no errno.
constexpr int kNotARegularFile = -1;

// The whole of the open file `fd`, or the errno of the failed step; EFBIG
// when it holds more than `max_bytes` (checked while reading, so a growing
// file is caught too).
std::expected<std::string, int> read_all_of(int fd, std::optional<std::uint64_t> max_bytes) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(kNotARegularFile);
    // The reported size serves only for an early refusal and the reservation. Files under /proc
    // report 0 and still have content, so the loop below reads to the end whatever the size says.
    if (st.st_size > 0) {
        if (max_bytes && static_cast<std::uint64_t>(st.st_size) > *max_bytes) return std::unexpected(EFBIG);
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) break;
        out.append(buf, static_cast<std::size_t>(got));
        // Exactly `max_bytes` is still accepted. With a limit of 100000, a first read of 65536
        // passes and a second full one makes 131072 and fails, so the buffer goes past the limit
        // by one read at most.
        if (max_bytes && out.size() > *max_bytes) return std::unexpected(EFBIG);
    }
    return out;
}

// With `follow_links` false, O_NOFOLLOW makes the open fail with ELOOP when the last part of the
// path is a link; links in the folders before it are still followed.
std::expected<std::string, int> read_all(const fs::path& path, std::optional<std::uint64_t> max_bytes = {},
                                         bool follow_links = true) {
    // Opened without waiting: a FIFO in a document's place would otherwise
    // hold the caller until some writer came. Only a regular file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::unexpected(errno);
    UniqueFd owner(fd);
    return read_all_of(fd, max_bytes);
}

// Pass the same limit that the read was given: EFBIG is explained as a size limit only when there
// is one, and otherwise goes out as the plain system error.
Failure read_failure(int err, std::optional<std::uint64_t> max_bytes) {
    if (err == EFBIG && max_bytes) return file_too_large_failure(*max_bytes);
    if (err == kNotARegularFile) return Failure("not a regular file");
    return errno_failure(err);
}

std::mutex protected_mutex;
std::vector<fs::path> protected_paths;

// Compares spellings, not files: /a/./b and /a/x/../b both match a protected /a/b, but a relative
// path or a route through a link does not. `protect_unreadable_file` normalizes its entries the
// same way, and the two must stay alike.
bool is_protected(const fs::path& path) {
    std::lock_guard lock(protected_mutex);
    fs::path normal = path.lexically_normal();
    return std::find(protected_paths.begin(), protected_paths.end(), normal) != protected_paths.end();
}

// Follows links, so a link that leads nowhere counts as missing, as does a path that cannot be
// inspected.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    return exists && !ec;
}

Failure not_utf8_failure() {
    return Failure("stream did not contain valid UTF-8");
}

std::mutex notice_mutex;
NoticeSender notice_sender;

void send_syntax_notice(std::string_view message) {
    // The sender is copied under the lock and called after its release. A sender that is slow, or
    // that itself sets a new sender, would otherwise block others or deadlock on `notice_mutex`.
    NoticeSender sender;
    {
        std::lock_guard lock(notice_mutex);
        sender = notice_sender;
    }
    if (sender) sender("config_validate::yaml_syntax_error", message);
}

// Exactly 64 characters, so six bits of a byte pick one. None is a dot, which lets
// `temporary_file_writer` find the marker from the right; the dash is among them, so an identifier
// may contain or even start with one.
constexpr std::string_view kAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string random_identifier() {
    unsigned char bytes[21];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // May return fewer bytes than asked for, hence the loop and the offset `got`.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The random source is only there to make collisions unlikely;
            // create-new semantics still protect against a taken name.
            static std::atomic<std::uint64_t> fallback{0x9e3779b97f4a7c15ULL};
            std::uint64_t x =
                fallback.fetch_add(0x9e3779b97f4a7c15ULL) ^ static_cast<std::uint64_t>(::getpid());
            // Bytes already drawn are kept and only the rest is filled. The static counter moves
            // on with each call, so two calls in one process start from different values, and the
            // process id sets processes apart.
            for (std::size_t i = got; i < sizeof bytes; ++i) {
                x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                bytes[i] = static_cast<unsigned char>(x >> 56);
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string id;
    // 256 is a multiple of 64, so the mask favours no character. A byte of 200 gives 200 & 63 = 8,
    // which is '6'. The 21 characters together hold 126 bits.
    for (unsigned char b : bytes) id.push_back(kAlphabet[b & 63]);
    return id;
}

// Makes the rename itself durable.
Status sync_folder(const fs::path& folder) {
    // `parent_path` of a bare file name is empty, and the folder meant is then the current one.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_failure(errno));
    UniqueFd owner(fd);
    // EINVAL comes from file systems that cannot flush a folder; the rename has been made all the
    // same, so this is no failure.
    if (::fsync(fd) != 0 && errno != EINVAL) return fail(errno_failure(errno));
    return {};
}

}  // namespace

// A write may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. Empty input succeeds without a system call. On failure, part of the bytes may already be
// in the file, which is why callers here write to a temporary one.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_failure(errno));
        }
        // Zero bytes taken with no error would make the loop spin forever, so it becomes an I/O
        // error.
        if (n == 0)
            return fail(
                Failure("failed to write whole buffer").with_code(std::make_error_code(std::errc::io_error)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Failure file_too_large_failure(std::uint64_t max_bytes) {
    return Failure(fmt::format("the file is larger than {} bytes", max_bytes));
}

void set_yaml_syntax_error_notice(NoticeSender sender) {
    std::lock_guard lock(notice_mutex);
    notice_sender = std::move(sender);
}

// Reads without a size limit and rejects the whole file if any part is not valid UTF-8; nothing is
// replaced or dropped.
Result<std::string> read_utf8_file_blocking(const fs::path& path) {
    auto bytes = read_all(path);
    if (!bytes) return fail(read_failure(bytes.error(), std::nullopt));
    if (!codec::is_valid_utf8(*bytes)) return fail(not_utf8_failure());
    return std::move(*bytes);
}

Result<std::string> read_utf8_file_no_follow_blocking(const fs::path& path) {
    auto bytes = read_all(path, std::nullopt, false);
    if (!bytes) return fail(read_failure(bytes.error(), std::nullopt));
    if (!codec::is_valid_utf8(*bytes)) return fail(not_utf8_failure());
    return std::move(*bytes);
}

// ------------------------------------------------------------ YAML documents

Result<values::YamlMapping> parse_yaml_mapping(std::string_view text, const fs::path& path) {
    auto value = values::parse_yaml_value(text);
    if (!value) {
        std::string message = value.error().render();
        std::string notice = fmt::format("YAML syntax error in {}: {}", path.string(), message);
        NV_LOG_ERROR(Config, "{}", notice);
        send_syntax_notice(notice);
        return fail(fmt::format("YAML syntax error: {}", message));
    }
    // Merge keys are resolved in the value itself before the mapping is moved out, so callers get
    // the merged entries and need not know about the keys.
    if (auto merged = values::apply_merge_keys(*value); !merged) {
        return fail(std::move(merged.error()).context("failed to apply merge " + quote_path(path)));
    }
    if (!value->is_mapping()) return fail("failed to transform to yaml mapping " + quote_path(path));
    return std::move(value->as_mapping());
}

// The path is taken by value, and each lambda copies it, because it must outlive the suspensions
// and is needed again for the failure texts.
runtime::Task<Result<values::YamlMapping>> read_yaml_mapping(fs::path path,
                                                             std::optional<std::uint64_t> max_bytes) {
    // Gives a missing file its own message. The file may still vanish before the read, which then
    // reports the system error.
    bool exists = co_await runtime::run_blocking([path] { return path_exists(path); });
    if (!exists) co_return fail("file not found " + quote_path(path));
    auto bytes = co_await runtime::run_blocking([path, max_bytes] { return read_all(path, max_bytes); });
    if (!bytes) {
        co_return fail(
            read_failure(bytes.error(), max_bytes).context("failed to read the file " + quote_path(path)));
    }
    if (!codec::is_valid_utf8(*bytes))
        co_return fail(not_utf8_failure().context("failed to read the file " + quote_path(path)));
    // Covers the parse step only: an exception from the two earlier background steps goes on to
    // whoever awaits this task.
    try {
        co_return co_await runtime::run_blocking(
            [text = std::move(*bytes), path] { return parse_yaml_mapping(text, path); });
    } catch (const std::exception& e) {
        co_return fail(fmt::format("yaml parse task failed: {}", e.what()));
    }
}

// Checks existence, size and UTF-8 as `read_yaml_mapping` does but returns the text unparsed, so a
// syntax error is not noticed here.
runtime::Task<Result<std::string>> read_yaml_text(fs::path path, std::optional<std::uint64_t> max_bytes) {
    bool exists = co_await runtime::run_blocking([path] { return path_exists(path); });
    if (!exists) co_return fail("file not found " + quote_path(path));
    auto bytes = co_await runtime::run_blocking([path, max_bytes] { return read_all(path, max_bytes); });
    std::string outer = fmt::format("failed to read YAML file {}", path.string());
    if (!bytes) co_return fail(read_failure(bytes.error(), max_bytes).context(outer));
    if (!codec::is_valid_utf8(*bytes)) co_return fail(not_utf8_failure().context(outer));
    co_return std::move(*bytes);
}

// One blank line separates the header from the document: "# note" and "a: 1" give "# note\n\na:
// 1". A header that is present but empty still adds the two line breaks; only an absent one leaves
// the text as it is.
std::string with_header(std::string_view yaml, const std::optional<std::string>& header) {
    if (!header) return std::string(yaml);
    std::string out;
    out.reserve(header->size() + 2 + yaml.size());
    out += *header;
    out += "\n\n";
    out += yaml;
    return out;
}

runtime::Task<Status> save_yaml_file(fs::path path, std::function<Result<std::string>()> write_yaml,
                                     std::optional<std::string> header) {
    // Runs in the coroutine itself, not through `run_blocking`, and before any file is touched: if
    // it fails, the old file stays as it was.
    auto yaml = write_yaml();
    if (!yaml) co_return fail(std::move(yaml.error()));
    co_return co_await write_file_atomic(std::move(path), with_header(*yaml, header));
}

runtime::Task<Status> save_mapping_yaml(fs::path path, const values::YamlMapping& mapping,
                                        std::optional<std::string> header) {
    // The mapping is a reference and is read only here, before the first suspension. It must stay
    // alive until the task gets this far; the write afterwards works on the finished text.
    auto yaml = values::write_yaml_mapping(mapping);
    if (!yaml) co_return fail(std::move(yaml.error()));
    co_return co_await write_file_atomic(std::move(path), with_header(*yaml, header));
}

// ------------------------------------------------------------- atomic write

fs::path temporary_path_for(const fs::path& target) {
    fs::path tmp = target;
    tmp.replace_extension(fmt::format("tmp-{}-{}", ::getpid(), random_identifier()));
    return tmp;
}

// The reverse of `temporary_path_for`: gives the process id in a temporary file's name, or nothing
// when the name has another form. For "config.tmp-4321-" and a valid identifier, the result is
// 4321. It looks at the name only and does not check whether the process still runs.
std::optional<pid_t> temporary_file_writer(std::string_view name) {
    constexpr std::string_view kMarker = ".tmp-";
    const std::size_t at = name.rfind(kMarker);
    // A marker at position 0 means there is no file name before it, so this is not one of these
    // temporary files.
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view rest = name.substr(at + kMarker.size());
    // The first dash ends the process id; later ones can belong to the identifier.
    const std::size_t dash = rest.find('-');
    // Ten digits are enough for the largest 32-bit process id, 2147483647, and cannot overflow the
    // `long long` below. A ten-digit number above that is caught by the range check.
    if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
    std::string_view digits = rest.substr(0, dash);
    std::string_view id = rest.substr(dash + 1);
    long long pid = 0;
    for (char c : digits) {
        if (!codec::is_ascii_digit(c)) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    auto all_of = [&](std::string_view set) { return id.find_first_not_of(set) == std::string_view::npos; };
    // Accepts two forms of identifier: the 21 characters that `random_identifier` draws, or 16
    // lowercase hex digits.
    const bool drawn = id.size() == 21 && all_of(kAlphabet);
    const bool hex = id.size() == 16 && all_of("0123456789abcdef");
    if (!drawn && !hex) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Later calls of `write_file_atomic_blocking` and of the link-keeping write refuse this path.
// Entries are not taken out again, so the refusal holds until the process ends; adding a path
// twice changes nothing.
void protect_unreadable_file(const fs::path& path) {
    std::lock_guard lock(protected_mutex);
    protected_paths.push_back(path.lexically_normal());
}

Status write_file_atomic_blocking(const fs::path& path, std::string_view bytes) {
    return write_file_atomic_blocking(path, bytes, std::nullopt);
}

namespace {

Status refuse_protected(const fs::path& path) {
    return fail(
        fmt::format("the file {} could not be read and no copy of it could be kept, so it is "
                    "not replaced",
                    quote_path(path)));
}

// Makes a rename in the open folder `folder` (O_PATH will do) durable.
Status sync_open_folder(int folder) {
    // The folder is opened anew through "." because fsync rejects an O_PATH descriptor, which
    // `folder` may be.
    UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_failure(errno));
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(errno_failure(errno));
    return {};
}

// Gives the open new file `fd` the permissions of the regular file `was`
// that it replaces: its mode and its group, and not the access list the
// folder's default one gives new files, as a new file takes the folder's
// group where the folder has the set-group-ID bit. Where that group cannot
// be given back, the mode's group bits go: they would open the file to the
// folder's group.
Status take_permissions_of(int fd, const struct stat& was) {
    // Keeps the permission, set-ID and sticky bits and drops the file type, which fchmod does not
    // take.
    mode_t m = was.st_mode & 07777;
    struct stat now {};
    if (::fstat(fd, &now) != 0) return fail(errno_failure(errno));
    // The owner argument of -1 leaves the owner alone. This must come before fchmod, as a change
    // of group can clear the set-ID bits that the mode is meant to restore.
    if (now.st_gid != was.st_gid && ::fchown(fd, static_cast<uid_t>(-1), was.st_gid) != 0) {
        if (errno != EPERM) return fail(errno_failure(errno));
        // Removes the group's access and the set-group-ID bit: an old mode of 02664 becomes 0604,
        // so the folder's group gains nothing.
        m &= ~static_cast<mode_t>(S_ISGID | S_IRWXG);
    }
    // Must go before fchmod: while a file has an access list, the group bits of chmod set its mask
    // and not the group's own entry. ENODATA means there is no list, EOPNOTSUPP that the file
    // system has none.
    if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != EOPNOTSUPP)
        return fail(errno_failure(errno));
    if (::fchmod(fd, m) != 0) return fail(errno_failure(errno));
    return {};
}

// The atomic replace of `target` relative to `dir`: AT_FDCWD with the
// target's path, or an open folder with the target's name in it, so that
// the temporary file, the permissions looked at and the rename all stay in
// that one folder. `shown` is the target as failure texts name it.
Status replace_at(int dir, const fs::path& target, const fs::path& shown, std::string_view bytes,
                  std::optional<fs::perms> mode) {
    // With AT_FDCWD the temporary name already contains the target's folder, so nothing is put
    // before it in failure texts; with an open folder it is a bare name and needs the folder
    // shown.
    const fs::path shown_folder = dir == AT_FDCWD ? fs::path() : shown.parent_path();
    // 1. A new temporary file beside the target; a taken name draws another.
    fs::path tmp;
    int fd = -1;
    for (;;) {
        tmp = temporary_path_for(target);
        // O_EXCL makes sure an existing file or link is not opened. Without a given mode the file
        // starts as 0600, so the content is private until the old file's permissions are known.
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      mode ? static_cast<mode_t>(*mode) : static_cast<mode_t>(0600));
        if (fd >= 0) break;
        if (errno == EEXIST) continue;
        return fail(errno_failure(errno).context(fmt::format(
            "failed to create temporary file {} for {}", quote_path(shown_folder / tmp), quote_path(shown))));
    }
    UniqueFd file(fd);
    // For failures before the rename: closes and removes the temporary file and leaves the target
    // untouched. The failure is built from errno before this runs, so the clean-up calls cannot
    // change it.
    auto give_up = [&](Failure f) -> Status {
        file.reset();
        ::unlinkat(dir, tmp.c_str(), 0);
        return fail(std::move(f));
    };
    // 2. Write everything.
    if (auto s = write_all(file.get(), bytes); !s) {
        return give_up(
            std::move(s.error()).context("failed to write temporary file for " + quote_path(shown)));
    }
    // 3. The given mode, or the permissions of a regular target.
    struct stat st {};
    if (mode) {
        // The mode given at creation was narrowed by the umask: 0666 under a umask of 022 gives
        // 0644. This sets the exact bits.
        if (::fchmod(file.get(), static_cast<mode_t>(*mode)) != 0) {
            return give_up(
                errno_failure(errno).context("failed to set permissions for " + quote_path(shown)));
        }
    } else if (::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // The look at the target did not follow links, because the rename replaces the link
        // itself. A link or other special file passes nothing on, and a missing target is fine
        // too: the new file then stays 0600.
        if (S_ISREG(st.st_mode)) {
            if (auto s = take_permissions_of(file.get(), st); !s)
                return give_up(
                    std::move(s.error()).context("failed to preserve permissions for " + quote_path(shown)));
        }
    } else if (errno != ENOENT) {
        return give_up(errno_failure(errno).context("failed to inspect file " + quote_path(shown)));
    }
    // 4. Flush to the disk, so that the rename never exposes missing data.
    if (::fsync(file.get()) != 0) {
        return give_up(
            errno_failure(errno).context("failed to flush temporary file for " + quote_path(shown)));
    }
    // 5. Close.
    if (::close(file.release()) != 0 && errno != EINTR) {
        return give_up(
            errno_failure(errno).context("failed to flush temporary file for " + quote_path(shown)));
    }
    // 6. Replace.
    if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
        return give_up(errno_failure(errno).context("failed to replace file " + quote_path(shown)));
    }
    // From here on the new content is in place and the temporary name is gone, so there is nothing
    // to undo. A failure now means only that the rename may not survive a crash.
    if (auto s = dir == AT_FDCWD ? sync_folder(target.parent_path()) : sync_open_folder(dir); !s) {
        return fail(std::move(s.error()).context("failed to flush the folder of " + quote_path(shown)));
    }
    return {};
}

}  // namespace

Status write_file_atomic_blocking(const fs::path& path, std::string_view bytes,
                                  std::optional<fs::perms> mode) {
    // The check stands here and not in `replace_at`, so a caller that uses `replace_at` directly
    // must make it first. A link at `path` is replaced by a regular file; the link-keeping variant
    // is there to avoid that.
    if (is_protected(path)) return refuse_protected(path);
    return replace_at(AT_FDCWD, path, path, bytes, mode);
}

namespace {

// `remedy`, when given, says what the user can do to have the file written.
Failure refused_link(const fs::path& path, std::string_view why, std::string_view not_done,
                     std::string_view remedy = {}) {
    return Failure(fmt::format("{} is a link that {}: {}, and the link is kept{}{}", quote_path(path), why,
                               not_done, remedy.empty() ? "" : "; ", remedy));
}

Status refuse_link(const fs::path& path, std::string_view why, std::string_view not_done) {
    return std::unexpected(refused_link(path, why, not_done));
}

// The user's link at `path` (`st` its own lstat), judged again as the start
// judged it: the link or what it leads to may have changed since. A link of
// another account's, one leading another account's way or to a folder is
// refused, saying that `not_done`.
Result<LinkEnd> judge_link_again(const fs::path& path, const struct stat& st, std::string_view not_done) {
    const uid_t uid = ::geteuid();
    if (st.st_uid != uid)
        return std::unexpected(refused_link(
            path, fmt::format("belongs to user {}", sysinfo::user_name_or_id(st.st_uid)), not_done));
    auto end = follow_link(path, uid);
    if (!end) return fail(std::move(end.error()).context("failed to judge the link " + quote_path(path)));
    if (end->refused) return std::unexpected(refused_link(path, *end->refused, not_done));
    if (end->folder)
        return std::unexpected(
            refused_link(path, fmt::format("leads to the folder {}", end->folder->string()), not_done));
    // The result may still have no file, or a file whose folder is not open; both callers test for
    // this before they use the descriptor.
    return end;
}

Result<LinkEnd> link_to_write_through(const fs::path& path, const struct stat& st) {
    constexpr std::string_view not_done = "the file is not written through it";
    auto end = judge_link_again(path, st, not_done);
    if (!end) return std::unexpected(std::move(end.error()));
    // Neither refused nor a folder, yet no file either: there is nothing to write to, and the code
    // below relies on `file` being set.
    if (!end->file) return fail("failed to judge the link " + quote_path(path));
    auto refused = [&](const std::string& why, std::string_view remedy = {}) {
        return std::unexpected(refused_link(path, why, not_done, remedy));
    };
    // A dotfiles checkout not made yet, a synced folder not mounted: only
    // the user can make the folder be there.
    if (end->file_folder.get() < 0) {
        const std::string folder = end->file->parent_path().string();
        return refused(fmt::format("leads to {}, whose folder {} is not there", end->file->string(), folder),
                       fmt::format("make {} (or mount what belongs there), or remove the link", folder));
    }
    // A FIFO or a socket (another program's of the user's) holds no content
    // a save could replace.
    struct stat there {};
    // A failed look, as when the file does not exist yet, passes: the write can create it. Links
    // are not followed, so one that has appeared there since the judgement counts as not regular
    // and is refused.
    if (::fstatat(end->file_folder.get(), end->file_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(there.st_mode))
        return refused(fmt::format("leads to {}, which is no regular file", end->file->string()));
    return end;
}

// The refusal of a write through the link at `path` to `file`, whose folder
// this user cannot write (`code` says why), with what makes it writable.
Failure unwritable_through(const fs::path& path, const fs::path& file, const std::error_code& code) {
    const std::string folder = file.parent_path().string();
    Failure refusal =
        refused_link(path,
                     fmt::format("leads to {}, in {}, which this user cannot write ({})", file.string(),
                                 folder, code.message()),
                     "the file is not written through it",
                     fmt::format("make {} writable (or mount it writable), or remove the link", folder));
    // Keeps the error code beside the text, so callers can still tell the cause without reading
    // the message.
    refusal.with_code(code);
    return refusal;
}

// The errors that the user can cure by making the folder writable. Others, such as a full disk,
// keep their own message, as that advice would not help.
bool refuses_this_user(int err) {
    return err == EACCES || err == EPERM || err == EROFS;
}

}  // namespace

// For callers that have not looked at the path yet: it must be a link, and a regular or missing
// file is a failure here. On success the result holds the open folder and the name to write in it.
Result<LinkEnd> link_to_write_through(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail(errno_failure(errno).context("failed to inspect " + quote_path(path)));
    if (!S_ISLNK(st.st_mode)) return fail(quote_path(path) + " is no link");
    return link_to_write_through(path, st);
}

// Writes through a link so that the link stays and the file it leads to is replaced. A path that
// is no link, is missing or cannot be inspected takes the plain atomic write, which reports its
// own errors.
Status write_file_atomic_keeping_link_blocking(const fs::path& path, std::string_view bytes,
                                               std::optional<fs::perms> mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return write_file_atomic_blocking(path, bytes, mode);
    // Tests the link's own path, since `replace_at` below is called directly and does not consult
    // the list.
    if (is_protected(path)) return refuse_protected(path);
    auto end = link_to_write_through(path, st);
    if (!end) return std::unexpected(std::move(end.error()));
    // The folder the judgement opened, not its path again: what is written
    // is written where the judgement looked.
    auto written = replace_at(end->file_folder.get(), end->file_name, *end->file, bytes, mode);
    if (written) return written;
    // The failure names the link the user made, not only the file it leads
    // to, and what makes the place writable again; all of it is the one
    // message, as the start logs only a failure's own message.
    const std::error_code code = written.error().code();
    // Only codes of the generic category can be compared with errno values; any other becomes 0,
    // which matches none of the refusals.
    const int err = code.category() == std::generic_category() ? code.value() : 0;
    if (refuses_this_user(err)) return fail(unwritable_through(path, *end->file, code));
    Failure refusal(fmt::format("{} is a link that leads to {}: {}; the link is kept", quote_path(path),
                                end->file->string(), written.error().render()));
    refusal.with_code(code);
    return fail(std::move(refusal));
}

// Foretells whether the link-keeping write would be refused, without writing. Past the protected
// list only links are examined: for any other path success says nothing about its folder. The
// folder needs write and search permission, tested with the effective ids that the real write
// uses. It can still change before the write, so the write judges again.
Status check_write_keeping_link_blocking(const fs::path& path) {
    if (is_protected(path)) return refuse_protected(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    auto end = link_to_write_through(path, st);
    if (!end) return std::unexpected(std::move(end.error()));
    // The write makes its temporary file in that folder and renames it there.
    if (::faccessat(end->file_folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        // Saved at once, as building the failure texts may change errno.
        const int err = errno;
        if (refuses_this_user(err))
            return fail(unwritable_through(path, *end->file, std::error_code(err, std::generic_category())));
        return fail(errno_failure(err).context("failed to inspect " + quote_path(end->file->parent_path())));
    }
    return {};
}

runtime::Task<Status> check_write_keeping_link(fs::path path) {
    co_return co_await runtime::run_blocking(
        [path = std::move(path)] { return check_write_keeping_link_blocking(path); });
}

// Returns true when the file was made and false when the name was already taken, which is not an
// error. The content is complete and flushed before the name appears, so a reader does not find it
// half written.
Result<bool> write_file_if_absent_blocking(const fs::path& path, std::string_view bytes, fs::perms mode) {
    fs::path tmp;
    int fd = -1;
    for (;;) {
        tmp = temporary_path_for(path);
        // Private until the content is written; `mode` is set in full afterwards, without the
        // umask.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        if (errno == EEXIST) continue;
        return fail(errno_failure(errno).context(
            fmt::format("failed to create temporary file {} for {}", quote_path(tmp), quote_path(path))));
    }
    UniqueFd file(fd);
    auto give_up = [&](Failure f) -> Result<bool> {
        file.reset();
        ::unlink(tmp.c_str());
        return fail(std::move(f));
    };
    if (auto s = write_all(file.get(), bytes); !s)
        return give_up(
            std::move(s.error()).context("failed to write temporary file for " + quote_path(path)));
    if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0)
        return give_up(errno_failure(errno).context("failed to set permissions for " + quote_path(path)));
    if (::fsync(file.get()) != 0)
        return give_up(
            errno_failure(errno).context("failed to flush temporary file for " + quote_path(path)));
    if (::close(file.release()) != 0 && errno != EINTR)
        return give_up(
            errno_failure(errno).context("failed to flush temporary file for " + quote_path(path)));
    // A second name made only where none is: whatever stands there (a file
    // of the user's, a link) is never replaced.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
        // Saved before the unlink, which may overwrite errno and so hide the EEXIST tested below.
        const int err = errno;
        ::unlink(tmp.c_str());
        if (err == EEXIST) return false;
        return fail(errno_failure(err).context("failed to create file " + quote_path(path)));
    }
    ::unlink(tmp.c_str());
    // Comes after the temporary name is gone, so one flush covers both changes to the folder. If
    // it fails, the new file is nevertheless there.
    if (auto s = sync_folder(path.parent_path()); !s)
        return fail(std::move(s.error()).context("failed to flush the folder of " + quote_path(path)));
    return true;
}

runtime::Task<Result<bool>> write_file_if_absent(fs::path path, std::string bytes, fs::perms mode) {
    // The lambda owns the path and the bytes, so the references it passes on stay valid while the
    // work runs in the background.
    co_return co_await runtime::run_blocking([path = std::move(path), bytes = std::move(bytes), mode] {
        return write_file_if_absent_blocking(path, bytes, mode);
    });
}

// Reads from the descriptor's current position, not from the start, and leaves closing it to the
// caller. The bytes are not checked for UTF-8.
Result<std::string> read_open_file_blocking(int fd, std::uint64_t max_bytes) {
    auto bytes = read_all_of(fd, max_bytes);
    if (!bytes) return fail(read_failure(bytes.error(), max_bytes));
    return std::move(*bytes);
}

Result<std::string> read_file_bytes_blocking(const fs::path& path) {
    auto bytes = read_all(path);
    if (!bytes) return fail(read_failure(bytes.error(), std::nullopt));
    return std::move(*bytes);
}

// Copies in pieces, so the size of the file does not decide the memory used. The source's
// permissions are not carried over: the copy gets `mode`. An existing target is replaced only by
// the rename at the end, and a failed copy removes its temporary file.
Status copy_file_atomic_blocking(const fs::path& source, const fs::path& target, unsigned mode) {
    int in_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) return fail(errno_failure(errno));
    UniqueFd in(in_fd);
    fs::path tmp;
    int fd = -1;
    for (;;) {
        tmp = temporary_path_for(target);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) break;
        if (errno == EEXIST) continue;
        return fail(errno_failure(errno));
    }
    UniqueFd out(fd);
    auto give_up = [&](Failure f) -> Status {
        out.reset();
        ::unlink(tmp.c_str());
        return fail(std::move(f));
    };
    std::string buffer(1 << 20, '\0');
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno_failure(errno));
        }
        if (n == 0) break;
        // Only the first `n` bytes come from this read; the rest of the buffer is left from an
        // earlier one or still zero.
        if (auto s = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !s)
            return give_up(std::move(s.error()));
    }
    // The creation mode passed the umask; the copy gets exactly `mode`.
    if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0) return give_up(errno_failure(errno));
    if (::fsync(out.get()) != 0) return give_up(errno_failure(errno));
    if (::close(out.release()) != 0 && errno != EINTR) return give_up(errno_failure(errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(errno_failure(errno));
    // The target has been replaced by now, so a failure here concerns only whether the rename
    // survives a crash.
    return sync_folder(target.parent_path());
}

runtime::Task<Status> write_file_atomic_keeping_link(fs::path path, std::string bytes,
                                                     std::optional<fs::perms> mode) {
    // Turns an exception from the background work into a failure, so callers have one kind of
    // error to handle. Failures that the write returns pass through unchanged.
    try {
        co_return co_await runtime::run_blocking([path = std::move(path), bytes = std::move(bytes), mode] {
            return write_file_atomic_keeping_link_blocking(path, bytes, mode);
        });
    } catch (const std::exception& e) {
        co_return fail(
            Failure("background task failed").context(fmt::format("failed to write file: {}", e.what())));
    }
}

runtime::Task<Status> write_file_atomic(fs::path path, std::string bytes) {
    co_return co_await write_file_atomic(std::move(path), std::move(bytes), std::nullopt);
}

// The path has been moved into the lambda by the time an exception is caught, so the failure text
// gives the exception's message and not the path.
runtime::Task<Status> write_file_atomic(fs::path path, std::string bytes, std::optional<fs::perms> mode) {
    try {
        co_return co_await runtime::run_blocking([path = std::move(path), bytes = std::move(bytes), mode] {
            return write_file_atomic_blocking(path, bytes, mode);
        });
    } catch (const std::exception& e) {
        co_return fail(
            Failure("background task failed").context(fmt::format("failed to write file: {}", e.what())));
    }
}

void make_owner_only(const fs::path& path) {
    std::error_code ec;
    // Sets exactly 0600, taking away group, other and execute bits. Errors land in `ec` and are
    // dropped, so a caller that depends on the result must check it. A link is followed to its
    // file.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

// ------------------------------------------------------------------ removal

Status remove_file_if_exists_blocking(const fs::path& path) {
    struct stat st {};
    // Follows links, so a link that leads nowhere counts as absent and stays. When something is
    // there, unlink removes the name at `path` itself, which for a link is the link and not its
    // file.
    if (::stat(path.c_str(), &st) != 0) return {};
    if (::unlink(path.c_str()) != 0) {
        return fail(errno_failure(errno).context("failed to remove file " + quote_path(path)));
    }
    NV_LOG_DEBUG(File, "Removed file: {}", quote_path(path));
    return {};
}

// Removes the file a link leads to and keeps the link, so that a later save can write through it
// again. Other paths go to the plain removal. The link must pass the same judgement as for a
// write.
Status remove_file_keeping_link_blocking(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return remove_file_if_exists_blocking(path);
    constexpr std::string_view not_done = "no file is removed through it";
    auto end = judge_link_again(path, st, not_done);
    if (!end) return std::unexpected(std::move(end.error()));
    auto refused = [&](const std::string& why) -> Status { return refuse_link(path, why, not_done); };
    // A link with no file at its end, or one whose folder is not there, has nothing to remove,
    // which counts as success.
    if (!end->file || end->file_folder.get() < 0) return {};
    struct stat there {};
    if (::fstatat(end->file_folder.get(), end->file_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(errno_failure(errno).context("failed to inspect file " + quote_path(*end->file)));
    }
    if (!S_ISREG(there.st_mode))
        return refused(fmt::format("leads to {}, which is no regular file", end->file->string()));
    // Works in the folder opened by the judgement, so a link changed meanwhile cannot lead the
    // removal elsewhere. ENOENT means the file went away since the look above, which is the wanted
    // outcome.
    if (::unlinkat(end->file_folder.get(), end->file_name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(errno_failure(errno).context("failed to remove file " + quote_path(*end->file)));
    if (auto s = sync_open_folder(end->file_folder.get()); !s)
        return fail(std::move(s.error()).context("failed to flush the folder of " + quote_path(*end->file)));
    NV_LOG_DEBUG(File, "Removed file: {}", quote_path(*end->file));
    return {};
}

runtime::Task<Status> remove_file_keeping_link(fs::path path) {
    co_return co_await runtime::run_blocking(
        [path = std::move(path)] { return remove_file_keeping_link_blocking(path); });
}

runtime::Task<Status> remove_file_if_exists(fs::path path) {
    co_return co_await runtime::run_blocking(
        [path = std::move(path)] { return remove_file_if_exists_blocking(path); });
}

// ------------------------------------------------------------ staging files

std::expected<StagingFile, StagingFailure> create_unique_staging_file(const fs::path& folder,
                                                                      std::string_view name) {
    // The counter keeps names apart within the process and the process id between running ones:
    // the first file for "core" in process 4321 is ".core.4321.0.tmp". This form lacks the ".tmp-"
    // marker, so `temporary_file_writer` does not recognise it.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = counter.fetch_add(1);
    fs::path staged = folder / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), n);
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A taken name, perhaps left by an earlier process with the same id, is reported as its
        // own kind and not retried here. The caller can call again, and the counter then gives
        // another name.
        if (errno == EEXIST) {
            return std::unexpected(StagingFailure{
                StagingFailure::Kind::Collision,
                Failure(fmt::format("failed to create a unique staging file in {}", folder.string()))});
        }
        return std::unexpected(StagingFailure{
            StagingFailure::Kind::Other,
            errno_failure(errno).context(fmt::format("failed to create {}", staged.string()))});
    }
    // The caller now owns both the open descriptor and the file. Closing the descriptor does not
    // remove the file, so the caller must rename or delete it.
    return StagingFile{std::move(staged), UniqueFd(fd)};
}

}  // namespace norvane::files
