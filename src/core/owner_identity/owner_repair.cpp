#include "src/core/owner_identity/owner_repair.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
#include "libs/logging/log.hpp"
#include "src/platform/checked_path.hpp"
#include "src/platform/process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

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

// Opens without following a link and checks the kind of object.
Result<Fd> open_private_file(const fs::path& path, bool folder) {
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_failure(fmt::format("failed to open {}", path.string()), errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(os_failure(fmt::format("failed to inspect {}", path.string()), errno));
    bool right_kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (S_ISLNK(st.st_mode) || !right_kind)
        return std::unexpected(
            Failure(fmt::format("{} is not the kind of object the owner repair expects", path.string())));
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
            return Failure(fmt::format("failed to put {} back", name), std::move(r.error()));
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
            return std::unexpected(Failure(fmt::format("failed to move {} into the recreated root", name),
                                           std::move(r.error())));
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
            return std::unexpected(os_failure(fmt::format("failed to read {}", dir.string()), errno));
        }
        listing.reset(::fdopendir(fd.get()));
        if (!listing)
            return std::unexpected(os_failure(fmt::format("failed to read {}", dir.string()), errno));
        fd.release();
    }
    const int dfd = ::dirfd(listing.get());
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(os_failure(fmt::format("failed to read {}", dir.string()), errno));
            return Step::Descend;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(
                os_failure(fmt::format("failed to inspect {}", (dir / name).string()), errno));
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
        return std::unexpected(os_failure(fmt::format("failed to open {}", path.string()), errno));
    auto open = platform::others_may_write_file(fd.get(), uid);
    if (!open)
        return std::unexpected(
            std::move(open.error()).context(fmt::format("failed to inspect {}", path.string())));
    if (!*open) return std::optional<std::string>{};
    return std::optional<std::string>{std::move((*open)->reason)};
}

// Whether another account may change the folder at `path` now; fails when
// that cannot be told.
Result<bool> others_may_change(const fs::path& path, uid_t uid) {
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_failure(fmt::format("failed to open {}", path.string()), errno));
    auto open = platform::others_may_change_folder(fd.get(), uid);
    if (!open)
        return std::unexpected(
            std::move(open.error()).context(fmt::format("failed to inspect {}", path.string())));
    return open->has_value();
}

// Narrows the user's own folder or file at `path` (with status `st`) to the
// owner when it is open to others, adding "<shown> (<old mode>)" to
// `narrowed`; anything else is left alone. A file another account may write
// is replaced by a private copy instead: a descriptor that account opened
// for writing while it could outlives any change of mode, and would still
// write the file the program reads. `keep_file` is for a file whose identity
// matters more than that (a lock held on it).
Status narrow_entry(const fs::path& path, const struct stat& st, uid_t uid, const std::string& shown,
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
            return std::unexpected(Failure(fmt::format("failed to narrow the access to {}", path.string()),
                                           std::move(copied.error())));
        }
    } else if (::chmod(path.c_str(), st.st_mode & 0700) != 0) {
        if (errno == ENOENT) return {};  // replaced meanwhile by this user's running instance
        return std::unexpected(
            os_failure(fmt::format("failed to narrow the access to {}", path.string()), errno));
    }
    narrowed.push_back(fmt::format("{} ({:04o})", shown, st.st_mode & 07777));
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
};

// A shared folder with the sticky bit keeps others from what is the user's,
// not from making what is not there yet.
bool others_may_add_in(const struct stat& folder) {
    return S_ISDIR(folder.st_mode) && (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & 022) != 0;
}

// Where a link of the user's leads: another account's way (why), or, when
// it leads to what is root's or the user's alone, the folder it leads to if
// it leads to one, whose content is then judged too.
struct LinkEnd {
    std::optional<std::string> refused;
    std::optional<fs::path> folder;  // the real path of the folder it leads to
};

// Where the user's link at `link` leads: to a file or folder another
// account owns or may change, through a folder or link of another
// account's, or, where nothing is there yet, into a folder where another
// account may make it, is another account's way. The readers follow such a
// link, so what it leads to is judged as a file in the data folder is. The
// target is walked as the kernel walks it: ".." after a link steps back
// from where the link leads.
Result<LinkEnd> follow_link(const fs::path& link, uid_t uid) {
    fs::path at = link;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        fs::path to = fs::read_symlink(at, ec);
        if (ec)
            return std::unexpected(os_failure(fmt::format("failed to inspect {}", at.string()), ec.value()));
        if (to.is_relative()) to = at.parent_path() / to;
        std::string last = to.filename().string();
        // A target ending in a folder step ("..", ".", "/") is that folder.
        const bool folder_step = last.empty() || last == "." || last == "..";
        auto walked = platform::walk_path(folder_step ? to : to.parent_path(), uid, "the link's target");
        if (!walked) return LinkEnd{fmt::format("leads to {}: {}", to.string(), walked.error().render()), {}};
        // What a link into /proc leads to is the kernel's to say (another
        // process's root or open files), not its text's: the way there or
        // the target itself, as it really is.
        if (const fs::path real = folder_step ? walked->existing : walked->existing / last;
            walked->through_proc || real == "/proc" || real.string().starts_with("/proc/"))
            return LinkEnd{fmt::format("leads to {}, inside /proc, which is no place of files", to.string()), {}};
        // Whoever may change the folder holding the target may put or swap
        // it; a folder target's own changes are judged the same way.
        auto open = platform::others_may_change_folder(walked->folder.get(), uid);
        if (!open)
            return std::unexpected(std::move(open.error())
                                       .context(fmt::format("failed to inspect {}", walked->existing.string())));
        if (*open)
            return LinkEnd{fmt::format("leads into {}, which {}", walked->existing.string(), (*open)->reason), {}};
        struct stat folder {};
        if (::fstat(walked->folder.get(), &folder) != 0)
            return std::unexpected(
                os_failure(fmt::format("failed to inspect {}", walked->existing.string()), errno));
        const bool others_may_add = others_may_add_in(folder);
        auto not_there = [&](const fs::path& target) -> LinkEnd {
            if (others_may_add)
                return {fmt::format("leads to {}, which is not there and which another account may make in {}",
                                    target.string(), walked->existing.string()),
                        {}};
            return {};
        };
        if (!walked->missing.empty())
            return not_there(walked->existing / walked->missing / (folder_step ? "" : last));
        // A folder target is the folder just judged.
        if (folder_step) {
            if (others_may_add)
                return LinkEnd{fmt::format("leads to {}, where another account may make files",
                                           walked->existing.string()),
                               {}};
            return LinkEnd{{}, walked->existing};
        }
        const fs::path target = walked->existing / last;
        Fd fd(::openat(walked->folder.get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno != ENOENT)
                return std::unexpected(os_failure(fmt::format("failed to inspect {}", target.string()), errno));
            return not_there(target);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return std::unexpected(os_failure(fmt::format("failed to inspect {}", target.string()), errno));
        if (st.st_uid != uid && st.st_uid != 0)
            return LinkEnd{fmt::format("leads to {}, which belongs to user {}", target.string(), st.st_uid), {}};
        if (S_ISLNK(st.st_mode)) {
            at = target;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            auto changes = platform::others_may_change_folder(fd.get(), uid);
            if (!changes)
                return std::unexpected(
                    std::move(changes.error()).context(fmt::format("failed to inspect {}", target.string())));
            if (*changes) return LinkEnd{fmt::format("leads to {}, which {}", target.string(), (*changes)->reason), {}};
            if (others_may_add_in(st))
                return LinkEnd{fmt::format("leads to {}, where another account may make files", target.string()), {}};
            return LinkEnd{{}, target};
        }
        auto writer = platform::others_may_write_file(fd.get(), uid);
        if (!writer)
            return std::unexpected(
                std::move(writer.error()).context(fmt::format("failed to inspect {}", target.string())));
        if (*writer) return LinkEnd{fmt::format("leads to {}, which {}", target.string(), (*writer)->reason), {}};
        return LinkEnd{};
    }
    return std::unexpected(os_failure(fmt::format("failed to resolve {}", link.string()), ELOOP));
}

// Folders already judged, by device and inode, so that links that lead
// round in a circle are followed once.
using JudgedFolders = std::set<std::pair<dev_t, ino_t>>;

// Why what the folder `dir` (the real path a link of the user's leads to)
// holds is another account's way, at any depth and through further links;
// nothing when all of it is root's or the user's alone. It lies outside the
// data folder, so nothing in it is changed.
Result<std::optional<std::string>> judge_linked_folder(const fs::path& dir, uid_t uid, JudgedFolders& judged) {
    struct stat self {};
    if (::stat(dir.c_str(), &self) != 0)
        return std::unexpected(os_failure(fmt::format("failed to inspect {}", dir.string()), errno));
    if (!judged.emplace(self.st_dev, self.st_ino).second) return std::optional<std::string>{};
    std::optional<std::string> found;
    auto walked =
        visit_tree(dir, [&](const fs::path& path, const struct stat& st, int) -> Result<Step> {
            if (st.st_uid != uid && st.st_uid != 0) {
                found = fmt::format("leads to {}, which holds {}, which belongs to user {}", dir.string(),
                                    path.string(), st.st_uid);
                return Step::Stop;
            }
            if (S_ISLNK(st.st_mode)) {
                auto end = follow_link(path, uid);
                if (!end) return std::unexpected(std::move(end.error()));
                if (end->refused) {
                    found = fmt::format("leads to {}, which holds {}, a link that {}", dir.string(), path.string(),
                                        *end->refused);
                    return Step::Stop;
                }
                if (end->folder) {
                    auto inner = judge_linked_folder(*end->folder, uid, judged);
                    if (!inner) return std::unexpected(std::move(inner.error()));
                    if (*inner) {
                        found = fmt::format("leads to {}, which holds {}, a link that {}", dir.string(),
                                            path.string(), **inner);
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
                                        dir.string(), path.string());
                    return Step::Stop;
                }
                return Step::Descend;
            }
            if (S_ISREG(st.st_mode)) {
                auto writer = others_may_write(path, uid);
                if (!writer) return std::unexpected(std::move(writer.error()));
                if (*writer) {
                    found = fmt::format("leads to {}, which holds {}, which {}", dir.string(), path.string(),
                                        **writer);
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
Result<std::optional<std::string>> link_leads_to_others(const fs::path& link, const fs::path& root, uid_t uid) {
    auto end = follow_link(link, uid);
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->refused) return end->refused;
    if (!end->folder) return std::optional<std::string>{};
    const fs::path inside = fs::weakly_canonical(root).lexically_relative(*end->folder);
    if (!inside.empty() && *inside.begin() != "..")
        return fmt::format("leads to {}, which holds the data folder itself", end->folder->string());
    JudgedFolders judged;
    struct stat own {};
    if (::stat(root.c_str(), &own) == 0) judged.emplace(own.st_dev, own.st_ino);
    return judge_linked_folder(*end->folder, uid, judged);
}

// The first entry under `root` (not the root itself) that belongs to another
// account, or the first of the user's files that another account may write,
// or the first of the user's links that leads another account's way. Links
// in `judged_links` were judged by an earlier look and are passed over; each
// link judged is added. With `narrowed`, each of the user's own folders that
// others may change is closed to them before anything in it is listed, so
// nothing another account puts in one after it was looked at gets past the
// check, and what was narrowed is added to it; without, nothing is changed
// and such a folder is passed over.
// Owner-bound files of another account at the top are left to
// check_app_data_root_files, which drops them.
Result<std::optional<RefusedEntry>> find_refused_entry(const fs::path& root, uid_t uid,
                                                       std::vector<std::string>* narrowed,
                                                       std::set<fs::path>& judged_links) {
    std::optional<RefusedEntry> found;
    auto walked =
        visit_tree(root, [&](const fs::path& path, const struct stat& st, int depth) -> Result<Step> {
            if (st.st_uid != uid) {
                if (depth == 0 && is_owner_bound(path.filename().string())) return Step::Skip;
                found.emplace(RefusedEntry{path, st.st_uid, std::nullopt});
                return Step::Stop;
            }
            if (S_ISLNK(st.st_mode)) {
                // Only the user could have changed a link seen before: its
                // folder was closed to others then.
                if (!judged_links.insert(path).second) return Step::Descend;
                auto leads = link_leads_to_others(path, root, uid);
                if (!leads)
                    return std::unexpected(std::move(leads.error())
                                               .context(fmt::format("application data folder {} holds {}, a link "
                                                                    "whose target could not be judged",
                                                                    root.string(), path.string())));
                if (!*leads) return Step::Descend;
                found.emplace(RefusedEntry{path, uid, std::nullopt, std::move(*leads)});
                return Step::Stop;
            }
            // Group or other write bits are also what an access list's mask
            // leaves any other writer.
            if ((st.st_mode & 022) == 0) return Step::Descend;
            if (S_ISDIR(st.st_mode) && narrowed != nullptr) {
                if (auto r = narrow_entry(path, st, uid, path.lexically_relative(root).string(), *narrowed);
                    !r)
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
                return *open ? Step::Skip : Step::Descend;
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
                    found.emplace(RefusedEntry{path, uid, std::move(*writer)});
                    return Step::Stop;
                }
            }
            return Step::Descend;
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return found;
}

Failure foreign_folder(const fs::path& root, uid_t owner, uid_t uid) {
    return Failure(fmt::format(
        "application data folder {} belongs to user {}; a program running as user {} does not use another "
        "account's folder",
        root.string(), owner, uid));
}

Failure refused_entry(const fs::path& root, const RefusedEntry& entry, uid_t uid) {
    if (entry.link)
        return Failure(fmt::format(
            "application data folder {0} holds {1}, a link that {2}; a program running as user {3} does not "
            "use a file another account may have written: remove the link or point it at a file of your own "
            "in a folder only you may change",
            root.string(), entry.path.string(), *entry.link, uid));
    if (entry.writer)
        return Failure(fmt::format(
            "application data folder {0} holds {1}, which {2}; a program running as user {3} does not use a "
            "file another account may have written: take that access away (chmod go-w {1}) or remove the "
            "file",
            root.string(), entry.path.string(), *entry.writer, uid));
    return Failure(fmt::format(
        "application data folder {} holds {}, which belongs to user {}; a program running as user {} "
        "does not use a folder with another account's files in it",
        root.string(), entry.path.string(), entry.owner, uid));
}

}  // namespace

Result<std::vector<std::string>> narrow_owned_modes(const fs::path& root, uid_t uid) {
    std::vector<std::string> narrowed;
    auto narrow = [&](const fs::path& path, const struct stat& st, const std::string& shown) -> Status {
        // A running instance holds its lock on the file it has open.
        return narrow_entry(path, st, uid, shown, narrowed, path == root / "singleton-instance.lock");
    };
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
        return std::unexpected(os_failure(fmt::format("failed to inspect {}", root.string()), errno));
    if (auto r = narrow(root, st, "."); !r) return std::unexpected(std::move(r.error()));
    auto walked = visit_tree(root, [&](const fs::path& path, const struct stat& entry, int) -> Result<Step> {
        if (auto r = narrow(path, entry, path.lexically_relative(root).string()); !r)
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
                root.string(), (*open)->reason, uid));
        }
    }
    // Files of another account, and files of the user's another account may
    // write, hold that account's settings and scripts: a folder holding any is
    // never used, whoever owns the folder itself. A first look changes
    // nothing, so a folder refused for what it shows is left as it was; the
    // second closes each folder others may change before it lists it, so
    // nothing put in one after it was looked at gets past.
    std::set<fs::path> judged_links;
    auto seen = find_refused_entry(root, uid, nullptr, judged_links);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (*seen) return std::unexpected(refused_entry(root, **seen, uid));
    std::vector<std::string> narrowed;
    auto refused = find_refused_entry(root, uid, &narrowed, judged_links);
    if (!narrowed.empty())
        NV_LOG_WARN(Setup, "narrowed to owner-only access in {}: {}", root.string(),
                    fmt::join(narrowed, ", "));
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return std::unexpected(refused_entry(root, **refused, uid));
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
                    Failure(fmt::format("failed to move {} back into {}", entry, root.string()),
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
