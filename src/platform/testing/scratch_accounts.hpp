#pragma once
// Test aids for a test running as root: groups and accounts of the test's
// own in the machine's account databases, removed at the end of the scope.

#include <grp.h>
#include <pwd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace norvane::platform::testing {

// Runs one of the account tools, which lock the account files: another run
// on the machine may hold them a moment.
inline bool account_tool(const std::string& command) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A group with `members` (comma-separated, may be empty) as its members.
class ScratchGroup {
public:
    // With `same_id`, a second name for that group's id.
    ScratchGroup(std::string name, const std::string& members, std::optional<int> same_id = std::nullopt)
        : name_(std::move(name)) {
        std::string users = members.empty() ? "" : " -U " + members;
        std::string id = same_id ? " -o -g " + std::to_string(*same_id) : "";
        if ((!same_id || *same_id >= 0) && account_tool("groupadd" + id + users + " " + name_))
            if (const group* g = ::getgrnam(name_.c_str())) gid_ = static_cast<int>(g->gr_gid);
    }
    ~ScratchGroup() {
        // userdel takes an account's group of its own name with it.
        if (gid_ >= 0 && ::getgrnam(name_.c_str()) != nullptr) account_tool("groupdel " + name_);
    }
    ScratchGroup(const ScratchGroup&) = delete;
    ScratchGroup& operator=(const ScratchGroup&) = delete;
    // Negative when the group could not be made.
    int gid() const { return gid_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int gid_ = -1;
};

// An account whose primary group is `gid`, with `home` as its home folder
// in the password database (nothing is made there).
class ScratchAccount {
public:
    ScratchAccount(std::string name, int gid, const std::optional<std::string>& home = std::nullopt)
        : name_(std::move(name)) {
        std::string home_option = home ? " --home-dir '" + *home + "'" : "";
        if (gid >= 0 && account_tool("useradd --system --no-create-home" + home_option + " --gid " +
                                     std::to_string(gid) + " --shell /usr/sbin/nologin " + name_))
            if (const passwd* p = ::getpwnam(name_.c_str())) uid_ = static_cast<long>(p->pw_uid);
    }
    ~ScratchAccount() {
        if (uid_ >= 0) account_tool("userdel " + name_);
    }
    ScratchAccount(const ScratchAccount&) = delete;
    ScratchAccount& operator=(const ScratchAccount&) = delete;
    // Negative when the account could not be made.
    long uid() const { return uid_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    long uid_ = -1;
};

}  // namespace norvane::platform::testing
