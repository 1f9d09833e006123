#pragma once
// Accounts and groups by name, as the platform layer's callers ask for them.

#include "libs/sysinfo/account_names.hpp"

namespace norvane::platform {

using sysinfo::group_name_or_id;
using sysinfo::user_name_or_id;

}  // namespace norvane::platform
