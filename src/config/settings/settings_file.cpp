#include "src/config/settings/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <ctime>

#include "libs/logging/log.hpp"
#include "src/config/settings/pallow_template.hpp"
#include "src/config/settings/settings_yaml.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadableMarker = ".unreadable-";
constexpr std::string_view kSkippedKeysMarker = ".skipped-keys-";

Status write_new_file(const fs::path& path, std::string_view bytes) {
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(Failure::from_errno(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::unlink(path.c_str());
            return fail(Failure::from_errno(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return fail(Failure::from_errno(err));
    }
    return {};
}

void sync_folder(const fs::path& folder) {
    files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

std::string local_time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return fmt::format("{:%Y-%m-%d_%H-%M-%S}", tm);
}

// An earlier side copy of the same bytes, so that starting again and again
// with the same broken file keeps one copy.
std::optional<fs::path> same_side_copy(const fs::path& path, std::string_view bytes,
                                       std::string_view marker) {
    std::error_code ec;
    std::string prefix = path.filename().string() + std::string(marker);
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        // A link of that name (to the file itself, say) is no copy: the save
        // would replace what it shows.
        if (!fs::is_regular_file(entry.symlink_status(ec))) continue;
        if (entry.file_size(ec) != bytes.size() || ec) continue;
        auto other = files::read_file_bytes_blocking(entry.path());
        if (other && *other == bytes) return entry.path();
    }
    return std::nullopt;
}

}  // namespace

namespace {

// A side copy that is already a second name of the same file (an earlier
// start kept this very file by a link).
std::optional<fs::path> linked_side_copy(const fs::path& path, const struct stat& file) {
    std::error_code ec;
    std::string prefix = path.filename().string() + std::string(kUnreadableMarker);
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        struct stat other {};
        if (::lstat(entry.path().c_str(), &other) == 0 && other.st_dev == file.st_dev &&
            other.st_ino == file.st_ino) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// A new side copy "<path><marker><time stamp>" made by `make` (which fails
// with "file exists" when the name is taken), under the next free name.
template <class Make>
Result<fs::path> new_side_copy(const fs::path& path, std::string_view marker, Make&& make) {
    std::string base = path.string() + std::string(marker) + local_time_stamp();
    for (int n = 0; n < 100; ++n) {
        fs::path copy = n == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
        Status made = make(copy);
        if (made) {
            sync_folder(path.parent_path());
            return copy;
        }
        if (made.error().code() != std::errc::file_exists) return fail(std::move(made.error()));
    }
    return fail("no free name for the side copy");
}

Result<std::optional<fs::path>> make_side_copy(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<fs::path>();
        return fail(Failure::from_errno(errno));
    }
    // An oversized file is not read into memory: the link below keeps it just as well.
    // Only a regular file is read (a FIFO in its place never waits for a
    // writer): a second name keeps anything else.
    auto bytes = static_cast<std::uint64_t>(st.st_size) > files::kMaxDocumentBytes
                     ? Result<std::string>(fail("the file is too large to read"))
                     : files::read_file_bytes_blocking(path);
    if (bytes) {
        if (auto same = same_side_copy(path, *bytes, kUnreadableMarker))
            return std::optional<fs::path>(*same);
    } else if (auto linked = linked_side_copy(path, st)) {
        return std::optional<fs::path>(*linked);
    }
    auto copy = new_side_copy(path, kUnreadableMarker, [&](const fs::path& copy) -> Status {
        if (bytes) return write_new_file(copy, *bytes);
        // Unreadable for us, but a second name keeps the old content once
        // the atomic save puts a new file in place: a name of the file
        // itself, also where `path` is a link of the user's that a save
        // writes through, as a second name of the link would show the new
        // content.
        if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return fail(Failure::from_errno(errno));
        return {};
    });
    if (!copy) return std::unexpected(std::move(copy.error()));
    return std::optional<fs::path>(std::move(*copy));
}

// Without a copy, the file is the user's only one: no save of this run may
// replace it, nor write the file a link of the user's there leads to.
void protect_uncopied(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files::protect_unreadable_file(path);
}

}  // namespace

Result<std::optional<fs::path>> keep_unreadable_copy(const fs::path& path) {
    auto kept = make_side_copy(path);
    if (!kept) protect_uncopied(path);
    return kept;
}

Result<fs::path> keep_skipped_keys_copy(const fs::path& path, std::string_view bytes) {
    // The bytes the load read: the file is not opened again, so what is kept
    // is what the load saw, whatever stands in its place now.
    if (auto same = same_side_copy(path, bytes, kSkippedKeysMarker)) return *same;
    auto copy = new_side_copy(path, kSkippedKeysMarker,
                              [&](const fs::path& copy) { return write_new_file(copy, bytes); });
    if (!copy) protect_uncopied(path);
    return copy;
}

runtime::Task<Result<IPallow>> read_pallow_yaml(fs::path path, FieldCipher cipher) {
    auto text = co_await files::read_yaml_text(path, files::kMaxDocumentBytes);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto doc = co_await runtime::run_blocking([text = std::move(*text), cipher = std::move(cipher)] {
        return deserialize_pallow_settings_yaml(text, &cipher);
    });
    if (!doc) {
        co_return std::unexpected(
            std::move(doc.error()).context(fmt::format("failed to parse YAML file {}", path.string())));
    }
    co_return std::move(*doc);
}

runtime::Task<Result<IPallow>> read_pallow_yaml(fs::path path) {
    co_return co_await read_pallow_yaml(std::move(path), FieldCipher::home_key());
}

runtime::Task<Status> save_pallow_yaml(fs::path path, IPallow doc, std::optional<std::string> header,
                                       FieldCipher cipher) {
    auto text = co_await runtime::run_blocking([doc = std::move(doc), cipher = std::move(cipher)] {
        return serialize_pallow_settings_yaml(doc, &cipher);
    });
    if (!text) co_return std::unexpected(std::move(text.error()));
    // A settings file the user keeps elsewhere through a link of theirs stays there.
    co_return co_await files::write_file_atomic_keeping_link(std::move(path),
                                                             files::with_header(*text, header), std::nullopt);
}

runtime::Task<Status> save_pallow_yaml(fs::path path, IPallow doc, std::optional<std::string> header) {
    co_return co_await save_pallow_yaml(std::move(path), std::move(doc), std::move(header),
                                        FieldCipher::home_key());
}

runtime::Task<Status> save_pallow_config(IPallow doc) {
    auto path = dirs::pallow_config_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    co_return co_await save_pallow_yaml(std::move(*path), std::move(doc), std::string(kPallowConfigHeader));
}

runtime::Task<IPallow> load_pallow_config_from(fs::path path, FieldCipher cipher) {
    auto read = co_await read_pallow_yaml(path, std::move(cipher));
    if (read) {
        if (read->start_page == "/home") read->start_page = "/";
        co_return std::move(*read);
    }
    NV_LOG_ERROR(Config, "failed to read pallow config: {}", read.error().render());
    auto kept = co_await runtime::run_blocking([path] { return keep_unreadable_copy(path); });
    if (!kept) {
        NV_LOG_ERROR(Config, "failed to keep a copy of the unreadable settings file {}: {}",
                     files::quote_path(path), kept.error().render());
    } else if (*kept) {
        NV_LOG_ERROR(
            Config,
            "the settings file {} cannot be read; its content is kept in {}; default settings are used",
            files::quote_path(path), files::quote_path(**kept));
    }
    co_return pallow_settings_template();
}

runtime::Task<IPallow> load_pallow_config() {
    auto path = dirs::pallow_config_path();
    if (!path) {
        NV_LOG_ERROR(Config, "failed to get pallow config path: {}", path.error().render());
        co_return pallow_settings_template();
    }
    co_return co_await load_pallow_config_from(std::move(*path), FieldCipher::home_key());
}

}  // namespace norvane::config
