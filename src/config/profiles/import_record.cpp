/*
 * Keeps the names of files that an import has not finished with as one YAML sequence under a
 * single key. Each change holds one mutex across the whole read, edit and write, so that two
 * changes in this process cannot lose each other's names. The blocking functions take the lock and
 * share the unlocked read and write helpers; the coroutines find the home folder and hand the
 * blocking work to the runtime.
 */
#include "src/config/profiles/import_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "libs/logging/log.hpp"
#include "libs/values/value.hpp"
#include "libs/values/yaml.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilesKey = "files";
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

std::mutex& record_mutex() {
    // Never destroyed: work still running while the process exits may hold it.
    static std::mutex& m = *new std::mutex();
    return m;
}

fs::path record_path(const fs::path& home) {
    return home / std::string(kImportRecordName);
}

// Callers hold record_mutex(), which is not recursive; locked code therefore uses this helper and
// not read_import_record_blocking.
Result<std::vector<std::string>> read_record(const fs::path& home) {
    const fs::path path = record_path(home);
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link fails the regular-file check below. Only
    // ENOENT means an empty record; other errors are reported.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return fail(Failure::from_errno(errno).context("failed to read " + files::quote_path(path)));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
        return fail(fmt::format("{} is not a record this program wrote", files::quote_path(path)));
    auto text = files::read_utf8_file_no_follow_blocking(path);
    if (!text)
        return std::unexpected(std::move(text.error()).context("failed to read " + files::quote_path(path)));
    auto tree = values::parse_yaml_value(*text);
    // Each step yields null when the one before it did, so bad YAML, a root that is no mapping, a
    // missing key and a value that is no sequence all end in the one check below.
    const values::YamlMapping* map = tree ? tree->get_mapping() : nullptr;
    const values::YamlValue* list = map ? map->find(kFilesKey) : nullptr;
    const values::YamlSequence* names = list ? list->get_sequence() : nullptr;
    if (!names) return fail(fmt::format("{} is not a record this program wrote", files::quote_path(path)));
    std::vector<std::string> out;
    for (const auto& name : *names) {
        const std::string* text_name = name.get_string();
        // One unacceptable name refuses the whole record, so callers never get a partial list.
        if (!text_name || !check_profile_file_name(*text_name))
            return fail(fmt::format("{} is not a record this program wrote", files::quote_path(path)));
        out.push_back(*text_name);
    }
    return out;
}

Status write_record(const fs::path& home, const std::vector<std::string>& names) {
    const fs::path path = record_path(home);
    // An empty list is stored as no file at all, which read_record reads back as an empty list.
    if (names.empty()) return files::remove_file_if_exists_blocking(path);
    values::YamlSequence list;
    for (const auto& name : names) list.push_back(values::YamlValue(name));
    values::YamlMapping map;
    map.insert(values::YamlValue(kFilesKey), values::YamlValue(std::move(list)));
    auto text = values::write_yaml_value(values::YamlValue(std::move(map)));
    if (!text) return std::unexpected(std::move(text.error()));
    return files::write_file_atomic_blocking(path, *text, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

bool profiles_list_file(const IProfiles& doc, std::string_view file_name) {
    if (!doc.items) return false;
    // An item without a file compares unequal to any name, even an empty one.
    return std::ranges::any_of(*doc.items, [&](const PrfItem& item) { return item.file == file_name; });
}

Result<std::vector<std::string>> read_import_record_blocking(const fs::path& home) {
    std::lock_guard lock(record_mutex());
    return read_record(home);
}

Status record_import_files_blocking(const fs::path& home, const std::vector<std::string>& names) {
    // Checked before the lock and before any change, so one bad name rejects the whole batch.
    // Written to the record, it would make every later read_record fail.
    for (const auto& name : names) {
        if (auto ok = check_profile_file_name(name); !ok) return ok;
    }
    std::lock_guard lock(record_mutex());
    auto recorded = read_record(home);
    if (!recorded) {
        // A record that cannot be read names nothing the start could act on;
        // a new one takes its place rather than stopping every import.
        NV_LOG_WARN(Config, "the record of unfinished profile imports is started anew: {}",
                    recorded.error().render());
        recorded.emplace();
    }
    for (const auto& name : names) {
        // Keeps names unique, also within the batch: adding "a.yaml" twice leaves one entry.
        if (std::ranges::find(*recorded, name) == recorded->end()) recorded->push_back(name);
    }
    return write_record(home, *recorded);
}

Status release_import_files_blocking(const fs::path& home,
                                     const std::function<bool(const std::string&)>& done) {
    std::lock_guard lock(record_mutex());
    auto recorded = read_record(home);
    // Unlike adding, releasing does not start a new record when the old one cannot be read; the
    // file stays as it is.
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (recorded->empty()) return {};
    const std::size_t before = recorded->size();
    // `done` runs with the mutex held, so it must not call the locking functions of this file.
    std::erase_if(*recorded, done);
    // Nothing matched, so the file is not rewritten.
    if (recorded->size() == before) return {};
    return write_record(home, *recorded);
}

runtime::Task<Status> record_import_files(std::vector<std::string> names) {
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    // The closure owns the folder and the names, so the blocking work does not depend on the
    // caller's objects.
    co_return co_await runtime::run_blocking_result([home = std::move(*home), names = std::move(names)] {
        return record_import_files_blocking(home, names);
    });
}

namespace {

runtime::Task<void> release_where(std::function<bool(const std::string&)> done) {
    auto home = dirs::app_home_dir();
    if (!home) co_return;
    auto released = co_await runtime::run_blocking_result([home = std::move(*home), done = std::move(done)] {
        return release_import_files_blocking(home, done);
    });
    if (!released)
        NV_LOG_WARN(Config, "failed to update the record of unfinished profile imports: {}",
                    released.error().render());
}

}  // namespace

runtime::Task<void> release_import_files(std::vector<std::string> names) {
    if (names.empty()) co_return;
    co_await release_where([names = std::move(names)](const std::string& name) {
        return std::ranges::find(names, name) != names.end();
    });
}

runtime::Task<void> release_listed_import_files(const IProfiles& saved) {
    // The names are copied out before the co_await below, so `saved` is not read after that
    // suspension.
    std::vector<std::string> listed;
    if (saved.items) {
        for (const auto& item : *saved.items) {
            if (item.file) listed.push_back(*item.file);
        }
    }
    co_await release_import_files(std::move(listed));
}

}  // namespace norvane::config
