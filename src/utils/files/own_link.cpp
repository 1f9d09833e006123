/*
 * Resolves a link one hop at a time and decides whether another account could control what it
 * leads to. Each hop reads the link's text, walks to the folder holding the target, judges that
 * folder, then opens the target relative to the walked descriptor and judges it too. A target that
 * is itself a link starts the next hop; a folder, a file or a missing entry ends the search. A
 * refusal is an ordinary result with its reason in `refused`, while the error side is kept for
 * checks that could not be carried out.
 */
#include "src/utils/files/own_link.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/sysinfo/account_names.hpp"
#include "src/platform/checked_path.hpp"

namespace norvane::files {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// `err` is passed as a value because formatting the message may itself change errno.
Failure os_failure(std::string message, int err) {
    return Failure(std::move(message), Failure::from_errno(err));
}

}  // namespace

// Mode 01777 gives true and 0755 gives false. 0777 without the sticky bit also gives false, so
// this answers only the sticky case; follow_link asks others_may_change_folder about a folder
// before it relies on this.
bool others_may_add_in(const struct stat& folder) {
    return S_ISDIR(folder.st_mode) && (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & 022) != 0;
}

Result<LinkEnd> follow_link(const fs::path& link, uid_t uid) {
    fs::path at = link;
    // The first link counts as a hop, so a chain of 40 links still resolves and one of 41 ends in
    // ELOOP below.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        fs::path to = fs::read_symlink(at, ec);
        if (ec)
            return std::unexpected(os_failure(fmt::format("failed to inspect {}", at.string()), ec.value()));
        // A relative target counts from the folder holding the link, not from the working
        // directory: `../b` read from `/x/y/a` becomes `/x/y/../b`. The `..` is left for the walk
        // to resolve, since `y` may itself be a link.
        if (to.is_relative()) to = at.parent_path() / to;
        std::string last = to.filename().string();
        // A target ending in a folder step ("..", ".", "/") is that folder.
        const bool folder_step = last.empty() || last == "." || last == "..";
        auto walked = platform::walk_path(folder_step ? to : to.parent_path(), uid, "the link's target");
        // A walk that fails is reported as a refusal with its reason, not as an error.
        if (!walked) return LinkEnd{fmt::format("leads to {}: {}", to.string(), walked.error().render()), {}};
        // What a link into /proc leads to is the kernel's to say (another
        // process's root or open files), not its text's: the way there or
        // the target itself, as it really is.
        if (const fs::path real = folder_step ? walked->existing : walked->existing / last;
            walked->through_proc || real == "/proc" || real.string().starts_with("/proc/"))
            return LinkEnd{fmt::format("leads to {}, inside /proc, which is no place of files", to.string()),
                           {}};
        // Whoever may change the folder holding the target may put or swap
        // it; a folder target's own changes are judged the same way.
        auto open = platform::others_may_change_folder(walked->folder.get(), uid);
        if (!open)
            return std::unexpected(
                std::move(open.error())
                    .context(fmt::format("failed to inspect {}", walked->existing.string())));
        if (*open)
            return LinkEnd{fmt::format("leads into {}, which {}", walked->existing.string(), (*open)->reason),
                           {}};
        struct stat folder {};
        if (::fstat(walked->folder.get(), &folder) != 0)
            return std::unexpected(
                os_failure(fmt::format("failed to inspect {}", walked->existing.string()), errno));
        const bool others_may_add = others_may_add_in(folder);
        // Shared by both ways a target can be missing: part of the path to it is absent, or only
        // its last name is. It reads `others_may_add`, so the folder must have been judged first.
        auto not_there = [&](const fs::path& target) -> LinkEnd {
            if (others_may_add)
                return {
                    fmt::format("leads to {}, which is not there and which another account may make in {}",
                                target.string(), walked->existing.string()),
                    {}};
            LinkEnd end;
            end.file = target;
            return end;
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
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing on it, and needs no read
        // permission on a file, so one descriptor serves the checks of every kind of target.
        UniqueFd fd(::openat(walked->folder.get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno != ENOENT)
                return std::unexpected(
                    os_failure(fmt::format("failed to inspect {}", target.string()), errno));
            LinkEnd end = not_there(target);
            // The folder is handed over only with an accepted target, so a refusal carries no open
            // descriptor to write through.
            if (!end.refused) {
                end.file_folder = std::move(walked->folder);
                end.file_name = last;
            }
            return end;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return std::unexpected(os_failure(fmt::format("failed to inspect {}", target.string()), errno));
        // Checked before the kind of entry is looked at, so another account's link is refused here
        // and its text is never read. Root's entries are accepted beside the user's.
        if (st.st_uid != uid && st.st_uid != 0)
            return LinkEnd{fmt::format("leads to {}, which belongs to user {}", target.string(),
                                       sysinfo::user_name_or_id(st.st_uid)),
                           {}};
        if (S_ISLNK(st.st_mode)) {
            // `target` is built on the walked real folder, so a relative text in the next link
            // counts from where that link really lies.
            at = target;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            auto changes = platform::others_may_change_folder(fd.get(), uid);
            if (!changes)
                return std::unexpected(
                    std::move(changes.error()).context(fmt::format("failed to inspect {}", target.string())));
            if (*changes)
                return LinkEnd{fmt::format("leads to {}, which {}", target.string(), (*changes)->reason), {}};
            if (others_may_add_in(st))
                return LinkEnd{
                    fmt::format("leads to {}, where another account may make files", target.string()), {}};
            return LinkEnd{{}, target};
        }
        auto writer = platform::others_may_write_file(fd.get(), uid);
        if (!writer)
            return std::unexpected(
                std::move(writer.error()).context(fmt::format("failed to inspect {}", target.string())));
        if (*writer)
            return LinkEnd{fmt::format("leads to {}, which {}", target.string(), (*writer)->reason), {}};
        LinkEnd end;
        end.file = target;
        end.file_folder = std::move(walked->folder);
        end.file_name = last;
        return end;
    }
    return std::unexpected(os_failure(fmt::format("failed to resolve {}", link.string()), ELOOP));
}

}  // namespace norvane::files
