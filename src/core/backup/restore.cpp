#include "src/core/backup/restore.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/core/backup/archive.hpp"
#include "src/core/backup/local.hpp"
#include "src/core/backup/staging.hpp"
#include "src/core/backup/webdav.hpp"
#include "src/enhance/base_only_keys.hpp"
#include "src/enhance/dns_tun.hpp"
#include "src/enhance/plain_keys.hpp"
#include "src/enhance/yaml_emitter.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::backup {

namespace fs = std::filesystem;

namespace {

Status links_to_restore_through(const StagedRestore& staged, const fs::path& home);

std::mutex hooks_mutex;
RestoreHooks& hooks_slot() {
    static RestoreHooks hooks;
    return hooks;
}
RestoreHooks current_hooks() {
    std::lock_guard lock(hooks_mutex);
    return hooks_slot();
}

constexpr std::string_view kTopLevelFiles[] = {"config.yaml", "pallow.yaml", "dns_config.yaml",
                                               "profiles.yaml"};

struct ArchiveCloser {
    void operator()(archive* a) const {
        if (a) archive_read_free(a);
    }
};

Failure refused(std::string_view name, std::string_view why) {
    // The archive chose the name: quoted and escaped, it cannot forge the line it is in.
    return Failure(fmt::format("backup archive entry {} refused: {}", codec::quote_outside_text(name), why));
}

// Where an entry may land: nothing when the name is outside the backup layout.
std::optional<fs::path> entry_target(std::string_view name, bool directory, std::string& why) {
    if (name.empty()) {
        why = "empty name";
        return std::nullopt;
    }
    if (name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        why = "absolute, drive or backslash path";
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        parts.push_back(name.substr(start, slash - start));
        start = slash + 1;
    }
    if (directory && !parts.empty() && parts.back().empty()) parts.pop_back();
    for (auto part : parts) {
        if (part == "..") {
            why = "\"..\" in the path";
            return std::nullopt;
        }
        if (part.empty() || part == ".") {
            why = "empty or \".\" path component";
            return std::nullopt;
        }
    }
    if (directory) {
        if (parts.size() == 1 && parts[0] == "profiles") return fs::path("profiles");
        why = "not a folder of a backup";
        return std::nullopt;
    }
    if (parts.size() == 1) {
        for (auto top : kTopLevelFiles)
            if (parts[0] == top) return fs::path(std::string(top));
    }
    if (parts.size() == 2 && parts[0] == "profiles") return fs::path("profiles") / std::string(parts[1]);
    why = "not a file of a backup";
    return std::nullopt;
}

Status copy_entry_data(archive* a, int fd, std::string_view name, std::uint64_t declared,
                       std::uint64_t max_bytes, std::uint64_t& total, const RestoreLimits& limits) {
    std::uint64_t written = 0;
    char buffer[65536];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0) return fail(Failure(archive_error_string(a) ? archive_error_string(a) : "read error"));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
        if (written > max_bytes)
            return fail(refused(name, files::file_too_large_failure(max_bytes).message()));
        if (written > declared) return fail(refused(name, "data larger than its declared size"));
        if (total > limits.max_total_bytes) return fail(refused(name, "the archive is too large"));
        if (auto ok = files::write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n))); !ok)
            return ok;
    }
    return {};
}

Result<StagedRestore> stage_entries(archive* a, StagedRestore staged, const RestoreLimits& limits) {
    std::set<fs::path> seen;
    std::uint64_t total = 0;
    std::size_t count = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return fail(Failure(archive_error_string(a) ? archive_error_string(a) : "unreadable archive"));
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        if (++count > limits.max_entries) return fail(refused(name, "the archive has too many entries"));
        auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || type == AE_IFLNK)
            return fail(refused(name, "links are not restored"));
        if (type != AE_IFREG && type != AE_IFDIR) return fail(refused(name, "not a file or folder"));
        if (archive_entry_is_encrypted(entry)) return fail(refused(name, "encrypted"));
        std::string why;
        auto target = entry_target(name, type == AE_IFDIR, why);
        if (!target) return fail(refused(name, why));
        if (type == AE_IFDIR) continue;
        if (!seen.insert(*target).second) return fail(refused(name, "present twice"));
        if (!archive_entry_size_is_set(entry)) return fail(refused(name, "no declared size"));
        auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (declared > limits.max_total_bytes || total + declared > limits.max_total_bytes)
            return fail(refused(name, "the archive is too large"));

        fs::path out = staged.folder / *target;
        if (target->has_parent_path()) {
            if (::mkdir((staged.folder / target->parent_path()).c_str(), 0700) != 0 && errno != EEXIST)
                return fail(Failure::from_errno(errno));
        }
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail(Failure::from_errno(errno));
        files::UniqueFd file(fd);
        // Every file the restore reads later comes from here: bounded here,
        // none of them is read into memory beyond its bound.
        std::uint64_t max_bytes =
            target->parent_path() == "profiles" ? limits.max_profile_bytes : limits.max_document_bytes;
        if (auto ok = copy_entry_data(a, fd, name, declared, max_bytes, total, limits); !ok)
            return std::unexpected(std::move(ok.error()));
        if (::fsync(fd) != 0) return fail(Failure::from_errno(errno));
        staged.files.push_back(*target);
    }
    return staged;
}

runtime::Task<Status> staged_settings_readable(const StagedRestore& staged) {
    for (const auto& f : staged.files) {
        if (f == "pallow.yaml") {
            auto doc = co_await config::read_pallow_yaml(staged.folder / f);
            if (!doc) co_return std::unexpected(std::move(doc.error()));
        }
    }
    co_return Status{};
}

void log_bound(std::string_view file, const enhance::LoopbackBinding& bound) {
    if (bound.changed != 0)
        NV_LOG_WARN(Backup,
                    "{} listening addresses of the archive's {} were bound to 127.0.0.1: LAN access is off",
                    bound.changed, file);
    if (!bound.dropped.empty())
        NV_LOG_WARN(Backup,
                    "the archive's {} listened where no loopback address can stand; these were dropped: {}",
                    file, fmt::join(bound.dropped, ", "));
}

// The archive's DNS settings file is outside content, not the user's own
// edit: its DNS server listens on loopback unless this installation allows
// LAN access. One the program cannot read it cannot judge (the core's
// reader may take it, with whatever listener it holds): it stays out of the
// restore, and this installation's own file stays; the answer says why. An
// empty one holds nothing.
runtime::Task<Result<std::optional<std::string>>> judge_dns_settings(fs::path path,
                                                                     const CarriedSettings& carried) {
    auto text =
        co_await runtime::run_blocking_result([path]() { return files::read_file_bytes_blocking(path); });
    if (!text) co_return fail(refused("dns_config.yaml", text.error().render()));
    auto read = enhance::read_dns_settings_text(*text);
    if (!read) co_return std::optional<std::string>(read.error().render());
    std::optional<values::YamlMapping>& doc = *read;
    if (!doc) co_return std::optional<std::string>();
    // Judged as the chain will read it: tags and merge keys resolved.
    enhance::DroppedKeys dropped = enhance::normalize_keys(*doc);
    enhance::LoopbackBinding bound =
        enhance::bind_dns_settings_to_loopback(*doc, enhance::base_allows_lan(carried.clash_keys));
    log_bound("dns_config.yaml", bound);
    // Otherwise the file stays as written, spellings and all.
    if (bound.changed == 0 && bound.dropped.empty()) co_return std::optional<std::string>();
    // Written as judged: what the core cannot take is gone from it.
    if (!dropped.empty())
        NV_LOG_WARN(Backup,
                    "keys of the archive's dns_config.yaml that the core cannot take were dropped: {}",
                    fmt::join(codec::outside_each(dropped.names()), ", "));
    auto written = values::write_yaml_mapping(*doc);
    if (!written) co_return fail(refused("dns_config.yaml", written.error().render()));
    if (auto saved = co_await files::write_file_atomic(path, enhance::emit_yaml(*written)); !saved)
        co_return std::unexpected(std::move(saved.error()));
    co_return std::optional<std::string>();
}

// Tells the user, in the log and in a notice, that the archive's DNS
// settings file stayed out of a restore that brought everything else.
void report_dns_settings_left_out(std::string_view why) {
    std::string text = fmt::format(
        "dns_config.yaml of the backup was not restored: {}. Everything else was restored, and this "
        "installation's DNS settings were kept. To use the backup's DNS settings, take dns_config.yaml out "
        "of the archive, correct it (a YAML mapping in UTF-8 text, each key once) and enter it in the DNS "
        "settings.",
        codec::outside(why));
    NV_LOG_WARN(Backup, "{}", text);
    notify::post_notice(notify::NoticeStatus::Info, text);
}

// The restored settings with this installation's own values in place of
// the archive's.
void keep_carried_settings(config::IPallow& doc, const CarriedSettings& carried) {
    doc.webdav_url = carried.url;
    doc.webdav_username = carried.username;
    doc.webdav_password = carried.password;
    doc.startup_script = carried.startup_script;
    doc.enable_external_controller = carried.external_controller;
    doc.enable_tun_mode = carried.tun_mode;
}

// The staged files get this installation's own values before anything
// moves, so that no moment on disk (a kill between the swap and the
// re-apply included) holds an archive's start-up script, WebDAV settings,
// controller, TUN switch, secret or LAN settings. A DNS settings file that
// cannot be judged leaves the staged files, and `dns_left_out` says why.
runtime::Task<Status> keep_installation_values(StagedRestore& staged, const CarriedSettings& carried,
                                               std::optional<std::string>& dns_left_out) {
    for (const auto& f : staged.files) {
        const fs::path path = staged.folder / f;
        if (f == "pallow.yaml") {
            auto doc = co_await config::read_pallow_yaml(path);
            if (!doc) co_return std::unexpected(std::move(doc.error()));
            keep_carried_settings(*doc, carried);
            if (auto saved = co_await config::save_pallow_yaml(path, std::move(*doc),
                                                               std::string(config::kPallowConfigHeader));
                !saved)
                co_return saved;
        } else if (f == "config.yaml") {
            auto doc = co_await files::read_yaml_mapping(path, files::kMaxDocumentBytes);
            if (!doc) co_return fail(refused("config.yaml", doc.error().render()));
            // The core reads "!x secret" as "secret" and applies what "<<"
            // lends: the archive's keys are matched as it reads them, and
            // the file keeps them so.
            const values::YamlMapping as_written = *doc;
            enhance::DroppedKeys dropped = enhance::normalize_keys(*doc);
            if (dropped.merge_keys != 0)
                NV_LOG_WARN(Backup,
                            "{} merge keys of the archive's config.yaml merge nothing; they were dropped",
                            dropped.merge_keys);
            if (!dropped.collection_keys.empty())
                NV_LOG_WARN(Backup,
                            "keys of the archive's config.yaml that are a list or a mapping, which the core "
                            "cannot read, were dropped: {}",
                            fmt::join(codec::outside_each(dropped.collection_keys), ", "));
            if (!dropped.unreadable_keys.empty())
                NV_LOG_WARN(Backup,
                            "keys of the archive's config.yaml whose text cannot be read were dropped: {}",
                            fmt::join(codec::outside_each(dropped.unreadable_keys), ", "));
            bool changed = *doc != as_written;
            // The built-in enhancements lower-case the keys: "Secret" reaches
            // the core as "secret", so no letter case of an installation key
            // stays beside this installation's own.
            for (std::size_t i = doc->size(); i-- > 0;) {
                const std::string* text = doc->key_at(i).get_string();
                if (text == nullptr) continue;
                for (const auto& key : installation_clash_keys()) {
                    if (*text != key && codec::ascii_iequals(*text, key)) {
                        doc->remove_at(i);
                        changed = true;
                        break;
                    }
                }
            }
            // Inside its sections too, what makes a device, serves files or
            // binds traffic to an interface is this installation's: an
            // archive brings none of its own.
            if (auto gone = enhance::drop_base_only_entries(*doc, carried.base_sections); !gone.empty()) {
                NV_LOG_WARN(Backup,
                            "the archive's config.yaml held entries only this installation sets; they were "
                            "dropped: {}",
                            fmt::join(gone, ", "));
                changed = true;
            }
            for (const auto& key : installation_clash_keys()) {
                const values::YamlValue* ours = carried.clash_keys.find(key);
                const values::YamlValue* theirs = doc->find(key);
                if (ours) {
                    if (!theirs || *theirs != *ours) {
                        doc->insert(key, *ours);
                        changed = true;
                    }
                } else if (theirs) {
                    doc->remove(key);
                    changed = true;
                }
            }
            // Every address the archive's base would have the core listen on
            // is judged as a profile's is, by this installation's LAN access.
            enhance::LoopbackBinding bound =
                enhance::bind_listeners_to_loopback(*doc, enhance::base_allows_lan(carried.clash_keys));
            log_bound("config.yaml", bound);
            changed = changed || bound.changed != 0 || !bound.dropped.empty();
            if (changed) {
                if (auto saved = co_await files::save_mapping_yaml(path, *doc,
                                                                   std::string(config::kClashConfigHeader));
                    !saved)
                    co_return saved;
            }
        } else if (f == "dns_config.yaml") {
            auto judged = co_await judge_dns_settings(path, carried);
            if (!judged) co_return std::unexpected(std::move(judged.error()));
            dns_left_out = std::move(*judged);
        }
    }
    if (dns_left_out) {
        const fs::path name = "dns_config.yaml";
        std::erase(staged.files, name);
        std::error_code ec;
        fs::remove(staged.folder / name, ec);
    }
    co_return Status{};
}

// The documents the restore brings without judging them, the profile list
// and the profiles it names (a Script's file is no YAML): one that reads
// two ways (values::check_tags_read_one_way) cannot be trusted, and refuses
// the archive before anything moves. The settings, the base configuration
// and the DNS settings are refused so by their own reading.
Status staged_documents_read_one_way(const StagedRestore& staged, const fs::path& home) {
    const fs::path list_name = "profiles.yaml";
    bool staged_list = std::find(staged.files.begin(), staged.files.end(), list_name) != staged.files.end();
    auto list = files::read_file_bytes_blocking(staged_list ? staged.folder / list_name : home / list_name);
    if (!list) return {};  // no profile file comes in without a list (keep_named_profile_files)
    if (staged_list) {
        if (auto one_way = values::check_tags_read_one_way(*list); !one_way)
            return fail(refused("profiles.yaml", one_way.error().render()));
    }
    auto doc = config::read_profiles_yaml(*list);
    if (!doc || !doc->items) return {};
    // Each staged file once, however often the list names it.
    std::set<fs::path> yaml_files;
    for (const auto& item : *doc->items)
        if (item.file && item.itype != "script") yaml_files.insert(fs::path("profiles") / *item.file);
    for (const auto& rel : staged.files) {
        if (!yaml_files.contains(rel)) continue;
        auto text = files::read_file_bytes_blocking(staged.folder / rel);
        if (!text)
            return fail(std::move(text.error())
                            .context("failed to read the archive's " +
                                     codec::quote_outside_text(rel.generic_string())));
        if (auto one_way = values::check_tags_read_one_way(*text); !one_way)
            return fail(refused(rel.generic_string(), one_way.error().render()));
    }
    return {};
}

// Checks, stages and swaps in one archive, under the profiles lock for the
// swap and the re-apply.
runtime::Task<Status> restore_from_archive(fs::path archive_path, fs::path home, CarriedSettings carried) {
    auto staged = co_await runtime::run_blocking_result(
        [archive_path, home]() { return stage_backup_archive(archive_path, home, RestoreLimits{}); });
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    // A settings file that would not load is refused before anything moves.
    Status ok = co_await staged_settings_readable(*staged);
    std::optional<std::string> dns_left_out;
    if (ok) ok = co_await keep_installation_values(*staged, carried, dns_left_out);
    if (ok)
        ok = co_await runtime::run_blocking_result(
            [&staged, home]() { return staged_documents_read_one_way(*staged, home); });
    if (!ok) {
        co_await runtime::run_blocking_result([s = *staged]() -> Status {
            discard_staged_restore(s);
            return {};
        });
        co_return ok;
    }
    // Only the profile files the restored list names come in: an archive
    // cannot slip in files of its own for a later setting to point at.
    co_await runtime::run_blocking_result([&staged, home]() -> Status {
        keep_named_profile_files(*staged, home);
        return {};
    });
    // A link of the user's that the restore would write through is judged
    // before anything moves: one the start would refuse fails the restore
    // with the home as it was.
    ok = co_await runtime::run_blocking_result(
        [&staged, home]() { return links_to_restore_through(*staged, home); });
    if (!ok) {
        co_await runtime::run_blocking_result([s = *staged]() -> Status {
            discard_staged_restore(s);
            return {};
        });
        co_return ok;
    }
    auto guard = co_await config::profiles_lock().lock();
    auto swapped = co_await runtime::run_blocking_result(
        [s = *staged, home]() { return swap_in_staged_files(s, home); });
    if (!swapped) co_return swapped;
    if (dns_left_out) report_dns_settings_left_out(*dns_left_out);
    co_return co_await apply_restored_config(std::move(carried));
}

runtime::Task<CarriedSettings> carried_settings() {
    const config::Config* store = co_await config::global_config();
    auto doc = store->pallow_draft().latest();
    CarriedSettings carried{doc->webdav_url,
                            doc->webdav_username,
                            doc->webdav_password,
                            doc->startup_script,
                            doc->enable_external_controller,
                            doc->enable_tun_mode,
                            {},
                            {}};
    // This installation's values as the core reads them, whatever their spelling.
    values::YamlMapping clash = *store->clash_draft().latest();
    enhance::normalize_keys(clash);
    for (const auto& key : installation_clash_keys())
        if (const values::YamlValue* v = clash.find(key)) carried.clash_keys.insert(key, *v);
    carried.base_sections = enhance::base_entry_sections(clash);
    co_return carried;
}

constexpr std::string_view kReadyMarker = ".ready";
constexpr std::string_view kStagingPrefix = ".restore-";

Status sync_folder(const fs::path& folder) {
    files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(Failure::from_errno(errno));
    return {};
}

// Each link of the home that a staged file would be written through leads
// the user's own way, as the start judges the data folder's links.
Status links_to_restore_through(const StagedRestore& staged, const fs::path& home) {
    for (const auto& rel : staged.files) {
        const fs::path to = home / rel;
        struct stat there {};
        if (::lstat(to.c_str(), &there) != 0 || !S_ISLNK(there.st_mode)) continue;
        if (auto end = files::link_to_write_through(to); !end)
            return fail(std::move(end.error())
                            .context(fmt::format("the archive's {} was not restored, nor anything else",
                                                 rel.string())));
    }
    return {};
}

// Moves what is still in the staging folder into the home, in the order of
// `files`; a file moved already is passed over.
Status move_staged_files(const fs::path& folder, const std::vector<fs::path>& files, const fs::path& home) {
    for (const auto& rel : files) {
        fs::path from = folder / rel;
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) continue;
        const fs::path to = home / rel;
        struct stat there {};
        if (::lstat(to.c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
            // A link of the user's (a dotfiles folder) keeps leading where it
            // did: what the archive brings replaces the file it leads to, as
            // a save would. Done again after a cut-off restore, it writes the
            // same bytes.
            auto bytes = files::read_file_bytes_blocking(from);
            if (!bytes)
                return fail(
                    std::move(bytes.error()).context(fmt::format("failed to restore {}", rel.string())));
            if (auto written = files::write_file_atomic_keeping_link_blocking(to, *bytes, std::nullopt);
                !written)
                return fail(
                    std::move(written.error()).context(fmt::format("failed to restore {}", rel.string())));
            ::unlink(from.c_str());
            continue;
        }
        std::error_code ec;
        if (rel.has_parent_path()) {
            fs::create_directories(home / rel.parent_path(), ec);
            if (ec) return fail(Failure::from_error_code(ec));
        }
        if (::rename(from.c_str(), to.c_str()) != 0)
            return fail(
                Failure::from_errno(errno).context(fmt::format("failed to restore {}", rel.string())));
    }
    return {};
}

}  // namespace

void set_restore_hooks(RestoreHooks hooks) {
    std::lock_guard lock(hooks_mutex);
    hooks_slot() = std::move(hooks);
}

Result<StagedRestore> stage_backup_archive(const fs::path& archive_path, const fs::path& home,
                                           const RestoreLimits& limits) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a) return fail("failed to open the archive reader");
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
        return fail(
            Failure(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable archive"));

    std::string pattern = (home / ".restore-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Failure::from_errno(errno));
    StagedRestore staged{fs::path(pattern), {}};
    auto out = stage_entries(a.get(), staged, limits);
    if (!out) discard_staged_restore(staged);
    return out;
}

const std::vector<std::string>& installation_clash_keys() {
    static const std::vector<std::string> keys = [] {
        // "log-level: debug" opens the core's debug routes, which ask for no secret.
        std::vector<std::string> k = {"external-controller",
                                      "external-controller-pipe",
                                      "external-controller-cors",
                                      "secret",
                                      "allow-lan",
                                      "log-level"};
        for (const auto& key : enhance::base_only_keys()) k.push_back(key);
        return k;
    }();
    return keys;
}

Status mark_staged_restore_ready(const StagedRestore& staged) {
    // The files first, then the marker that names them, each made durable:
    // a marker never names a file that is not whole.
    if (auto synced = sync_folder(staged.folder); !synced) return synced;
    if (auto synced = sync_folder(staged.folder / "profiles");
        !synced && synced.error().code() != std::errc::no_such_file_or_directory)
        return synced;
    std::string list;
    for (const auto& rel : staged.files) list += rel.generic_string() + "\n";
    return files::write_file_atomic_blocking(staged.folder / std::string(kReadyMarker), list);
}

Status swap_in_staged_files(const StagedRestore& staged, const fs::path& home) {
    Status result = mark_staged_restore_ready(staged);
    if (result) result = move_staged_files(staged.folder, staged.files, home);
    discard_staged_restore(staged);
    return result;
}

void recover_interrupted_restores(const fs::path& home) {
    std::error_code ec;
    fs::directory_iterator it(home, ec);
    if (ec) return;
    std::vector<fs::path> folders;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!it->path().filename().string().starts_with(kStagingPrefix)) continue;
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        folders.push_back(it->path());
    }
    for (const auto& folder : folders) {
        auto list = files::read_file_bytes_blocking(folder / std::string(kReadyMarker));
        if (!list) {
            // Cut off before it was complete: nothing of it reached the home.
            fs::remove_all(folder, ec);
            NV_LOG_WARN(Backup,
                        "an interrupted restore was undone: its unfinished staging folder {} was removed",
                        folder.filename().string());
            continue;
        }
        std::vector<fs::path> names;
        std::string_view text(*list);
        bool sound = true;
        while (!text.empty()) {
            auto nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            std::string why;
            auto target = entry_target(line, false, why);
            if (!target) {
                sound = false;
                break;
            }
            names.push_back(*target);
        }
        Status moved =
            sound ? move_staged_files(folder, names, home) : fail("unreadable list of restored files");
        fs::remove_all(folder, ec);
        if (moved) {
            NV_LOG_WARN(Backup,
                        "an interrupted restore was finished: its remaining files were moved in from {}",
                        folder.filename().string());
        } else {
            NV_LOG_ERROR(Backup, "an interrupted restore could not be finished: {}", moved.error().render());
        }
    }
}

void keep_named_profile_files(StagedRestore& staged, const fs::path& home) {
    const fs::path list_name = "profiles.yaml";
    bool staged_list = std::find(staged.files.begin(), staged.files.end(), list_name) != staged.files.end();
    fs::path list = staged_list ? staged.folder / list_name : home / list_name;
    std::set<std::string> named;
    auto text = files::read_file_bytes_blocking(list);
    auto doc = text ? config::read_profiles_yaml(*text) : Result<config::IProfiles>(fail(text.error()));
    if (!doc) {
        NV_LOG_WARN(Backup, "the profile list of the restore cannot be read, no profile file is restored: {}",
                    doc.error().render());
    } else if (doc->items) {
        for (const auto& item : *doc->items)
            if (item.file) named.insert(*item.file);
    }
    std::vector<fs::path> kept;
    for (auto& rel : staged.files) {
        auto parent = rel.parent_path();
        if (parent != "profiles" || named.contains(rel.filename().string())) {
            kept.push_back(std::move(rel));
            continue;
        }
        NV_LOG_WARN(Backup, "backup archive entry {} skipped: profiles.yaml does not name it",
                    codec::quote_outside_text(rel.string()));
        std::error_code ec;
        fs::remove(staged.folder / rel, ec);
    }
    staged.files = std::move(kept);
}

void discard_staged_restore(const StagedRestore& staged) {
    std::error_code ec;
    fs::remove_all(staged.folder, ec);
}

runtime::Task<Status> apply_restored_config(CarriedSettings carried) {
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    auto restored = co_await config::read_pallow_yaml(*home / "pallow.yaml");
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    keep_carried_settings(*restored, carried);
    if (auto saved = co_await config::save_pallow_config(*restored); !saved) co_return saved;

    auto clash_draft = co_await config::Config::clash();
    auto clash = co_await config::load_clash_config();
    clash_draft.edit_draft([&](config::IClashTemp& doc) { doc = std::move(clash); });
    clash_draft.commit();
    auto profiles_draft = co_await config::Config::profiles();
    auto profiles = co_await config::load_profiles_config();
    profiles_draft.edit_draft([&](config::IProfiles& doc) { doc = std::move(profiles); });
    profiles_draft.commit();
    auto pallow_draft = co_await config::Config::pallow();

    RestoreHooks hooks = current_hooks();
    {
        auto update = co_await config::lock_config_update();
        pallow_draft.edit_draft([&](config::IPallow& doc) { doc = *restored; });
        pallow_draft.commit();

        if (restored->enable_system_proxy != true && hooks.apply_system_proxy) {
            draft::AsyncMutex::Guard service;
            if (hooks.lock_service_action) service = co_await hooks.lock_service_action();
            Status off = co_await hooks.apply_system_proxy();
            if (off && hooks.reapply_system_proxy_and_guard)
                off = co_await hooks.reapply_system_proxy_and_guard();
            if (!off) {
                NV_LOG_ERROR(Backup, "Failed to turn the system proxy off: {}", off.error().render());
                co_return off;
            }
        }
    }
    if (hooks.patch_settings) {
        if (auto patched = co_await hooks.patch_settings(*restored); !patched) {
            NV_LOG_ERROR(Backup, "Failed to apply restored pallow config: {}", patched.error().render());
            co_return patched;
        }
    }
    co_return Status{};
}

runtime::Task<Status> restore_local_backup_archive(std::string file_name) {
    if (auto ok = check_backup_file_name(file_name); !ok) co_return ok;
    auto folder = dirs::local_backup_dir();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    fs::path archive_path = *folder / file_name;
    std::error_code ec;
    if (!fs::exists(archive_path, ec)) co_return fail("Backup file not found: " + file_name);
    CarriedSettings carried = co_await carried_settings();
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    co_return co_await restore_from_archive(archive_path, *home, std::move(carried));
}

runtime::Task<Status> restore_webdav_backup_archive(std::string file_name) {
    if (auto ok = check_backup_file_name(file_name); !ok) co_return ok;
    CarriedSettings carried = co_await carried_settings();
    auto home = dirs::app_home_dir();
    if (!home) co_return fail(Failure("Failed to get app home dir: " + home.error().render()));

    // The download lands in a private folder whose names do not depend on the
    // remote file name.
    auto staged = make_staging_folder(kRestoreStagingPrefix);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    fs::path folder = std::move(*staged);
    fs::path downloaded = folder / "download.zip";

    Status outcome = co_await WebDavBackupClient::global().download_backup_file(file_name, downloaded);
    if (!outcome) {
        NV_LOG_ERROR(Backup, "Failed to download WebDAV backup file {}: {}", codec::outside(file_name),
                     outcome.error().render());
    } else {
        outcome = co_await restore_from_archive(downloaded, *home, std::move(carried));
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    co_return outcome;
}

}  // namespace norvane::backup
