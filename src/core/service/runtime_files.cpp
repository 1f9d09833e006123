/*
 * Creates, fills and installs the temporary files through which the service's runtime files reach
 * the data folder. create_sync_temp_file checks the destination, walks to its folder by descriptor
 * and keeps that descriptor in the SyncTempFile, so the later rename and removal act on the same
 * folder even if its path changes meanwhile. read_runtime_file_into then asks for one piece after
 * another, decodes it and appends it, until a last reply at the end offset confirms the length and
 * time. The caller decides from the outcome whether to install the file, and removes it otherwise.
 */
#include "src/core/service/runtime_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "libs/codec/ascii.hpp"

namespace norvane::service {

namespace fs = std::filesystem;

namespace {

// Shared by all temporary files of the process; together with the process id it keeps two copies
// of one target from choosing the same name.
std::atomic<std::uint64_t> g_temp_counter{0};

Failure os_failure(std::string message, int err) {
    return Failure(std::move(message), Failure::from_errno(err));
}

// The parts of a relative destination, or why it is refused.
Result<std::vector<std::string>> destination_parts(std::string_view destination) {
    // An absolute destination is refused here, because appending it to the root with the path
    // operator would drop the root.
    if (destination.empty() || destination.front() == '/')
        return fail(fmt::format("runtime file destination {} is not a relative path", destination));
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto end = destination.find('/', start);
        auto part =
            destination.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty part comes from a doubled or trailing slash: "a//b" yields "a" and then "", and
        // "a/" ends in "". Both are refused like "..".
        if (part.empty() || part == "..")
            return fail(fmt::format("runtime file destination {} leaves its folder", destination));
        parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

}  // namespace

SyncTempFile::~SyncTempFile() = default;

// Appends at the file's current position, so the chunks have to arrive in order.
Status SyncTempFile::write(std::span<const std::uint8_t> bytes) {
    return files::write_all(file_.get(),
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Status SyncTempFile::flush() {
    // Plain writes reach the file at once; nothing is buffered here.
    return {};
}

// Call this after the last write, since a later write would change the time again. The value is
// split into seconds and a remainder: 1'500'000'000 becomes 1 s and 500'000'000 ns. UTIME_OMIT
// leaves the access time alone.
Status SyncTempFile::set_modified_ns(std::uint64_t ns) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000ull);
    times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
    if (::futimens(file_.get(), times) != 0) return fail(Failure::from_errno(errno));
    return {};
}

// Both names lie in one folder, so the rename replaces an existing target in a single step and
// readers see the old file or the new one, not a partial one.
Status SyncTempFile::install() {
    if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), target_name_.c_str()) != 0)
        return fail(Failure::from_errno(errno));
    installed_ = true;
    return {};
}

// After install the temporary name is gone, so the call does nothing and may follow either
// outcome.
void SyncTempFile::remove_quietly() {
    if (!installed_ && dir_.get() >= 0) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

Result<SyncTempFile> create_sync_temp_file(const fs::path& root, std::string_view destination) {
    auto parts = destination_parts(destination);
    if (!parts) return std::unexpected(std::move(parts.error()));
    SyncTempFile out;
    out.target_ = root / std::string(destination);
    auto parent = out.target_.parent_path();
    auto dir_failure = [&](int err) {
        return os_failure(fmt::format("failed to create provider cache directory {}", parent.string()), err);
    };
    // The root has to exist and may itself be a link; only the parts below it are opened with
    // O_NOFOLLOW.
    files::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(dir_failure(errno));
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        const auto& name = (*parts)[i];
        // An existing entry is fine at this point; the open below fails if it is not a real
        // folder.
        if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(dir_failure(errno));
        files::UniqueFd next(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return std::unexpected(dir_failure(errno));
        dir = std::move(next);
    }
    out.target_name_ = parts->back();
    Failure last;
    // O_EXCL refuses a name that is already taken. Only that error leads to another try with the
    // next counter value, at most eight in all.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto n = g_temp_counter.fetch_add(1);
        auto name = fmt::format(".{}.sync-{}-{}.tmp", out.target_name_, ::getpid(), n);
        int fd =
            ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        auto path = parent / name;
        if (fd >= 0) {
            // From here the returned object owns both descriptors, and the folder stays open for
            // install and remove_quietly.
            out.file_ = files::UniqueFd(fd);
            out.dir_ = std::move(dir);
            out.temp_name_ = std::move(name);
            out.path_ = std::move(path);
            return out;
        }
        if (errno != EEXIST)
            return std::unexpected(os_failure(fmt::format("failed to create {}", path.string()), errno));
        last = Failure(fmt::format("no free temporary name beside {}", out.target_.string()));
    }
    return std::unexpected(std::move(last));
}

Result<std::vector<std::uint8_t>> decode_hex_payload(std::string_view text) {
    if (text.size() % 2 != 0) return fail("hex payload has an odd length");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = codec::hex_digit_value(text[i]);
        int lo = codec::hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return fail("hex payload is malformed");
        // The first digit is the high half: "0a" gives 0 * 16 + 10 = 10.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::uint64_t system_now_ns() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

runtime::Task<RuntimeFileCopy> read_runtime_file_into(const ChunkReader& read, SyncTempFile& file,
                                                      std::function<std::uint64_t()> now_ns) {
    std::uint64_t offset = 0;
    // Length and time of the first usable chunk; every later one has to match them.
    std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> identity;
    for (;;) {
        auto reply = co_await read(offset);
        if (!reply) co_return CopyFailed{std::move(reply.error())};
        if (std::holds_alternative<service_ipc::RuntimeFileDeclined>(*reply)) co_return CopySessionEnded{};
        if (std::holds_alternative<service_ipc::RuntimeFileAbsent>(*reply)) co_return CopyNotReady{};
        auto& chunk = std::get<service_ipc::RuntimeFileChunk>(*reply);
        if (chunk.len == 0) co_return CopyNotReady{};
        if (chunk.mtime_ns) {
            auto now = now_ns();
            // A time ahead of the local clock counts as age 0 instead of wrapping around to a huge
            // unsigned number.
            std::uint64_t age = now > *chunk.mtime_ns ? now - *chunk.mtime_ns : 0;
            // A file changed less than 2 s ago may still be being written.
            if (age < 2'000'000'000ull) co_return CopyNotReady{};
        }
        if (!identity)
            identity.emplace(chunk.len, chunk.mtime_ns);
        else if (identity->first != chunk.len || identity->second != chunk.mtime_ns)
            co_return CopyNotReady{};
        // Reached only by a request made at the end offset. A 4-byte file sent in two halves takes
        // three replies, and the third repeats the length and time after all bytes were read; its
        // payload is not decoded.
        if (offset == chunk.len) {
            if (auto f = file.flush(); !f) co_return CopyFailed{std::move(f.error())};
            co_return CopyComplete{chunk.len, chunk.mtime_ns};
        }
        auto bytes = decode_hex_payload(chunk.hex);
        if (!bytes) co_return CopyFailed{Failure("服务返回了无效的运行时文件", std::move(bytes.error()))};
        // Without this check the offset would stay put and the loop would repeat the same request.
        if (bytes->empty())
            co_return CopyFailed{Failure("the service returned an empty chunk before the end of the file")};
        if (auto w = file.write(*bytes); !w) co_return CopyFailed{std::move(w.error())};
        offset += bytes->size();
        // The surplus bytes are already in the temporary file, so it must not be installed after
        // this outcome.
        if (offset > chunk.len) co_return CopyNotReady{};
    }
}

}  // namespace norvane::service
