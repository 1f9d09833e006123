#pragma once
// Test aid: sets a folder's or file's access list from its text form
// ("u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"), which replaces the whole list.

#include <sys/acl.h>

#include <filesystem>
#include <string>

namespace norvane::platform::testing {

inline bool set_access_list(const std::filesystem::path& path, const std::string& text) {
    acl_t acl = ::acl_from_text(text.c_str());
    if (acl == nullptr) return false;
    const int rc = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    ::acl_free(acl);
    return rc == 0;
}

}  // namespace norvane::platform::testing
