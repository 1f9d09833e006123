/*
 * Turns path texts from configurations into typed parts, and uses those parts to build
 * destinations or find files under a given root. Parsing is purely textual; the resolve functions
 * then canonicalise through the file system before comparing with the root. Relative destinations
 * skip that and are judged by their parts alone. unique_runtime_destination works apart from the
 * parser, on raw text and the caller's set of claimed names.
 */
#include "src/enhance/chain/provider_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "libs/codec/sha256.hpp"
#include "libs/codec/text.hpp"

namespace norvane::chain {

namespace fs = std::filesystem;

namespace {

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Splits at separators, skipping empty pieces.
std::vector<std::string_view> split_names(std::string_view text) {
    std::vector<std::string_view> names;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_sep(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_sep(text[i])) ++i;
        if (i > start) names.push_back(text.substr(start, i - start));
    }
    return names;
}

// Length of the first piece after `from` (up to a separator).
std::size_t piece_end(std::string_view text, std::size_t from) {
    while (from < text.size() && !is_sep(text[from])) ++from;
    return from;
}

// Drops prefixes and roots silently, so callers must check for them or add the leading slash
// themselves. Without keep_dots the dot parts vanish too, which would turn a/../b into a/b; the
// caller that asks for this has refused .. beforehand.
std::string join_names(const ProviderPath& path, bool keep_dots) {
    std::string out;
    for (const auto& part : path.parts) {
        if (part.kind == PathPartKind::Name ||
            (keep_dots && (part.kind == PathPartKind::CurDir || part.kind == PathPartKind::ParentDir))) {
            if (!out.empty()) out += '/';
            out += part.text;
        }
    }
    return out;
}

}  // namespace

bool ProviderPath::has_parent_dir() const {
    return std::any_of(parts.begin(), parts.end(),
                       [](const PathPart& p) { return p.kind == PathPartKind::ParentDir; });
}

bool ProviderPath::has_foreign_form() const {
    return std::any_of(parts.begin(), parts.end(), [](const PathPart& p) {
        return p.kind == PathPartKind::DrivePrefix || p.kind == PathPartKind::SharePrefix ||
               (p.kind == PathPartKind::Root && p.text != "/");
    });
}

// Reads an optional prefix, an optional root, then names. For example C:/x/./y gives a drive
// prefix, a root and the names x and y, with absolute false. Empty text gives no parts.
ProviderPath parse_provider_path(std::string_view text) {
    ProviderPath path;
    std::size_t i = 0;
    bool prefixed = false;
    if (text.starts_with("\\\\")) {
        // "\\?\C:", "\\?\UNC\server\share", "\\?\name", "\\.\name", "\\server\share".
        auto take = [&](int pieces) {
            // The result is the index just after the last piece taken, or the end of the text if
            // there are fewer pieces. In \\server\share\f.yaml two pieces end at 14, so the prefix
            // is \\server\share.
            std::size_t pos = 2;
            for (int k = 0; k < pieces; ++k) {
                if (k > 0) {
                    if (pos >= text.size()) break;
                    ++pos;  // the separator
                }
                pos = piece_end(text, pos);
            }
            return pos;
        };
        std::string_view first = text.substr(2, piece_end(text, 2) - 2);
        PathPartKind kind = PathPartKind::SharePrefix;
        std::size_t end = take(2);
        if (first == "?" || first == ".") {
            // Clamped because a text such as \\? ends with its first piece, and a start beyond the
            // end would make substr throw.
            std::size_t second_start = std::min(piece_end(text, 2) + 1, text.size());
            std::string_view second = text.substr(second_start, end - second_start);
            if (first == "?" && second.size() == 2 && is_ascii_letter(second[0]) && second[1] == ':') {
                kind = PathPartKind::DrivePrefix;
            } else if (first == "?" && second == "UNC") {
                end = take(4);
            }
        }
        path.parts.push_back({kind, std::string(text.substr(0, end))});
        i = end;
        prefixed = true;
    } else if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        path.parts.push_back({PathPartKind::DrivePrefix, std::string(text.substr(0, 2))});
        i = 2;
        prefixed = true;
    }
    if (i < text.size() && is_sep(text[i])) {
        // After a prefix even / is recorded as a backslash root, so C:/x does not count as
        // absolute.
        bool posix_root = !prefixed && text[i] == '/';
        path.parts.push_back({PathPartKind::Root, posix_root ? "/" : "\\"});
        path.absolute = posix_root;
    }
    bool first = true;
    for (std::string_view name : split_names(text.substr(i))) {
        if (name == ".") {
            // A dot survives only at the start of a relative path: ./a keeps it, a/./b and /./a do
            // not.
            if (first && path.parts.empty()) path.parts.push_back({PathPartKind::CurDir, "."});
        } else if (name == "..") {
            // Kept instead of cancelling the name before it, so that has_parent_dir and the
            // destination check can still refuse it.
            path.parts.push_back({PathPartKind::ParentDir, ".."});
        } else {
            path.parts.push_back({PathPartKind::Name, std::string(name)});
        }
        first = false;
    }
    return path;
}

fs::path system_path(const ProviderPath& path) {
    std::string joined = join_names(path, true);
    return path.absolute ? fs::path("/" + joined) : fs::path(joined);
}

// Judges parts without folding them: ./a//b becomes a/b, but a/../b is refused even though it
// would end up inside.
Result<std::string> normalize_runtime_destination(const ProviderPath& path) {
    std::string out;
    for (const auto& part : path.parts) {
        switch (part.kind) {
            case PathPartKind::CurDir:
                break;
            case PathPartKind::Name:
                if (!out.empty()) out += '/';
                out += part.text;
                break;
            default:
                return fail("local runtime provider destination traverses outside the runtime");
        }
    }
    // Reached by an empty text and by a lone dot, since neither contributes a name.
    if (out.empty()) return fail("local runtime provider destination is empty");
    return codec::utf8_lossy(out);
}

Result<std::string> normalize_runtime_destination(std::string_view relative) {
    return normalize_runtime_destination(parse_provider_path(relative));
}

// Whole components are compared, so /cfgx is not below /cfg. Links and .. are not resolved here,
// which is why callers canonicalise first.
bool is_below(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::string path_text(const fs::path& path) {
    return codec::utf8_lossy(path.native());
}

// Foreign forms are never absolute, so they take the relative branch and fail in
// normalize_runtime_destination.
Result<std::string> resolve_runtime_provider_path(const fs::path& root, std::string_view text) {
    ProviderPath parsed = parse_provider_path(text);
    if (parsed.has_parent_dir()) return fail("runtime provider destination traverses outside the runtime");
    if (!parsed.absolute) return normalize_runtime_destination(parsed);

    fs::path current = "/" + join_names(parsed, false);
    std::vector<fs::path> trailing;
    while (true) {
        struct stat st {};
        // Any stat failure, not just a missing entry, moves the search one level up. For
        // /cfg/rules/new/a.yaml with only /cfg/rules present, trailing collects a.yaml and then
        // new.
        if (::stat(current.c_str(), &st) == 0) break;
        // Ends the climb at /, whose parent is / again and would keep the loop running.
        if (!current.has_relative_path()) {
            return fail("runtime provider path has no existing ancestor: " + codec::utf8_lossy(text));
        }
        trailing.push_back(current.filename());
        current = current.parent_path();
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(current, ec);
    if (ec) return fail(Failure::from_error_code(ec));
    // The names were collected deepest first, so they go back on in reverse: /cfg/rules, then new,
    // then a.yaml.
    for (auto it = trailing.rbegin(); it != trailing.rend(); ++it) resolved /= *it;
    if (!is_below(resolved, root))
        return fail("runtime provider path is outside the config root: " + path_text(resolved));
    // If resolved is the root itself, the relative form is a lone dot and the call fails as an
    // empty destination.
    return normalize_runtime_destination(resolved.lexically_relative(root).native());
}

// Parent parts are allowed here because canonical resolves them before the root check:
// rules/../a.yaml passes if that file exists under the root. A missing file fails, since canonical
// needs the whole path to exist.
Result<fs::path> resolve_local_runtime_provider(const fs::path& root, std::string_view text) {
    ProviderPath parsed = parse_provider_path(text);
    bool prefixed = std::any_of(parsed.parts.begin(), parsed.parts.end(), [](const PathPart& p) {
        return p.kind == PathPartKind::DrivePrefix || p.kind == PathPartKind::SharePrefix;
    });
    if (prefixed) {
        return fail(Failure("local runtime provider is unavailable: " + codec::utf8_lossy(text),
                            Failure("no such drive or share on this system")));
    }
    bool rooted = !parsed.parts.empty() && parsed.parts.front().kind == PathPartKind::Root;
    // A root without a drive keeps the root's drive and replaces the rest;
    // this system has no drives, so it starts at "/".
    fs::path candidate = rooted ? fs::path("/" + join_names(parsed, true)) : root / join_names(parsed, true);
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) {
        return fail(Failure("local runtime provider is unavailable: " + path_text(candidate),
                            Failure::from_error_code(ec)));
    }
    if (!is_below(canonical, root))
        return fail("local runtime provider is outside the config root: " + path_text(canonical));
    return canonical;
}

std::string unique_runtime_destination(std::string_view base, std::string_view source,
                                       ClaimedDestinations& claimed) {
    // The NUL keeps ("ab", "c") and ("a", "bc") apart.
    std::string digest = codec::sha256_hex(std::string(base) + '\0' + std::string(source));
    std::size_t cut = base.find_last_of("/\\");
    std::string_view head = cut == std::string_view::npos ? std::string_view() : base.substr(0, cut + 1);
    std::string_view last = cut == std::string_view::npos ? base : base.substr(cut + 1);
    std::string suffix;
    // Without this test the second dot of .. would count as the start of an empty extension.
    if (last != "..") {
        std::size_t dot = last.rfind('.');
        // A leading dot starts no extension: .cache gets no suffix, while a.tar.gz gets .gz.
        if (dot != std::string_view::npos && dot != 0) suffix = "." + std::string(last.substr(dot + 1));
    }
    for (std::uint32_t counter = 0;; ++counter) {
        std::string name = "qel-" + digest;
        if (counter != 0) name += "-" + std::to_string(counter);
        name += suffix;
        std::string text = std::string(head) + name;
        std::replace(text.begin(), text.end(), '\\', '/');
        // insert reports false for a taken name, so repeating the same base and source moves on to
        // the -1 form. Separators are unified beforehand, so the claimed text is exactly the
        // returned one.
        if (claimed.insert(text).second) return text;
    }
}

}  // namespace norvane::chain
