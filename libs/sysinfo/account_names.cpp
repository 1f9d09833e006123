#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "libs/codec/outside_text.hpp"
#include "libs/sysinfo/account_names.hpp"

namespace norvane::sysinfo {

namespace {

std::size_t buffer_size(int name) {
    long size = ::sysconf(name);
    return size > 0 ? static_cast<std::size_t>(size) : 16384;
}

// The name, escaped where it holds what may not be shown raw; the number
// where there is no name, or where the name is all digits and would read as
// another account's number.
std::string shown_name(const char* name, unsigned id) {
    const std::string_view text = name != nullptr ? name : "";
    if (text.find_first_not_of("0123456789") == std::string_view::npos) return std::to_string(id);
    return codec::escape_outside_text(text);
}

}  // namespace

std::string user_name_or_id(uid_t uid) {
    std::vector<char> buf(buffer_size(_SC_GETPW_R_SIZE_MAX));
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (rc != 0 || found == nullptr) return std::to_string(uid);
    return shown_name(entry.pw_name, uid);
}

std::string group_name_or_id(gid_t gid) {
    std::vector<char> buf(buffer_size(_SC_GETGR_R_SIZE_MAX));
    group entry{};
    group* found = nullptr;
    int rc;
    while ((rc = ::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (rc != 0 || found == nullptr) return std::to_string(gid);
    return shown_name(entry.gr_name, gid);
}

}  // namespace norvane::sysinfo
