#pragma once
// Reading a line of /proc/<pid>/stat: its fields after the command name,
// which may itself hold spaces and parentheses.

#include <optional>
#include <string_view>

namespace norvane::platform {

// Field `n` of the line, counted from 1 as proc(5) counts them (n >= 3:
// after the command name's last ")").
inline std::optional<std::string_view> proc_stat_field(std::string_view line, int n) {
    auto close = line.rfind(')');
    if (close == std::string_view::npos || n < 3) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    for (int field = 3;; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::size_t end = rest.find(' ');
        std::string_view value = rest.substr(0, end);
        if (value.empty()) return std::nullopt;
        if (field == n) return value;
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
}

}  // namespace norvane::platform
