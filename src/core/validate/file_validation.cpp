/*
 * Chooses how a file on disk is checked and runs that check. Merge files are only parsed as YAML,
 * scripts get a syntax check and must mention a main function, and the rest goes to the core
 * through a CoreChecker. The extension is asked first and the content only when it gives no
 * answer; an undecided or unreadable file ends up with the core. Read, YAML and script failures
 * become invalid outcomes, so a Result error can come only from the checker.
 */
#include "src/core/validate/file_validation.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "libs/values/yaml.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/validate/script_syntax.hpp"
#include "src/enhance/text.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::validate {

namespace fs = std::filesystem;
using enhance::ValidationSkipReason;

namespace {

constexpr std::array<std::string_view, 3> kYamlMarkers = {": ", "#", "---"};
constexpr std::array<std::string_view, 9> kScriptMarkers = {"function ", "const ", "let ",    "var ",   "//",
                                                            "/*",        "*/",     "export ", "import "};
// Settle the mixed case in favour of a script before key-value lines are counted.
constexpr std::array<std::string_view, 3> kStrongScriptMarkers = {"function main", "module.exports",
                                                                  "export default"};
// Plain substrings with exactly one space, searched in the raw text without parsing it.
constexpr std::array<std::string_view, 3> kMainMarkers = {"function main", "const main", "let main"};
constexpr std::size_t kKeyValueThreshold = 3;
// An interrupted evaluation comes back soon after its deadline; this is only
// how long the waiting task allows for that before it gives up on it.
constexpr auto kSyntaxStopGrace = std::chrono::seconds(1);

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
    for (auto m : markers) {
        if (text.find(m) != std::string_view::npos) return true;
    }
    return false;
}

// Calls f once per line without its LF or CRLF. Empty text yields one empty line, and "a\n" yields
// "a" and then an empty line, which is why start may equal the text size.
template <class F>
void for_each_line(std::string_view text, F f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

bool has_list_line(std::string_view text) {
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        // for_each_line cannot be stopped early, so the lines after a hit are passed over here.
        if (found) return;
        if (enhance::trim_unicode_space(line).starts_with("- ")) found = true;
    });
    return found;
}

// A whole file as UTF-8 text, read on the blocking pool.
runtime::Task<Result<std::string>> read_utf8_file(std::string path) {
    co_return co_await runtime::run_blocking(
        [path = std::move(path)] { return files::read_utf8_file_blocking(path); });
}

// Takes the path by reference, so the caller's string must live until the task ends;
// validate_config_file awaits it while holding the path in its own frame.
runtime::Task<ValidationOutcome> check_merge_yaml(const std::string& path) {
    NV_LOG_INFO(Validate, "开始检查文件: {}", path);
    auto text = co_await read_utf8_file(path);
    if (!text) {
        std::string error = text.error().render();
        NV_LOG_ERROR(Validate, "Failed to read file {}: {}", path, error);
        co_return enhance::invalid_outcome_from_text(fmt::format("Failed to read file: {}", error));
    }
    NV_LOG_INFO(Validate, "进行YAML语法检查");
    // The parsed value is dropped; only whether parsing succeeded matters. The text is moved into
    // the lambda and is not available afterwards.
    auto parsed =
        co_await runtime::run_blocking([t = std::move(*text)] { return values::parse_yaml_value(t); });
    if (!parsed) {
        std::string error = parsed.error().render();
        NV_LOG_ERROR(Validate, "YAML syntax error in {}: {}", path, error);
        co_return enhance::invalid_outcome_from_text(fmt::format("YAML syntax error: {}", error));
    }
    NV_LOG_INFO(Validate, "YAML语法检查通过");
    co_return ValidationOutcome::valid();
}

runtime::Task<ValidationOutcome> check_script_file(const std::string& path,
                                                   std::chrono::steady_clock::duration limit) {
    auto text = co_await read_utf8_file(path);
    if (!text) {
        std::string error = text.error().render();
        NV_LOG_WARN(Validate, "Failed to read script file {}: {}", path, error);
        co_return enhance::invalid_outcome_from_text(fmt::format("Failed to read script file: {}", error));
    }
    NV_LOG_DEBUG(Validate, "验证脚本文件: {}", path);
    // Has to be searched before the text is moved into the lambda below. The result is reported
    // only after the syntax check, so a broken script without main gets the syntax error.
    bool has_main = contains_any(*text, kMainMarkers);

    // Two limits work together: the check stops itself at the deadline, and the waiting task gives
    // up one second later. With a limit of 5 s that is 5 s and 6 s. The lambda owns the script
    // because an abandoned run can outlast this coroutine. Time spent queued for a blocking thread
    // counts against the deadline.
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto checked = co_await runtime::with_timeout(
        runtime::run_blocking_abandonable(
            [script = std::move(*text), deadline] { return check_script_syntax(script, deadline); }),
        limit + kSyntaxStopGrace);
    std::optional<std::string> inner;
    // An empty checked means the wait was given up; timed_out means the check stopped itself. Both
    // get the same message.
    if (!checked || checked->timed_out) {
        inner = "syntax check timed out";
    } else {
        inner = std::move(checked->error);
    }
    if (inner) {
        NV_LOG_WARN(Validate, "Script syntax error in {}: {}", path, *inner);
        co_return enhance::invalid_outcome_from_text(fmt::format("Script syntax error: {}", *inner));
    }
    NV_LOG_DEBUG(Validate, "脚本语法验证通过: {}", path);
    if (!has_main) {
        NV_LOG_WARN(Validate, "脚本缺少main函数: {}", path);
        co_return enhance::invalid_outcome_from_text("Script must contain a main function");
    }
    co_return ValidationOutcome::valid();
}

}  // namespace

std::size_t count_key_value_lines(std::string_view text) {
    std::size_t count = 0;
    for_each_line(text, [&](std::string_view line) {
        if (line.find(": ") != std::string_view::npos) ++count;
    });
    return count;
}

// Expects a bare file name. "a.YML" has its dot at 1 and gives "yml"; "a." gives an empty
// extension and so no kind.
std::optional<FileKind> kind_from_extension(std::string_view file_name) {
    std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext = enhance::ascii_lower(file_name.substr(dot + 1));
    if (ext == "yaml" || ext == "yml") return FileKind::Yaml;
    if (ext == "js") return FileKind::Script;
    return std::nullopt;
}

// The flag is written on every path, and it is true only when YAML is a default and not a finding:
// no markers at all, or mixed markers with fewer than three key-value lines.
FileKind kind_from_content(std::string_view text, bool& undecided) {
    undecided = false;
    bool yaml_like = contains_any(text, kYamlMarkers) || has_list_line(text);
    bool script_like = contains_any(text, kScriptMarkers);
    if (yaml_like && !script_like) return FileKind::Yaml;
    if (script_like && !yaml_like) return FileKind::Script;
    if (!yaml_like && !script_like) {
        undecided = true;
        return FileKind::Yaml;
    }
    // Comes before the count so that a script with three or more "key: value" lines in its object
    // literals stays a script.
    if (contains_any(text, kStrongScriptMarkers)) return FileKind::Script;
    if (count_key_value_lines(text) >= kKeyValueThreshold) return FileKind::Yaml;
    undecided = true;
    return FileKind::Yaml;
}

runtime::Task<Result<ValidationOutcome>> validate_config_file(std::string path, bool merge,
                                                              FileValidationOptions options) {
    CoreChecker& checker = options.checker != nullptr ? *options.checker : core_checker();
    if (notify::is_exiting()) {
        NV_LOG_INFO(Validate, "应用正在退出，跳过验证");
        co_return ValidationOutcome::skipped(ValidationSkipReason::Exiting);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        co_return enhance::invalid_outcome_from_text(fmt::format("File not found: {}", path));
    }
    // The merge flag overrides the extension: even "x.js" is parsed as YAML. It returns before the
    // service files are fetched, as no core run follows.
    if (merge) {
        NV_LOG_INFO(Validate, "检测到Merge文件，仅进行语法检查: {}", path);
        co_return co_await check_merge_yaml(path);
    }
    co_await fetch_service_runtime_files();

    // Only the last path component is passed, so the dot of a folder such as "conf.d" in
    // "conf.d/noext" is not taken for an extension.
    std::optional<FileKind> kind = kind_from_extension(fs::path(path).filename().native());
    if (!kind) {
        auto text = co_await read_utf8_file(path);
        if (!text) {
            std::string error = text.error().render();
            NV_LOG_WARN(Validate, "无法读取文件以检测类型: {}, 错误: {}", path, error);
            NV_LOG_WARN(Validate, "无法确定文件类型: {}, 错误: {}", path,
                        fmt::format("Failed to read file to detect type: {}", error));
            // A file that cannot be read here is not rejected here; the core gets the path and its
            // run decides the outcome.
            co_return co_await checker.run_core_check(path);
        }
        bool undecided = false;
        kind = kind_from_content(*text, undecided);
        if (undecided) NV_LOG_DEBUG(Validate, "无法确定文件类型，默认当作YAML处理: {}", path);
    }
    if (*kind == FileKind::Yaml) {
        NV_LOG_INFO(Validate, "使用Clash内核验证配置文件: {}", path);
        co_return co_await checker.run_core_check(path);
    }
    NV_LOG_INFO(Validate, "检测到脚本文件，使用JavaScript验证: {}", path);
    co_return co_await check_script_file(path, options.syntax_time_limit);
}

}  // namespace norvane::validate
