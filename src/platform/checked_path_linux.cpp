#include "src/platform/checked_path.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/sysinfo/account_names.hpp"

namespace norvane::platform {

namespace fs = std::filesystem;

namespace {

// The names reasons give accounts and groups (below).
std::string user_label(uid_t uid);
std::string group_label(gid_t gid);

Failure os_failure(std::string message, int err) {
    return Failure(std::move(message), Failure::from_errno(err));
}

std::size_t initial_buffer(int name) {
    long size = ::sysconf(name);
    return size > 0 ? static_cast<std::size_t>(size) : 16384;
}

// The user id of an account name; nothing when the password database has
// no such account.
Result<std::optional<uid_t>> uid_of(const char* name) {
    std::vector<char> buf(initial_buffer(_SC_GETPW_R_SIZE_MAX));
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwnam_r(name, &entry, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0)
        return fail(os_failure(fmt::format("failed to read user {} from the password database", name), rc));
    if (found == nullptr) return std::optional<uid_t>{};
    return std::optional<uid_t>{entry.pw_uid};
}

// Reads a database from its cursor with `next` (getpwent_r, getgrent_r)
// until `each` says it is done; the error number, 0 at the end.
template <class Entry, class Each>
int read_entries(int (*next)(Entry*, char*, std::size_t, Entry**), std::vector<char>& buf, Each&& each) {
    while (true) {
        Entry entry{};
        Entry* found = nullptr;
        const int rc = next(&entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return rc == ENOENT ? 0 : rc;
        if (each(entry)) return 0;
    }
}

// An account other than `uid` whose primary group is `gid`. The walk through
// the password database has one cursor for the whole process.
Result<std::optional<uid_t>> other_primary_member(gid_t gid, uid_t uid) {
    static std::mutex cursor;
    std::lock_guard lock(cursor);
    std::vector<char> buf(initial_buffer(_SC_GETPW_R_SIZE_MAX));
    ::setpwent();
    std::optional<uid_t> other;
    const int rc = read_entries(::getpwent_r, buf, [&](const passwd& entry) {
        if (entry.pw_gid == gid && entry.pw_uid != uid && entry.pw_uid != 0) other = entry.pw_uid;
        return other.has_value();
    });
    ::endpwent();
    if (rc != 0) return fail(os_failure("failed to read the password database", rc));
    return other;
}

// The file sg and newgrp read a group's password, administrators and
// members from; a group's entry there takes the place of the group file's
// password.
constexpr const char* kShadowGroupFile = "/etc/gshadow";

// Whether a group password field lets in whoever types the password: an
// empty field admits the members alone, and a field that starts with "!" or
// "*" (locked), or is "x" (the group file's pointer to the shadow file), is
// no crypt(3) result that a typed password could match.
bool password_admits(std::string_view field) {
    return !field.empty() && field != "x" && field.front() != '!' && field.front() != '*';
}

// What the shadow group file says of one group, over every line of its name.
struct ShadowEntry {
    bool password = false;           // a password that admits whoever knows it
    std::vector<std::string> names;  // administrators and members
};

// The shadow group file's lines for the group `name`, read as sg reads them;
// the error number when the file cannot be read (ENOENT: the system keeps
// none, and the group file's password is the one that counts).
std::expected<ShadowEntry, int> shadow_entry(std::string_view name) {
    UniqueFd fd(::open(kShadowGroupFile, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(errno);
    std::string text;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    auto split = [](std::string_view text, char by) {
        std::vector<std::string_view> parts;
        for (std::size_t at = 0;;) {
            const std::size_t end = text.find(by, at);
            parts.push_back(
                text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            if (end == std::string_view::npos) return parts;
            at = end + 1;
        }
    };
    ShadowEntry out;
    for (std::string_view line : split(text, '\n')) {
        const auto fields = split(line, ':');
        if (fields[0] != name) continue;
        if (fields.size() > 1 && password_admits(fields[1])) out.password = true;
        for (std::size_t i = 2; i < fields.size() && i < 4; ++i)
            for (std::string_view who : split(fields[i], ','))
                if (!who.empty()) out.names.emplace_back(who);
    }
    return out;
}

// Whether `gid` is the private group of `uid`: the account's primary group,
// named as the account is.
Result<bool> is_private_group_of(uid_t uid, gid_t gid, std::string_view group_name) {
    std::vector<char> buf(initial_buffer(_SC_GETPW_R_SIZE_MAX));
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0)
        return fail(os_failure(fmt::format("failed to read user {} from the password database", uid), rc));
    return found != nullptr && entry.pw_gid == gid && group_name == entry.pw_name;
}

// The reason an account named `name` counts as another account in group
// `gid`; nothing when it is `uid` or root.
Result<std::optional<std::string>> named_other_account(const char* name, gid_t gid, uid_t uid) {
    auto id = uid_of(name);
    if (!id) return fail(std::move(id.error()));
    // A name without an account gets one the moment it is made.
    if (!*id) return fmt::format("group {} holds user {}", group_label(gid), codec::outside(name));
    if (**id != uid && **id != 0)
        return fmt::format("group {} holds user {}", group_label(gid), user_label(**id));
    return std::optional<std::string>{};
}

}  // namespace

namespace {

// One line of the group database.
struct GroupEntry {
    std::string name;
    std::string password;
    std::vector<std::string> members;
};

GroupEntry group_entry(const group& g) {
    GroupEntry out{g.gr_name != nullptr ? g.gr_name : "", g.gr_passwd != nullptr ? g.gr_passwd : "", {}};
    for (char** member = g.gr_mem; member != nullptr && *member != nullptr; ++member)
        out.members.emplace_back(*member);
    return out;
}

// Every line of the group database for `gid`: the kernel gives the id to
// the members of each of them, and sg or newgrp lets in through each name's
// password, while a lookup by id stops at the first. The walk has one cursor
// for the whole process.
Result<std::vector<GroupEntry>> group_entries(gid_t gid) {
    std::vector<GroupEntry> out;
    std::vector<char> buf(initial_buffer(_SC_GETGR_R_SIZE_MAX));
    {
        group entry{};
        group* found = nullptr;
        int rc;
        while ((rc = ::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found)) == ERANGE)
            buf.resize(buf.size() * 2);
        if (rc != 0)
            return fail(os_failure(fmt::format("failed to read group {} from the group database", gid), rc));
        if (found != nullptr) out.push_back(group_entry(entry));
    }
    static std::mutex cursor;
    std::lock_guard lock(cursor);
    ::setgrent();
    const int rc = read_entries(::getgrent_r, buf, [&](const group& entry) {
        if (entry.gr_gid != gid) return false;
        GroupEntry line = group_entry(entry);
        const bool seen = std::any_of(out.begin(), out.end(), [&](const GroupEntry& e) {
            return e.name == line.name && e.members == line.members && e.password == line.password;
        });
        if (!seen) out.push_back(std::move(line));
        return false;
    });
    ::endgrent();
    if (rc != 0) return fail(os_failure("failed to read the group database", rc));
    return out;
}

}  // namespace

namespace {

thread_local GroupVerdictsOnce* verdicts_once = nullptr;

// An account's or group's name for a reason, from the scope's reading when
// one lives on this thread.
std::string user_label(uid_t uid) {
    if (verdicts_once == nullptr) return sysinfo::user_name_or_id(uid);
    auto [it, added] = verdicts_once->user_names.try_emplace(uid);
    if (added) it->second = sysinfo::user_name_or_id(uid);
    return it->second;
}

std::string group_label(gid_t gid) {
    if (verdicts_once == nullptr) return sysinfo::group_name_or_id(gid);
    auto [it, added] = verdicts_once->group_names.try_emplace(gid);
    if (added) it->second = sysinfo::group_name_or_id(gid);
    return it->second;
}

// The verdict of group_holds_another_account, from the databases as they are now.
Result<std::optional<std::string>> read_group_verdict(gid_t gid, uid_t uid);

}  // namespace

GroupVerdictsOnce::GroupVerdictsOnce() : outer_(verdicts_once) {
    verdicts_once = this;
}

GroupVerdictsOnce::~GroupVerdictsOnce() {
    verdicts_once = outer_;
}

Result<std::optional<std::string>> group_holds_another_account(gid_t gid, uid_t uid) {
    GroupVerdictsOnce* once = verdicts_once;
    if (once != nullptr) {
        if (auto known = once->verdicts.find({gid, uid}); known != once->verdicts.end()) return known->second;
    }
    auto verdict = read_group_verdict(gid, uid);
    if (verdict && once != nullptr) once->verdicts.emplace(std::pair{gid, uid}, *verdict);
    return verdict;
}

namespace {

Result<std::optional<std::string>> read_group_verdict(gid_t gid, uid_t uid) {
    auto entries = group_entries(gid);
    if (!entries) return fail(std::move(entries.error()));
    // Nobody can tell who is in a group the database does not describe.
    if (entries->empty()) return fmt::format("group {} is not in the group database", gid);
    for (const GroupEntry& entry : *entries) {
        for (const std::string& member : entry.members) {
            auto other = named_other_account(member.c_str(), gid, uid);
            if (!other || *other) return other;
        }
    }
    auto primary = other_primary_member(gid, uid);
    if (!primary) return fail(std::move(primary.error()));
    if (*primary) return fmt::format("group {} holds user {}", group_label(gid), user_label(**primary));

    // Whoever knows a password of the group joins it with sg or newgrp, and
    // the shadow group file's administrators and members join it without one.
    const bool group_file_password = std::any_of(
        entries->begin(), entries->end(), [](const GroupEntry& e) { return password_admits(e.password); });
    bool shadow_password = false;
    for (const GroupEntry& entry : *entries) {
        auto shadow = shadow_entry(entry.name);
        if (!shadow && shadow.error() == ENOENT) break;  // the system keeps no shadow group file
        if (!shadow) {
            // An ordinary account may not read the shadow group file, so
            // whether the group has a password cannot be told. What it can
            // know is that its own private group is the group of everything
            // it makes under a group-writable umask: its whole account
            // already relies on nobody else joining that group, which only
            // root (or an administrator root named) could have opened with a
            // password. Any other group counts as open, and so does a
            // private group's id that another name shares.
            if (!group_file_password && entries->size() == 1) {
                auto own = is_private_group_of(uid, gid, entry.name);
                if (!own) return fail(std::move(own.error()));
                if (*own) return std::optional<std::string>{};
            }
            return fmt::format("group {} may be joined with a password that cannot be checked ({}: {})",
                               group_label(gid), kShadowGroupFile,
                               std::error_code(shadow.error(), std::generic_category()).message());
        }
        for (const std::string& who : shadow->names) {
            auto other = named_other_account(who.c_str(), gid, uid);
            if (!other || *other) return other;
        }
        shadow_password = shadow_password || shadow->password;
    }
    if (group_file_password || shadow_password)
        return fmt::format("group {} may be joined with its password", group_label(gid));
    return std::optional<std::string>{};
}

}  // namespace

namespace {

using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, int (*)(void*)>;

// What an access list grants write to (and search, for a folder).
struct AclWriters {
    bool group_class = false;   // the owning group, as limited by the mask
    std::vector<uid_t> users;   // named users, as limited by the mask
    std::vector<gid_t> groups;  // named groups, as limited by the mask
};

// The access list of the open folder or file, read through the descriptor
// so that what is judged is what was opened (an O_PATH descriptor has no
// access list calls of its own). Nothing where the file system keeps none:
// its mode bits are all there is.
Result<std::optional<AclWriters>> acl_writers(int fd, bool folder) {
    const std::string at = fmt::format("/proc/self/fd/{}", fd);
    Acl acl(::acl_get_file(at.c_str(), ACL_TYPE_ACCESS), ::acl_free);
    if (!acl) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP) return std::optional<AclWriters>{};
        return fail(os_failure("failed to read the access list", errno));
    }
    AclWriters out;
    bool group_obj = false;
    bool mask = true;  // a list without a mask has no named entries to limit
    std::vector<std::pair<acl_tag_t, id_t>> named;
    acl_entry_t entry;
    for (int rc = ::acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry); rc == 1;
         rc = ::acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag;
        acl_permset_t perms;
        if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0)
            return fail(os_failure("failed to read the access list", errno));
        // Making, renaming or removing an entry takes searching the folder too.
        const bool writes =
            ::acl_get_perm(perms, ACL_WRITE) == 1 && (!folder || ::acl_get_perm(perms, ACL_EXECUTE) == 1);
        if (tag == ACL_MASK) mask = writes;
        if (tag == ACL_GROUP_OBJ) group_obj = writes;
        if ((tag == ACL_USER || tag == ACL_GROUP) && writes) {
            void* qualifier = ::acl_get_qualifier(entry);
            if (qualifier == nullptr) return fail(os_failure("failed to read the access list", errno));
            named.emplace_back(tag, *static_cast<id_t*>(qualifier));
            ::acl_free(qualifier);
        }
    }
    out.group_class = group_obj && mask;
    if (mask) {
        for (auto [tag, id] : named) {
            if (tag == ACL_USER)
                out.users.push_back(static_cast<uid_t>(id));
            else
                out.groups.push_back(static_cast<gid_t>(id));
        }
    }
    return std::optional<AclWriters>{std::move(out)};
}

// Who but `uid` and root may change the open folder or write the open file.
Result<std::optional<FolderOpening>> others_may_write(int fd, uid_t uid, bool folder) {
    using Opening = std::optional<FolderOpening>;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(
            os_failure(folder ? "failed to inspect the folder" : "failed to inspect the file", errno));
    // Root may change any folder anyway: its folders are no other account's.
    if (st.st_uid != uid && st.st_uid != 0)
        return Opening{FolderOpening{fmt::format("belongs to user {}", user_label(st.st_uid)), true}};
    const mode_t mode = st.st_mode & 07777;
    // The sticky bit keeps others from renaming or removing what is not theirs.
    if (folder && (mode & S_ISVTX)) return Opening{};
    const std::string shown =
        folder ? fmt::format("mode {:04o}, no sticky bit", mode) : fmt::format("mode {:04o}", mode);
    // Making, renaming or removing an entry takes searching the folder too.
    auto class_writes = [&](mode_t write, mode_t search) {
        return (mode & write) && (!folder || (mode & search));
    };
    if (class_writes(S_IWOTH, S_IXOTH))
        return Opening{FolderOpening{fmt::format("every user may change ({})", shown)}};
    auto acl = acl_writers(fd, folder);
    if (!acl) return fail(std::move(acl.error()));
    // With an access list the group bits of the mode are its mask, not what
    // the owning group may do.
    const bool group_writes = *acl ? (*acl)->group_class : class_writes(S_IWGRP, S_IXGRP);
    auto group_opening = [&](gid_t gid, std::string_view how) -> Result<Opening> {
        auto holds = group_holds_another_account(gid, uid);
        if (!holds) return fail(std::move(holds.error()));
        if (!*holds) return Opening{};
        return Opening{FolderOpening{
            fmt::format("group {} may change{} ({}) and {}", group_label(gid), how, shown, **holds)}};
    };
    if (group_writes) {
        auto opening = group_opening(st.st_gid, "");
        if (!opening || *opening) return opening;
    }
    if (!*acl) return Opening{};
    for (uid_t user : (*acl)->users) {
        if (user == uid || user == 0) continue;
        return Opening{FolderOpening{
            fmt::format("user {} may change through its access list ({})", user_label(user), shown)}};
    }
    for (gid_t gid : (*acl)->groups) {
        auto opening = group_opening(gid, " through its access list");
        if (!opening || *opening) return opening;
    }
    return Opening{};
}

}  // namespace

Result<std::optional<FolderOpening>> others_may_change_folder(int folder, uid_t uid) {
    return others_may_write(folder, uid, true);
}

Result<std::optional<FolderOpening>> others_may_write_file(int file, uid_t uid) {
    return others_may_write(file, uid, false);
}

Result<WalkedPath> walk_path(const fs::path& path, uid_t uid, std::string_view what) {
    auto refuse_owner = [&](const fs::path& at, uid_t owner) {
        return Failure(fmt::format(
            "{} {} is inside {}, which belongs to user {}; a program running as user {} does not use another "
            "account's folder",
            what, path.string(), at.string(), user_label(owner), user_label(uid)));
    };
    auto check_folder = [&](const fs::path& at, int fd) -> Status {
        auto open = others_may_change_folder(fd, uid);
        if (!open)
            return fail(std::move(open.error()).context(fmt::format("failed to inspect {}", at.string())));
        if (*open)
            return fail(fmt::format(
                "{} {} is inside {}, which {}; a program running as user {} does not use {}", what,
                path.string(), at.string(), (*open)->reason, user_label(uid),
                (*open)->foreign_owner ? "another account's folder" : "a folder that others can swap"));
        return {};
    };
    if (!path.is_absolute()) return fail(fmt::format("{} {} is not absolute", what, path.string()));

    // The folders reached so far, "/" first: ".." steps back to the one before.
    struct Level {
        fs::path path;
        UniqueFd fd;
    };
    std::vector<Level> levels;
    {
        UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (root.get() < 0 || ::fstat(root.get(), &st) != 0)
            return fail(os_failure("failed to inspect /", errno));
        if (auto r = check_folder("/", root.get()); !r) return fail(std::move(r.error()));
        levels.push_back({"/", std::move(root)});
    }
    std::vector<std::string> pending;  // the components still to walk, the next one last
    auto push = [&pending](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p.relative_path()) parts.push_back(part.string());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    // Whether a folder reached now is passed through on the way to another.
    auto more_to_walk = [&pending] {
        return std::any_of(pending.begin(), pending.end(),
                           [](const std::string& p) { return !p.empty() && p != "."; });
    };
    push(path);
    int links = 0;
    bool through_proc = false;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (levels.size() > 1) levels.pop_back();
            continue;
        }
        const Level& current = levels.back();
        fs::path next = current.path / name;
        UniqueFd fd(::openat(current.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno != ENOENT)
                return fail(os_failure(fmt::format("failed to inspect {}", next.string()), errno));
            fs::path missing = name;
            for (auto it = pending.rbegin(); it != pending.rend(); ++it) missing /= *it;
            return WalkedPath{current.path, missing.lexically_normal(), UniqueFd(::dup(current.fd.get())),
                              through_proc};
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return fail(os_failure(fmt::format("failed to inspect {}", next.string()), errno));
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != uid) return fail(refuse_owner(next, st.st_uid));
            if (++links > 40)
                return fail(os_failure(fmt::format("failed to resolve {}", path.string()), ELOOP));
            std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
            ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
            if (n < 0) return fail(os_failure(fmt::format("failed to inspect {}", next.string()), errno));
            if (static_cast<std::size_t>(n) >= target.size())
                return fail(os_failure(fmt::format("failed to inspect {}", next.string()), ENAMETOOLONG));
            fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
            if (to.is_absolute()) levels.resize(1);
            push(to);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return fail(os_failure(fmt::format("failed to resolve {}", path.string()), ENOTDIR));
        // The last folder is the caller's to judge.
        if (more_to_walk()) {
            if (auto r = check_folder(next, fd.get()); !r) return fail(std::move(r.error()));
        }
        if (next == "/proc" || next.string().starts_with("/proc/")) through_proc = true;
        levels.push_back({std::move(next), std::move(fd)});
    }
    Level& last = levels.back();
    return WalkedPath{std::move(last.path), {}, std::move(last.fd), through_proc};
}

Status create_private_dirs_at(int folder, const fs::path& at, const fs::path& missing) {
    UniqueFd held;
    int dir = folder;
    fs::path shown = at;
    for (const auto& part : missing) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        shown /= part;
        auto refuse = [&](int err) {
            return fail(Failure::from_errno(err).context(
                fmt::format("failed to create folder \"{}\"", shown.string())));
        };
        if (name == ".." || part.is_absolute()) return refuse(EINVAL);
        if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return refuse(errno);
        UniqueFd next(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return refuse(errno);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return refuse(errno);
        if (S_ISLNK(st.st_mode)) return refuse(ELOOP);
        if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR);
        held = std::move(next);
        dir = held.get();
    }
    return {};
}

}  // namespace norvane::platform
