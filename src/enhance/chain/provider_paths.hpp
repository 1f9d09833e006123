#pragma once
// Where the files a runtime configuration names ("path" of proxy and rule
// providers, "private-key" of ssh proxies) go in the runtime folder of the
// privileged service, and the guards that keep every such place inside it.
//
// Paths are read as configurations write them: "/" and "\" both separate,
// runs of separators count as one. On this system an absolute path begins
// with "/"; the forms of the original platform (drives "C:", shares
// "\\server\share", "\\?\" and "\\.\" prefixes, a root "\" without a drive)
// are recognised so that they are refused, never followed. A destination is
// a non-empty relative text of names joined by "/".

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::chain {

enum class PathPartKind {
    DrivePrefix,  // "C:", also "\\?\C:"
    SharePrefix,  // "\\server\share", "\\?\UNC\server\share", "\\?\name", "\\.\name"
    Root,         // "/" (this system's root) or "\" (a root of the original platform)
    CurDir,
    ParentDir,
    Name,
};

struct PathPart {
    PathPartKind kind;
    std::string text;
    friend bool operator==(const PathPart&, const PathPart&) = default;
};

struct ProviderPath {
    std::vector<PathPart> parts;
    // Begins with this system's root "/".
    bool absolute = false;

    bool has_parent_dir() const;
    // A prefix or a root that is not this system's.
    bool has_foreign_form() const;
};

ProviderPath parse_provider_path(std::string_view text);

// The path on this system: its parts joined by "/" ("." and ".." kept),
// from "/" when it is absolute. Meaningless for the foreign forms.
std::filesystem::path system_path(const ProviderPath& path);

// The set of destinations one run has given out; compared byte for byte.
using ClaimedDestinations = std::set<std::string, std::less<>>;

// A relative path as a destination text. Fails with "local runtime provider
// destination traverses outside the runtime" (a prefix, a root or "..") or
// "local runtime provider destination is empty".
Result<std::string> normalize_runtime_destination(std::string_view relative);
Result<std::string> normalize_runtime_destination(const ProviderPath& path);

// The destination of a file that may not exist yet (a provider's download
// cache) below `root` (absolute and canonical). Relative paths are taken as
// they are, without the file system; absolute ones are resolved through
// their nearest existing folder, links included.
Result<std::string> resolve_runtime_provider_path(const std::filesystem::path& root, std::string_view path);

// The canonical path of an existing file below `root`; a relative path is
// read against the root.
Result<std::filesystem::path> resolve_local_runtime_provider(const std::filesystem::path& root,
                                                             std::string_view path);

// A fresh destination beside `base`: its last component becomes "qel-", the
// SHA-256 of base, a zero byte and source (64 hex digits), a counter from
// the second try on ("-1", "-2", ...) and base's extension. The result is
// claimed in `claimed`.
std::string unique_runtime_destination(std::string_view base, std::string_view source,
                                       ClaimedDestinations& claimed);

// `path` lies below `root` (or is the root), compared component by component.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& root);

// A path as messages show it: its bytes as UTF-8 text, bad sequences replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace norvane::chain
