#include "src/core/owner_identity/owner_repair.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/codec/ascii.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "libs/sysinfo/account_names.hpp"
#include "src/platform/checked_path.hpp"
#include "src/platform/process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/files/own_link.hpp"

namespace norvane::owner_identity {

namespace fs = std::filesystem;

namespace {

Failure os_failure(std::string message, int err) {
    return Failure(std::move(message), Failure::from_errno(err));
}

Failure io_failure(std::string message, std::error_code ec) {
    return Failure(std::move(message), Failure::from_error_code(ec));
}

using Fd = files::UniqueFd;
using files::follow_link;
using files::LinkEnd;
using files::others_may_add_in;

// Whether a path a refusal names may be shown as it is: its names may be
// another account's choice, and one holding a character that is shown as an
// escape (a line end, a terminal escape, a direction override), a quote or
// the "; " between the refusal's parts would pass for the refusal's own words.
bool shown_plain(std::string_view path) {
    return codec::outside_text_is_plain(path) && path.find_first_of("\";") == std::string_view::npos;
}

// A path as a refusal names it: as it is, or quoted with what may not be
// shown raw escaped.
std::string shown(const fs::path& path) {
    return shown_plain(path.native()) ? path.string() : codec::quote_outside_text(path.native());
}

// Opens without following a link and checks the kind of object.
Result<Fd> open_private_file(const fs::path& path, bool folder) {
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_failure(fmt::format("failed to open {}", shown(path)), errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(os_failure(fmt::format("failed to inspect {}", shown(path)), errno));
    bool right_kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (S_ISLNK(st.st_mode) || !right_kind)
        return std::unexpected(
            Failure(fmt::format("{} is not the kind of object the owner repair expects", shown(path))));
    return fd;
}

Result<uid_t> owner_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(Failure(
            fmt::format("failed to inspect the application data root owner: Windows error {}", errno)));
    return st.st_uid;
}

Status set_app_data_root_owner(const fs::path& root, uid_t uid) {
    auto fd = open_private_file(root, true);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (::fchownat(fd->get(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
        return std::unexpected(os_failure("failed to set the application data root owner", errno));
    return {};
}

bool is_owner_bound(std::string_view name) {
    for (auto n : kOwnerBoundFiles)
        if (n == name) return true;
    return false;
}

// Entry names of a folder, or the error of listing it.
Result<std::vector<std::string>> list_names(const fs::path& dir, std::string_view list_error,
                                            std::string_view entry_error) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(io_failure(std::string(list_error), ec));
    std::vector<std::string> names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(io_failure(std::string(entry_error), ec));
        names.push_back(it->path().filename().string());
    }
    if (ec) return std::unexpected(io_failure(std::string(entry_error), ec));
    return names;
}

Status rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(Failure::from_error_code(ec));
    return {};
}

// Puts everything back as it was before the set-aside; the first failure of
// the roll-back replaces the one that caused it.
Failure roll_back(const fs::path& root, const fs::path& stale, Failure cause) {
    auto names = list_names(root, "failed to read the partially rebuilt root",
                            "failed to read a partially rebuilt root entry");
    if (!names) return std::move(names.error());
    for (const auto& name : *names) {
        if (auto r = rename_path(root / name, stale / name); !r)
            return Failure(fmt::format("failed to put {} back", shown(name)), std::move(r.error()));
    }
    std::error_code ec;
    fs::remove(root, ec);
    if (ec) return io_failure("failed to remove the partially rebuilt root", ec);
    if (auto r = rename_path(stale, root); !r)
        return Failure("failed to restore the application data root", std::move(r.error()));
    return cause;
}

Status fill_new_root(const fs::path& root, const fs::path& stale, uid_t uid) {
    auto fd = open_private_file(root, true);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto owner = owner_of(fd->get());
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (*owner != uid) {
        if (auto r = set_app_data_root_owner(root, uid); !r) return r;
    }
    auto names = list_names(stale, "failed to read the stale application data root",
                            "failed to read a stale application data root entry");
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& name : *names) {
        if (is_owner_bound(name)) continue;
        if (auto r = rename_path(stale / name, root / name); !r)
            return std::unexpected(Failure(
                fmt::format("failed to move {} into the recreated root", shown(name)), std::move(r.error())));
    }
    return {};
}

// What a tree walk does after looking at one entry.
enum class Step { Descend, Skip, Stop };

// Visits every entry under the folder `dir` (not the folder itself), links
// not followed, each with its path and its own status. An entry that
// vanishes between the listing and the look at it, or a folder that vanishes
// before it is read, is passed over: the running instance of this user
// replaces its files through temporary ones all the time, and such an entry
// belongs to nobody.
Result<Step> visit_tree(const fs::path& dir,
                        const std::function<Result<Step>(const fs::path&, const struct stat&, int)>& visit,
                        int depth = 0) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(nullptr, ::closedir);
    {
        Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT && depth > 0) return Step::Skip;
            return std::unexpected(os_failure(fmt::format("failed to read {}", shown(dir)), errno));
        }
        listing.reset(::fdopendir(fd.get()));
        if (!listing) return std::unexpected(os_failure(fmt::format("failed to read {}", shown(dir)), errno));
        fd.release();
    }
    const int dfd = ::dirfd(listing.get());
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(os_failure(fmt::format("failed to read {}", shown(dir)), errno));
            return Step::Descend;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(os_failure(fmt::format("failed to inspect {}", shown(dir / name)), errno));
        }
        auto step = visit(dir / name, st, depth);
        if (!step) return step;
        if (*step == Step::Stop) return Step::Stop;
        if (*step == Step::Descend && S_ISDIR(st.st_mode)) {
            auto inner = visit_tree(dir / name, visit, depth + 1);
            if (!inner || *inner == Step::Stop) return inner;
        }
    }
}

// Why another account may write the file at `path` now; nothing when no
// other account may; fails when that cannot be told.
Result<std::optional<std::string>> others_may_write(const fs::path& path, uid_t uid) {
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_failure(fmt::format("failed to open {}", shown(path)), errno));
    auto open = platform::others_may_write_file(fd.get(), uid);
    if (!open)
        return std::unexpected(
            std::move(open.error()).context(fmt::format("failed to inspect {}", shown(path))));
    if (!*open) return std::optional<std::string>{};
    return std::optional<std::string>{std::move((*open)->reason)};
}

// Whether another account may change the folder at `path` now; fails when
// that cannot be told.
Result<bool> others_may_change(const fs::path& path, uid_t uid) {
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_failure(fmt::format("failed to open {}", shown(path)), errno));
    auto open = platform::others_may_change_folder(fd.get(), uid);
    if (!open)
        return std::unexpected(
            std::move(open.error()).context(fmt::format("failed to inspect {}", shown(path))));
    return open->has_value();
}

// Narrows the user's own folder or file at `path` (with status `st`) to the
// owner when it is open to others, adding "<shown> (<old mode>)" to
// `narrowed`; anything else is left alone. A file another account may write
// is replaced by a private copy instead: a descriptor that account opened
// for writing while it could outlives any change of mode, and would still
// write the file the program reads. `keep_file` is for a file whose identity
// matters more than that (a lock held on it).
Status narrow_entry(const fs::path& path, const struct stat& st, uid_t uid, const std::string& label,
                    std::vector<std::string>& narrowed, bool keep_file = false) {
    if (st.st_uid != uid || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return {};
    if ((st.st_mode & 077) == 0) return {};
    bool copy = false;
    // Group write bits are also what an access list's mask leaves any named entry.
    if (S_ISREG(st.st_mode) && (st.st_mode & 022) != 0 && !keep_file) {
        auto writable = others_may_write(path, uid);
        if (!writable) {
            if (writable.error().code() == std::errc::no_such_file_or_directory) return {};
            return std::unexpected(std::move(writable.error()));
        }
        copy = writable->has_value();
    }
    if (copy) {
        if (auto copied = files::copy_file_atomic_blocking(path, path, st.st_mode & 0700); !copied) {
            if (copied.error().code() == std::errc::no_such_file_or_directory) return {};
            return std::unexpected(Failure(fmt::format("failed to narrow the access to {}", shown(path)),
                                           std::move(copied.error())));
        }
    } else if (::chmod(path.c_str(), st.st_mode & 0700) != 0) {
        if (errno == ENOENT) return {};  // replaced meanwhile by this user's running instance
        return std::unexpected(
            os_failure(fmt::format("failed to narrow the access to {}", shown(path)), errno));
    }
    narrowed.push_back(fmt::format("{} ({:04o})", label, st.st_mode & 07777));
    return {};
}

// An entry under the data folder that makes it refused: one that belongs to
// another account (`owner`), or a file of the user's that another account may
// write (`writer`, why it may).
struct RefusedEntry {
    fs::path path;
    uid_t owner = 0;
    std::optional<std::string> writer;
    std::optional<std::string> link;  // where a link of the user's leads another account's way
    bool access_list = false;         // the file carries an access list beyond its mode bits
};

// Folders already judged, by device and inode, so that links that lead
// round in a circle are followed once.
using JudgedFolders = std::set<std::pair<dev_t, ino_t>>;

// Why what the folder `dir` (the real path a link of the user's leads to)
// holds is another account's way, at any depth and through further links;
// nothing when all of it is root's or the user's alone. It lies outside the
// data folder, so nothing in it is changed.
Result<std::optional<std::string>> judge_linked_folder(const fs::path& dir, uid_t uid,
                                                       JudgedFolders& judged) {
    struct stat self {};
    if (::stat(dir.c_str(), &self) != 0)
        return std::unexpected(os_failure(fmt::format("failed to inspect {}", shown(dir)), errno));
    if (!judged.emplace(self.st_dev, self.st_ino).second) return std::optional<std::string>{};
    std::optional<std::string> found;
    auto walked = visit_tree(dir, [&](const fs::path& path, const struct stat& st, int) -> Result<Step> {
        if (st.st_uid != uid && st.st_uid != 0) {
            found = fmt::format("leads to {}, which holds {}, which belongs to user {}", shown(dir),
                                shown(path), sysinfo::user_name_or_id(st.st_uid));
            return Step::Stop;
        }
        if (S_ISLNK(st.st_mode)) {
            auto end = follow_link(path, uid);
            if (!end) return std::unexpected(std::move(end.error()));
            if (end->refused) {
                found = fmt::format("leads to {}, which holds {}, a link that {}", shown(dir), shown(path),
                                    *end->refused);
                return Step::Stop;
            }
            if (end->folder) {
                auto inner = judge_linked_folder(*end->folder, uid, judged);
                if (!inner) return std::unexpected(std::move(inner.error()));
                if (*inner) {
                    found = fmt::format("leads to {}, which holds {}, a link that {}", shown(dir),
                                        shown(path), **inner);
                    return Step::Stop;
                }
            }
            return Step::Descend;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!judged.emplace(st.st_dev, st.st_ino).second) return Step::Skip;
            auto open = others_may_change(path, uid);
            if (!open) return std::unexpected(std::move(open.error()));
            if (*open || others_may_add_in(st)) {
                found = fmt::format("leads to {}, which holds {}, a folder another account may change",
                                    shown(dir), shown(path));
                return Step::Stop;
            }
            return Step::Descend;
        }
        if (S_ISREG(st.st_mode)) {
            auto writer = others_may_write(path, uid);
            if (!writer) return std::unexpected(std::move(writer.error()));
            if (*writer) {
                found =
                    fmt::format("leads to {}, which holds {}, which {}", shown(dir), shown(path), **writer);
                return Step::Stop;
            }
        }
        return Step::Descend;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return found;
}

// Where the user's link at `link` in the data folder `root` leads another
// account's way, with what it leads to judged whole; a link to a folder that
// holds the data folder itself leads round to it and is refused.
Result<std::optional<std::string>> link_leads_to_others(const fs::path& link, const fs::path& root,
                                                        uid_t uid) {
    auto end = follow_link(link, uid);
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->refused) return end->refused;
    if (!end->folder) return std::optional<std::string>{};
    const fs::path inside = fs::weakly_canonical(root).lexically_relative(*end->folder);
    if (!inside.empty() && *inside.begin() != "..")
        return fmt::format("leads to {}, which holds the data folder itself", shown(*end->folder));
    JudgedFolders judged;
    struct stat own {};
    if (::stat(root.c_str(), &own) == 0) judged.emplace(own.st_dev, own.st_ino);
    return judge_linked_folder(*end->folder, uid, judged);
}

// Whether `path` carries an access list beyond its mode bits.
bool has_access_list(const fs::path& path) {
    return ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// The most entries one refusal names; the rest are counted.
constexpr std::size_t kMostNamed = 20;

// What one look at the data folder refuses: the entries it names, in the
// order met, and how many there are in all with what puts them right, so
// that a folder of a million such entries costs no more to refuse than one
// of twenty.
struct Refusals {
    std::vector<RefusedEntry> entries;  // the first kMostNamed
    std::size_t count = 0;
    // Whether any entry is open to others by its mode bits, by an access
    // list, belongs to another account, or is a link leading its way.
    bool mode_bits = false, access_lists = false, foreign = false, links = false;
    // Why the look stopped before it had seen everything, when it did after
    // it had found entries to refuse: those are refused all the same.
    std::optional<std::string> stopped;
    // The folders others may change that the look did not go into: the
    // first kMostNamed, and how many in all.
    std::vector<fs::path> passed_over;
    std::size_t passed_over_count = 0;

    void add(RefusedEntry entry) {
        ++count;
        if (entry.link) {
            links = true;
        } else if (entry.writer) {
            (entry.access_list ? access_lists : mode_bits) = true;
        } else {
            foreign = true;
        }
        if (entries.size() < kMostNamed) entries.push_back(std::move(entry));
    }
    void pass_over(fs::path folder) {
        if (++passed_over_count <= kMostNamed) passed_over.push_back(std::move(folder));
    }
};

// Every entry under `root` (not the root itself) that belongs to another
// account, every file of the user's that another account may write, and
// every link of the user's that leads another account's way, so that one
// refusal names all of them. Links in `judged_links` were judged by an
// earlier look and are passed over; each link judged is added. With
// `narrowed`, each of the user's own folders that others may change is
// closed to them before anything in it is listed, so nothing another
// account puts in one after it was looked at gets past the check, and what
// was narrowed is added to it; without, nothing is changed and such a folder
// is passed over. A folder of another account is not looked into.
// Owner-bound files of another account at the top are left to
// check_app_data_root_files, which drops them.
Result<Refusals> find_refused_entries(const fs::path& root, uid_t uid, std::vector<std::string>* narrowed,
                                      std::set<fs::path>& judged_links) {
    Refusals found;
    auto walked =
        visit_tree(root, [&](const fs::path& path, const struct stat& st, int depth) -> Result<Step> {
            if (st.st_uid != uid) {
                if (depth == 0 && is_owner_bound(path.filename().string())) return Step::Skip;
                found.add(RefusedEntry{path, st.st_uid, std::nullopt});
                return Step::Skip;
            }
            if (S_ISLNK(st.st_mode)) {
                // Only the user could have changed a link seen before: its
                // folder was closed to others then.
                if (!judged_links.insert(path).second) return Step::Descend;
                auto leads = link_leads_to_others(path, root, uid);
                if (!leads)
                    return std::unexpected(
                        std::move(leads.error())
                            .context(fmt::format("application data folder {} holds {}, a link "
                                                 "whose target could not be judged",
                                                 shown(root), shown(path))));
                if (*leads) found.add(RefusedEntry{path, uid, std::nullopt, std::move(*leads)});
                return Step::Descend;
            }
            // Group or other write bits are also what an access list's mask
            // leaves any other writer.
            if ((st.st_mode & 022) == 0) return Step::Descend;
            if (S_ISDIR(st.st_mode) && narrowed != nullptr) {
                if (auto r = narrow_entry(path, st, uid, shown(path.lexically_relative(root)), *narrowed); !r)
                    return std::unexpected(std::move(r.error()));
            }
            // Without narrowing, a folder another account may change is not
            // looked into: what it holds is judged once it is closed.
            if (S_ISDIR(st.st_mode) && narrowed == nullptr) {
                auto open = others_may_change(path, uid);
                if (!open) {
                    if (open.error().code() == std::errc::no_such_file_or_directory) return Step::Skip;
                    return std::unexpected(std::move(open.error()));
                }
                if (!*open) return Step::Descend;
                found.pass_over(path);
                return Step::Skip;
            }
            // What another account may have written in the user's file is
            // that account's, whatever mode it is narrowed to now.
            if (S_ISREG(st.st_mode)) {
                auto writer = others_may_write(path, uid);
                if (!writer) {
                    if (writer.error().code() == std::errc::no_such_file_or_directory) return Step::Skip;
                    return std::unexpected(std::move(writer.error()));
                }
                if (*writer) {
                    RefusedEntry entry{path, uid, std::move(*writer)};
                    entry.access_list = has_access_list(path);
                    found.add(std::move(entry));
                }
            }
            return Step::Descend;
        });
    if (!walked) {
        if (found.count == 0) return std::unexpected(std::move(walked.error()));
        found.stopped = walked.error().render();
    }
    return found;
}

Failure foreign_folder(const fs::path& root, uid_t owner, uid_t uid) {
    return Failure(fmt::format(
        "application data folder {} belongs to user {}; a program running as user {} does not use another "
        "account's folder",
        shown(root), sysinfo::user_name_or_id(owner), sysinfo::user_name_or_id(uid)));
}

// The account for `find -user`: its name where a shell takes it as one
// word, else its number, which find takes as well.
std::string find_user(uid_t uid) {
    const std::string name = sysinfo::user_name_or_id(uid);
    const bool word = std::ranges::all_of(
        name, [](char c) { return codec::is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; });
    return word ? name : std::to_string(uid);
}

// The command that lists what in the folder is not the user's.
std::string find_foreign_command(const fs::path& root, uid_t uid) {
    return fmt::format("find {} ! -user {}", codec::shell_single_quoted(root.string()), find_user(uid));
}

constexpr std::string_view kForeignAdvice =
    "move the entries of another account out of the folder or remove them, after looking at what they hold "
    "(no change of mode makes them yours)";

std::string entry_way(const RefusedEntry& entry) {
    if (entry.link) return fmt::format("{}, a link that {}", shown(entry.path), *entry.link);
    if (entry.writer) return fmt::format("{}, which {}", shown(entry.path), *entry.writer);
    return fmt::format("{}, which belongs to user {}", shown(entry.path),
                       sysinfo::user_name_or_id(entry.owner));
}

Failure refused_entry(const fs::path& root, const RefusedEntry& entry, uid_t uid) {
    const std::string user = sysinfo::user_name_or_id(uid);
    if (entry.link)
        return Failure(fmt::format(
            "application data folder {0} holds {1}, a link that {2}; a program running as user {3} does not "
            "use a file another account may have written: remove the link or point it at a file of your own "
            "in a folder only you may change",
            shown(root), shown(entry.path), *entry.link, user));
    if (entry.writer) {
        // A name that cannot be shown plain cannot be given plain to a shell
        // either: the command for the whole folder does the same for it.
        const std::string command = shown_plain(entry.path.native())
                                        ? "chmod go-w " + codec::shell_single_quoted(entry.path.string())
                                        : "chmod -R go-w " + codec::shell_single_quoted(root.string());
        return Failure(fmt::format(
            "application data folder {0} holds {1}, which {2}; a program running as user {3} does not use a "
            "file another account may have written: take that access away ({4}) or remove the file",
            shown(root), shown(entry.path), *entry.writer, user, command));
    }
    return Failure(fmt::format(
        "application data folder {} holds {}, which belongs to user {}; a program running as user {} "
        "does not use a folder with another account's files in it: move it out of the folder or remove it, "
        "after looking at what it holds ({} lists every such entry)",
        shown(root), shown(entry.path), sysinfo::user_name_or_id(entry.owner), user,
        find_foreign_command(root, uid)));
}

// One refusal for everything a look found, laid out to be read on a small
// screen: the reason and what puts it right first, each command on a line
// of its own; then, after a blank line, each entry on a line with the way
// another account may have written it (the first kMostNamed, and how many
// more). No line end in it is another party's: every name is escaped.
Failure refused_entries(const fs::path& root, const Refusals& refusals, uid_t uid) {
    const auto& entries = refusals.entries;
    std::string text;
    const std::string folder = codec::shell_single_quoted(root.string());
    if (refusals.count == 1) {
        text = refused_entry(root, entries.front(), uid).message();
    } else {
        text = fmt::format(
            "application data folder {} holds {} entries another account may have written; a program running "
            "as user {} does not use a folder with such entries in it.",
            shown(root), refusals.count, sysinfo::user_name_or_id(uid));
        // The mode change also narrows an access list's mask, which limits
        // every entry of the list; clearing the list takes the entries away.
        if (refusals.access_lists)
            text += fmt::format(
                "\nTake that access away for the whole folder with this command:\nchmod -R go-w {0} && "
                "setfacl -R -b {0}",
                folder);
        else if (refusals.mode_bits)
            text += fmt::format(
                "\nTake that access away for the whole folder with this command:\nchmod -R go-w {}", folder);
        if (refusals.foreign)
            text += fmt::format("\nThis command lists the entries of another account:\n{}\nThen {}.",
                                find_foreign_command(root, uid), kForeignAdvice);
        if (refusals.links)
            text +=
                "\nRemove each link named or point it at a file of your own in a folder only you may change.";
        text += "\n\nThe entries:";
        for (const auto& e : entries) text += "\n" + entry_way(e);
        if (refusals.count > entries.size())
            text += fmt::format("\nand {} more", refusals.count - entries.size());
    }
    if (!refusals.passed_over.empty()) {
        text += fmt::format(
            "\n\nNot looked into, as another account may change them, and judged once closed (chmod -R go-w "
            "{} "
            "closes them):",
            folder);
        for (const auto& f : refusals.passed_over) text += "\n" + shown(f);
        if (refusals.passed_over_count > refusals.passed_over.size())
            text += fmt::format("\nand {} more", refusals.passed_over_count - refusals.passed_over.size());
    }
    if (refusals.stopped) text += fmt::format("\n(the look stopped before the end: {})", *refusals.stopped);
    return Failure(std::move(text));
}

}  // namespace

Result<std::vector<std::string>> narrow_owned_modes(const fs::path& root, uid_t uid) {
    std::vector<std::string> narrowed;
    auto narrow = [&](const fs::path& path, const struct stat& st, const std::string& label) -> Status {
        // A running instance holds its lock on the file it has open.
        return narrow_entry(path, st, uid, label, narrowed, path == root / "singleton-instance.lock");
    };
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
        return std::unexpected(os_failure(fmt::format("failed to inspect {}", root.string()), errno));
    if (auto r = narrow(root, st, "."); !r) return std::unexpected(std::move(r.error()));
    auto walked = visit_tree(root, [&](const fs::path& path, const struct stat& entry, int) -> Result<Step> {
        if (auto r = narrow(path, entry, shown(path.lexically_relative(root))); !r)
            return std::unexpected(std::move(r.error()));
        return Step::Descend;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return narrowed;
}

bool is_access_denied_error(const Failure& failure) {
    auto code = failure.code();
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

Status repair_app_data_root_owner(const fs::path& root, uid_t uid) {
    if (!root.has_parent_path() || root.parent_path() == root)
        return fail("application data root has no parent");
    if (root.filename().empty()) return fail("application data root has no name");
    auto stale = root.parent_path() / fmt::format("{}.stale-{}", root.filename().string(), ::getpid());
    if (auto r = rename_path(root, stale); !r)
        return std::unexpected(
            Failure("failed to set the application data root aside", std::move(r.error())));
    if (::mkdir(root.c_str(), 0700) != 0) {
        int err = errno;
        (void)rename_path(stale, root);
        return std::unexpected(os_failure("failed to recreate the application data root", err));
    }
    if (auto r = fill_new_root(root, stale, uid); !r)
        return std::unexpected(roll_back(root, stale, std::move(r.error())));
    std::error_code ec;
    fs::remove_all(stale, ec);
    if (ec) NV_LOG_WARN(Setup, "旧数据目录 {} 未能清理: {}", stale.string(), ec.message());
    NV_LOG_INFO(Setup, "已重建应用数据目录");
    return {};
}

Status check_app_data_root_files(const fs::path& root, uid_t uid) {
    for (auto name : kOwnerBoundFiles) {
        auto path = root / name;
        auto fd = open_private_file(path, false);
        bool drop = false;
        if (!fd) {
            auto code = fd.error().code();
            if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) continue;
            if (name == "singleton-instance.lock") return std::unexpected(std::move(fd.error()));
            drop = true;
        } else {
            auto owner = owner_of(fd->get());
            if (!owner) return std::unexpected(std::move(owner.error()));
            drop = *owner != uid;
        }
        if (!drop) continue;
        if (::unlink(path.c_str()) != 0)
            return std::unexpected(os_failure(fmt::format("failed to drop the stale {}", name), errno));
        NV_LOG_INFO(Setup, "已丢弃属于其它账户的 {}", name);
    }
    return {};
}

Status ensure_root_owner(const fs::path& root, uid_t uid) {
    uid_t owner = 0;
    {
        auto fd = open_private_file(root, true);
        if (!fd) return std::unexpected(std::move(fd.error()));
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0)
            return std::unexpected(os_failure(fmt::format("failed to inspect {}", root.string()), errno));
        owner = st.st_uid;
        // Root taking a user's folder would lock that user out of it and run
        // the user's start-up script as root.
        if (owner != uid && uid == 0) return std::unexpected(foreign_folder(root, owner, uid));
        // Nothing in the folder is looked at while another account may still
        // put entries in it: the user's own folder is closed to everyone else
        // first (its access list's mask with it), and any folder is then judged
        // as the folders above it are.
        if (owner == uid && (st.st_mode & 077) != 0) {
            const std::string pinned = fmt::format("/proc/self/fd/{}", fd->get());
            if (::chmod(pinned.c_str(), st.st_mode & 0700) != 0)
                return std::unexpected(
                    os_failure(fmt::format("failed to narrow the access to {}", root.string()), errno));
            NV_LOG_WARN(Setup, "narrowed to owner-only access in {}: . ({:04o})", root.string(),
                        st.st_mode & 07777);
        }
        auto open = platform::others_may_change_folder(fd->get(), uid);
        if (!open)
            return std::unexpected(
                std::move(open.error()).context(fmt::format("failed to inspect {}", root.string())));
        if (*open) {
            if ((*open)->foreign_owner) return std::unexpected(foreign_folder(root, owner, uid));
            return fail(fmt::format(
                "application data folder {}: {}; a program running as user {} does not use a folder that "
                "others can swap",
                shown(root), (*open)->reason, sysinfo::user_name_or_id(uid)));
        }
    }
    // Files of another account, and files of the user's another account may
    // write, hold that account's settings and scripts: a folder holding any is
    // never used, whoever owns the folder itself. A first look changes
    // nothing, so a folder refused for what it shows is left as it was; the
    // second closes each folder others may change before it lists it, so
    // nothing put in one after it was looked at gets past.
    std::set<fs::path> judged_links;
    auto seen = find_refused_entries(root, uid, nullptr, judged_links);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (seen->count != 0) return std::unexpected(refused_entries(root, *seen, uid));
    std::vector<std::string> narrowed;
    auto refused = find_refused_entries(root, uid, &narrowed, judged_links);
    if (!narrowed.empty())
        NV_LOG_WARN(Setup, "narrowed to owner-only access in {}: {}", root.string(),
                    fmt::join(narrowed, ", "));
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (refused->count != 0) return std::unexpected(refused_entries(root, *refused, uid));
    if (owner != uid) {
        NV_LOG_WARN(Setup, "应用数据目录 {} 的所有者不是当前用户，尝试接管", root.string());
        auto taken = set_app_data_root_owner(root, uid);
        if (taken) {
            NV_LOG_INFO(Setup, "已接管应用数据目录所有权");
        } else if (is_access_denied_error(taken.error())) {
            NV_LOG_WARN(Setup, "接管所有权被拒绝，改为重建目录: {}", taken.error().render());
            if (auto r = repair_app_data_root_owner(root, uid); !r) return r;
        } else {
            return taken;
        }
    }
    return check_app_data_root_files(root, uid);
}

Result<fs::path> resolve_app_data_root(const fs::path& home, uid_t uid) {
    // Creating or keeping the folder inside another account's folder would
    // let that account swap it or read what is written; root-owned system
    // folders (/home, /tmp) are where user folders normally live. Checked
    // before anything is created, and again once the folder exists.
    constexpr std::string_view kWhat = "application data folder";
    auto walked = platform::walk_path(home, uid, kWhat);
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (!walked->missing.empty()) {
        if (auto created =
                platform::create_private_dirs_at(walked->folder.get(), walked->existing, walked->missing);
            !created)
            return std::unexpected(Failure("failed to create the application data root before owner repair",
                                           std::move(created.error())));
        walked = platform::walk_path(home, uid, kWhat);
        if (!walked) return std::unexpected(std::move(walked.error()));
        if (!walked->missing.empty())
            return fail(fmt::format("failed to canonicalize the application data root: {} vanished",
                                    (walked->existing / walked->missing).string()));
    }
    return std::move(walked->existing);
}

Status finish_cut_off_rebuild(const fs::path& root, uid_t uid) {
    const fs::path parent = root.parent_path();
    const std::string prefix = root.filename().string() + ".stale-";
    auto siblings = list_names(parent, "failed to read the application data folder's parent",
                               "failed to read an entry of the application data folder's parent");
    if (!siblings) {
        // A folder the user may search but not read holds nothing the user can look for.
        if (is_access_denied_error(siblings.error())) return {};
        return std::unexpected(std::move(siblings.error()));
    }
    for (const auto& name : *siblings) {
        if (!name.starts_with(prefix)) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), codec::is_ascii_digit))
            continue;
        const pid_t setter = static_cast<pid_t>(std::stol(digits));
        // A rebuild still running, or a process that cannot be told apart from one, keeps its folder.
        if (setter <= 0 || setter == ::getpid() || platform::process_exists(setter)) continue;
        const fs::path stale = parent / name;
        {
            auto fd = open_private_file(stale, true);
            if (!fd) continue;  // not a folder: not one a rebuild set aside
            // Only a folder no other account could have changed since is moved back in.
            auto open = platform::others_may_change_folder(fd->get(), uid);
            if (!open)
                return std::unexpected(
                    std::move(open.error()).context(fmt::format("failed to inspect {}", stale.string())));
            if (*open) {
                NV_LOG_WARN(Setup, "set-aside application data folder {} left as it is: {}", stale.string(),
                            (*open)->reason);
                continue;
            }
        }
        auto names = list_names(stale, "failed to read the set-aside application data folder",
                                "failed to read a set-aside application data folder entry");
        if (!names) return std::unexpected(std::move(names.error()));
        bool left = false;
        for (const auto& entry : *names) {
            if (is_owner_bound(entry)) continue;
            std::error_code ec;
            if (fs::exists(fs::symlink_status(root / entry, ec))) {
                left = true;
                continue;
            }
            if (auto r = rename_path(stale / entry, root / entry); !r)
                return std::unexpected(
                    Failure(fmt::format("failed to move {} back into {}", shown(entry), root.string()),
                            std::move(r.error())));
        }
        if (left) {
            NV_LOG_WARN(Setup,
                        "set-aside application data folder {} kept: entries of the same name are in {}",
                        stale.string(), root.string());
            continue;
        }
        std::error_code ec;
        fs::remove_all(stale, ec);
        if (ec)
            NV_LOG_WARN(Setup, "set-aside application data folder {} not removed: {}", stale.string(),
                        ec.message());
        NV_LOG_INFO(Setup, "finished the cut-off rebuild of {}", root.string());
    }
    return {};
}

Status ensure_app_data_root_owner() {
    // The environment is read here once; what it names is resolved, checked
    // and pinned, and nothing reads it again.
    auto home = dirs::app_home_dir_from_environment();
    if (!home) return std::unexpected(std::move(home.error()));
    const uid_t uid = ::geteuid();
    // Every entry of the folder is judged: each group once, however many
    // entries it has.
    platform::GroupVerdictsOnce groups_once;
    auto root = resolve_app_data_root(*home, uid);
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto finished = finish_cut_off_rebuild(*root, uid); !finished) return finished;
    if (auto owned = ensure_root_owner(*root, uid); !owned) return owned;
    // An older run, a restore or a chmod may have opened the program's own
    // files (proxy passwords, the controller secret) to other users.
    auto narrowed = narrow_owned_modes(*root, uid);
    if (!narrowed) return std::unexpected(std::move(narrowed.error()));
    if (!narrowed->empty())
        NV_LOG_WARN(Setup, "narrowed to owner-only access in {}: {}", root->string(),
                    fmt::join(*narrowed, ", "));
    dirs::pin_app_home_dir(*root);
    return {};
}

}  // namespace norvane::owner_identity
