#pragma once
// The core's settings as saved, for the page: its ports, controller address
// and secret, and its outbound mode.

#include <optional>
#include <string>

#include "libs/runtime/runtime.hpp"

namespace norvane::cmd {

// {"mixed_port","socks_port","port","server","secret"}; the secret is null
// when none is set.
runtime::Task<std::string> clash_info_json();

// The saved mode; nothing when it is absent or not a text. Read from the
// saved document, so a core that rejects it does not hide it.
runtime::Task<std::optional<std::string>> saved_clash_mode();

}  // namespace norvane::cmd
