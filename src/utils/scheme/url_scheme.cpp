/*
 * Registers the running executable as the current user's handler of "clash" links. The
 * executable's resolved path is worked out first, then goes into the icon and command values in
 * the registry store and finally to the desktop's own handler. Each step runs only if the one
 * before it succeeded, and failures return with context added.
 */
#include "src/utils/scheme/url_scheme.hpp"

#include <fmt/format.h>

#include "src/platform/desktop_entry.hpp"
#include "src/platform/registry.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/scheme/url_text.hpp"

namespace norvane::scheme {

namespace fs = std::filesystem;
namespace registry = platform::registry;

Result<std::string> registered_executable_path() {
    auto exe = platform::current_exe_path();
    if (!exe) return fail(std::move(exe.error()).context("failed to get exe path"));
    // With an error code, canonical reports a failure, such as a path that no longer exists,
    // instead of throwing.
    std::error_code ec;
    fs::path canonical = fs::canonical(*exe, ec);
    if (ec) {
        return fail(Failure::from_error_code(ec).context(
            fmt::format("failed to canonicalize exe path \"{}\"", exe->string())));
    }
    return utf8_lossy(canonical.string());
}

Status register_url_scheme() {
    auto exe = registered_executable_path();
    if (!exe) return fail(exe.error());
    const std::string key(kSchemeKey);
    const std::string icon_key = key + "\\DefaultIcon";
    const std::string command_key = key + "\\Shell\\Open\\Command";
    struct Entry {
        // Refers to the key strings above, which must outlive the table; the data is owned because
        // some of it is formatted in place.
        const std::string& key;
        std::string_view name;
        std::string data;
    };
    // An empty name addresses the key's default value. The quotes in the command keep a path with
    // spaces, and the link put in for %1, as one argument each.
    const Entry entries[] = {
        {key, "", "Norvane"},
        {key, "URL Protocol", "Norvane URL Scheme Protocol"},
        {icon_key, "", *exe},
        {command_key, "", fmt::format("\"{}\" \"%1\"", *exe)},
    };
    for (const auto& e : entries) {
        if (auto s = registry::set_value(registry::Hive::CurrentUser, e.key, e.name, e.data); !s) {
            return fail(std::move(s.error()).context(
                fmt::format("failed to write registry value \"{}\" of \"{}\"", e.name, e.key)));
        }
    }
    if (auto s = platform::install_url_scheme_handler("clash", fs::path(*exe)); !s) {
        return fail(std::move(s.error()).context("failed to install the desktop's handler of clash links"));
    }
    return {};
}

}  // namespace norvane::scheme
