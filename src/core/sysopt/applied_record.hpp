#pragma once
// What this program turned on in the desktop's proxy settings, kept in a
// file of the home folder. The desktop keeps a proxy after the process that
// set it is gone, so a run that is killed (or crashes, or loses power)
// before it takes its proxy off leaves the record to the next run, which
// takes the proxy off when the desktop still holds exactly what was
// recorded. A proxy the user or another program set matches no record and
// is left alone.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/sysproxy/settings.hpp"

namespace norvane::sysopt {

// A fixed proxy or a PAC address this program turned on (`enable` true).
using AppliedProxy = std::variant<sysproxy::Sysproxy, sysproxy::Autoproxy>;

// The record's name in the home folder.
inline constexpr std::string_view kAppliedProxyFile = "system-proxy-applied.json";

// {"proxies":[{"kind":"fixed","host":...,"port":...,"bypass":...},{"kind":"pac","url":...}]}
std::string applied_proxies_json(const std::vector<AppliedProxy>& proxies);
Result<std::vector<AppliedProxy>> parse_applied_proxies(std::string_view text);

// Blocking. A missing file is an empty record; a file that is not the
// user's own regular file, closed to others, is refused.
Result<std::vector<AppliedProxy>> read_applied_proxies(const std::filesystem::path& file);
// Blocking. Replaces the file atomically (owner-only, flushed with its
// folder, so the record survives a kill or a power loss right after);
// an empty record removes it.
Status write_applied_proxies(const std::filesystem::path& file, const std::vector<AppliedProxy>& proxies);

}  // namespace norvane::sysopt
