#pragma once
// The two core executables ship beside the program. This is where the
// program finds them: only the two known names are ever accepted, so a
// setting can choose between them but never point at another program.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::validate {

inline constexpr std::string_view kStableCoreName = "pallow-mihomo";
inline constexpr std::string_view kAlphaCoreName = "pallow-mihomo-alpha";

bool is_known_core_name(std::string_view name);

// The folder the executables are looked up in: by default the folder of the
// program's own executable. The program may point the lookup elsewhere (a
// test points it at the folder of the stand-in core).
using CoreDirProvider = std::function<Result<std::filesystem::path>()>;
void set_core_dir_provider(CoreDirProvider provider);
Result<std::filesystem::path> core_executable_dir();

// The path of the named core's executable in that folder. Fails for any name
// other than the two core names ("unknown core \"...\""); the file itself is
// not looked at.
Result<std::filesystem::path> core_executable_path(std::string_view core_name);

// What the log and the tray say when there is no core executable where the
// program looks for it: that exact path, and what belongs there.
std::string missing_core_message(const std::filesystem::path& expected);

// Why the core file at `path` cannot run as a program of this machine, with
// its fix; nothing when it can. Judged as the system will judge it: a
// regular file (through links), a program by its first bytes (an ELF image
// for the machine this program runs on, or a script beginning "#!"), and
// this account's permission to run it. A file that cannot be read is judged
// by its permission alone.
std::optional<std::string> core_file_problem(const std::filesystem::path& path);

}  // namespace norvane::validate
