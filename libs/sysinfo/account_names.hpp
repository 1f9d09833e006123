#pragma once
// Accounts and groups as a user knows them: by the name the account
// databases give, by number where they give none.

#include <sys/types.h>

#include <string>

namespace norvane::sysinfo {

// "postgres" for uid 101 when the password database names it, else "101".
// A name is shown escaped (it is the administrator's text, not ours).
std::string user_name_or_id(uid_t uid);

// The same for a group, from the group database ("ssl-cert" or "103").
std::string group_name_or_id(gid_t gid);

}  // namespace norvane::sysinfo
