#pragma once
// Document files of the home folder: YAML documents read into ordered
// mappings or records, saved with an optional header line, and every file
// written by an atomic replace so that a crash never leaves a half-written
// document.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/platform/unique_fd.hpp"
#include "src/utils/files/own_link.hpp"

namespace norvane::files {

// A path as failure and log texts show it: in double quotes, escaped.
std::string quote_path(const std::filesystem::path& path);

// Reads a YAML document into an ordered mapping (merge keys resolved). A
// syntax error is logged, announced to the web view (see
// set_yaml_syntax_error_notice) and fails with "YAML syntax error: ...".
// A file larger than `max_bytes` fails without being read whole.
runtime::Task<Result<values::YamlMapping>> read_yaml_mapping(std::filesystem::path path,
                                                             std::optional<std::uint64_t> max_bytes = {});
// The blocking body of read_yaml_mapping, for callers already on the blocking pool.
Result<values::YamlMapping> parse_yaml_mapping(std::string_view text, const std::filesystem::path& path);

// Receives the "config_validate::yaml_syntax_error" notice of read_yaml_mapping
// (status and message); the desktop shell installs it.
using NoticeSender = std::function<void(std::string_view status, std::string_view message)>;
void set_yaml_syntax_error_notice(NoticeSender sender);

// The whole file as UTF-8 text; blocks, so call it on the blocking pool.
// Fails with the system's error or "stream did not contain valid UTF-8",
// to which the caller adds what it was reading.
Result<std::string> read_utf8_file_blocking(const std::filesystem::path& path);
// The same for a file that must be the named file itself: a link is refused.
Result<std::string> read_utf8_file_no_follow_blocking(const std::filesystem::path& path);

// Reads a file as UTF-8 text for a typed YAML reader: "file not found ..." or
// "failed to read YAML file ..." on failure.
// "failed to read YAML file ...: the file is larger than N bytes" above `max_bytes`.
runtime::Task<Result<std::string>> read_yaml_text(std::filesystem::path path,
                                                  std::optional<std::uint64_t> max_bytes = {});

// The largest settings, profiles or base-configuration file that is read; a
// larger one is treated as unreadable rather than loaded into memory.
inline constexpr std::uint64_t kMaxDocumentBytes = 16 * 1024 * 1024;
// The largest profile file: a subscription download is cut at this size.
inline constexpr std::uint64_t kMaxProfileFileBytes = 64ull * 1024 * 1024;
// What a read refused for its size fails with: "the file is larger than N bytes".
Failure file_too_large_failure(std::uint64_t max_bytes);

// A file that could not be read and of which no side copy could be kept: the
// atomic writes below refuse to replace it for the rest of the run, so the
// user's only copy is never lost.
void protect_unreadable_file(const std::filesystem::path& path);

// Reads a document of type T: `parse` gets the file's text and runs on the
// calling task (so a task-local scope of the caller applies to it); its
// failure becomes the cause of "failed to parse YAML file ...".
template <class T, class Parse>
runtime::Task<Result<T>> read_yaml_file(std::filesystem::path path, Parse parse) {
    auto text = co_await read_yaml_text(path);
    if (!text) co_return std::unexpected(std::move(text.error()));
    Result<T> value = parse(std::string_view(*text));
    if (!value) {
        co_return std::unexpected(
            std::move(value.error()).context(fmt::format("failed to parse YAML file {}", path.string())));
    }
    co_return std::move(*value);
}

// Header text, two line feeds, then the YAML text; or the YAML text alone.
std::string with_header(std::string_view yaml, const std::optional<std::string>& header);

// Saves a document: `write_yaml` runs on the calling task and gives the YAML
// text (its failure is returned unchanged); the file is then written atomically.
runtime::Task<Status> save_yaml_file(std::filesystem::path path,
                                     std::function<Result<std::string>()> write_yaml,
                                     std::optional<std::string> header);
// Saves an ordered mapping.
runtime::Task<Status> save_mapping_yaml(std::filesystem::path path, const values::YamlMapping& mapping,
                                        std::optional<std::string> header);

// Replaces `path` with `bytes`: a temporary file beside it is written, synced,
// given the target's permissions and renamed over it; the folder is synced
// after the rename. The target is the old file or the whole new one.
runtime::Task<Status> write_file_atomic(std::filesystem::path path, std::string bytes);
Status write_file_atomic_blocking(const std::filesystem::path& path, std::string_view bytes);
// The same with the file given `mode` instead of the target's permissions.
runtime::Task<Status> write_file_atomic(std::filesystem::path path, std::string bytes,
                                        std::optional<std::filesystem::perms> mode);
Status write_file_atomic_blocking(const std::filesystem::path& path, std::string_view bytes,
                                  std::optional<std::filesystem::perms> mode);

// The same for a document the user may keep elsewhere through a link of
// their own (a dotfiles folder, a synced one): where `path` is a link, the
// file it leads to is replaced in that file's own folder and the link stays.
// The link is judged again as the start judges the data folder's links
// (follow_link); one that leads another account's way, to a folder, or into
// a folder that is not there is neither written through nor replaced: the
// write fails, naming the link and why.
runtime::Task<Status> write_file_atomic_keeping_link(std::filesystem::path path, std::string bytes,
                                                     std::optional<std::filesystem::perms> mode);
Status write_file_atomic_keeping_link_blocking(const std::filesystem::path& path, std::string_view bytes,
                                               std::optional<std::filesystem::perms> mode);
// The judgement of the link at `path` that write_file_atomic_keeping_link
// makes before it writes: where the link leads, or why nothing is written
// through it.
Result<LinkEnd> link_to_write_through(const std::filesystem::path& path);
// Whether write_file_atomic_keeping_link would write `path` now, asked
// before the change that the write is to keep takes effect anywhere (in the
// core, on the desktop, in memory), so that a change no save can keep is
// refused rather than shown as done and gone at the next start. A link is
// judged as that write judges it, and the folder it leads into must be there
// and writable by this user; a file kept from replacement
// (protect_unreadable_file) is refused as the write refuses it. The failure
// is the one line the write would give, naming the link. Anything else
// passes: what a write there meets is that write's to report.
runtime::Task<Status> check_write_keeping_link(std::filesystem::path path);
Status check_write_keeping_link_blocking(const std::filesystem::path& path);

// Writes `path` with `bytes` only where nothing stands at that name (not even
// a link): the whole file appears at once with mode `mode`, or nothing does.
// False when something was there, which is left as it was.
runtime::Task<Result<bool>> write_file_if_absent(std::filesystem::path path, std::string bytes,
                                                 std::filesystem::perms mode);
Result<bool> write_file_if_absent_blocking(const std::filesystem::path& path, std::string_view bytes,
                                           std::filesystem::perms mode);

// Replaces `target` with a copy of `source` the way write_file_atomic writes:
// a temporary file beside the target with mode `mode`, filled in pieces,
// flushed and renamed over it. A failure removes the temporary file and
// leaves the target as it was; its text is the operating system's.
Status copy_file_atomic_blocking(const std::filesystem::path& source, const std::filesystem::path& target,
                                 unsigned mode);

// The temporary name write_file_atomic uses: the target with its extension
// replaced by "tmp-<pid>-<21 random characters>".
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// The process id in the name of one of this program's temporary files
// ("<name>.tmp-<pid>-" then the 21 characters temporary_path_for draws, or
// the 16 hexadecimal digits of the private-file and instance-record writes);
// nothing for any other name.
std::optional<pid_t> temporary_file_writer(std::string_view file_name);

// Narrows a file to read and write for its owner (0600); best effort.
void make_owner_only(const std::filesystem::path& path);

// Removes one file; succeeds without doing anything when it is not there.
runtime::Task<Status> remove_file_if_exists(std::filesystem::path path);
Status remove_file_if_exists_blocking(const std::filesystem::path& path);

// The same for a document the user may keep elsewhere through a link of
// their own: where `path` is such a link, the file it leads to is removed
// and the link stays (a change put back to before the link's file was
// made). A link judged another account's way, or leading to a folder or to
// what is no regular file, removes nothing: it fails, naming the link.
runtime::Task<Status> remove_file_keeping_link(std::filesystem::path path);
Status remove_file_keeping_link_blocking(const std::filesystem::path& path);

// The whole file's bytes; fails with the system's error. Blocking.
Result<std::string> read_file_bytes_blocking(const std::filesystem::path& path);

// The bytes of the regular file open as `fd`, at most `max_bytes`; anything
// but a regular file is refused. Blocking.
Result<std::string> read_open_file_blocking(int fd, std::uint64_t max_bytes);

// Writes every byte to the descriptor, going on after short writes and
// interruptions; fails with the system's error.
Status write_all(int fd, std::string_view bytes);

// An open file descriptor that is closed with its owner.
using UniqueFd = platform::UniqueFd;

struct StagingFile {
    std::filesystem::path path;
    UniqueFd file;
};

struct StagingFailure {
    enum class Kind { Collision, Other };
    Kind kind;
    Failure failure;
};

// Creates ".<name>.<pid>.<counter>.tmp" in `folder` (create-new); a taken name
// fails with the collision kind and the caller may call again.
std::expected<StagingFile, StagingFailure> create_unique_staging_file(const std::filesystem::path& folder,
                                                                      std::string_view name);

}  // namespace norvane::files
