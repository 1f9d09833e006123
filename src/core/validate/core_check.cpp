/*
 * Turns one run of the core executable in its check mode into a ValidationOutcome. A text check
 * takes the busy flag, lets the service files be fetched, and hashes the text with the core and
 * geo data; a hash equal to the last passed one ends it there. Otherwise the text goes to the
 * check copy and through the same run_core_check that file checks call directly. The fetch has to
 * come before the hash, because it can change the geo files that are hashed. A Result error means
 * the check could not be carried out; a rejection or a timeout is an ordinary invalid outcome.
 */
#include "src/core/validate/core_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "libs/codec/mask.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/failure_text.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/core/validate/siphash.hpp"
#include "src/platform/process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::validate {

namespace fs = std::filesystem;
using enhance::ValidationErrorKind;
using enhance::ValidationSkipReason;

namespace {

// The order is part of the fingerprint: feed_file hashes no names, so a file is told apart only by
// its place in this list. On a case-sensitive file system geosite.dat and GeoSite.dat are two
// separate files.
constexpr std::array<std::string_view, 6> kGeoDataFiles = {"Country.mmdb", "ASN.mmdb",     "geoip.dat",
                                                           "geosite.dat",  "geoip.metadb", "GeoSite.dat"};

// Case-sensitive substrings looked for in stderr only. One hit rejects the configuration even when
// the core exits with 0.
constexpr std::array<std::string_view, 4> kFatalMarkers = {"FATA", "fatal", "Parse config error",
                                                           "level=fatal"};

constexpr std::string_view kTerminatedText =
    "验证进程被终止，请检查是否有安全软件阻止了内核运行，或电脑 CPU/运行环境是否支持该内核程序。";

// Guards g_fetcher and is held only while the function object is replaced or copied, not while it
// runs.
std::mutex g_fetcher_mutex;
ServiceFilesFetcher g_fetcher;

// Hashes a file's metadata, not its contents, so large geo files cost one stat each. A file that
// cannot be statted still contributes a byte, so its later appearance or removal changes the
// fingerprint.
void feed_file(SipHasher13& hasher, const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        hasher.write_u8(0x00);
        return;
    }
    // Write time in 100-nanosecond units.
    std::uint64_t mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 10'000'000ULL +
                          static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
    hasher.write_u64(static_cast<std::uint64_t>(st.st_size));
    hasher.write_u64(1);
    hasher.write_u64(mtime);
}

// Whole seconds print as seconds and everything else as milliseconds: 30000 ms gives "30s", 1500
// ms gives "1500ms". Anything below a millisecond is cut off.
std::string seconds_text(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

// The check copy holds the whole runtime configuration, secrets included:
// readable by the user only. It is scratch for the core's check and is
// rewritten for every check, one at a time (the busy flag), so it is written
// in place without the syncs a document of the user's needs; a planted link
// is not followed.
Status write_check_copy(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail(Failure::from_errno(errno).context("failed to create " + files::quote_path(path)));
    }
    // Owns the descriptor from here on, so the returns below need no close of their own.
    files::UniqueFd owner(fd);
    // The mode given to open counts only when the file is created. A copy left by an earlier check
    // keeps its old mode, so the mode is set again before the first byte is written.
    if (::fchmod(fd, 0600) != 0) {
        return fail(Failure::from_errno(errno).context("failed to restrict " + files::quote_path(path)));
    }
    if (auto s = files::write_all(fd, bytes); !s) {
        return fail(std::move(s.error()).context("failed to write " + files::quote_path(path)));
    }
    return {};
}

// Clears the busy flag on every way out, the caller dropping the task included.
struct BusyRelease {
    // A reference into the checker, which therefore has to outlive every task that holds this
    // guard.
    std::atomic<bool>& flag;
    ~BusyRelease() { flag.store(false, std::memory_order_release); }
};

}  // namespace

// Replaces the step for later fetches; one already under way keeps the copy it took. An empty
// function removes the step.
void set_service_runtime_files_fetcher(ServiceFilesFetcher fetcher) {
    std::lock_guard lock(g_fetcher_mutex);
    g_fetcher = std::move(fetcher);
}

runtime::Task<void> fetch_service_runtime_files() {
    ServiceFilesFetcher fetcher;
    {
        std::lock_guard lock(g_fetcher_mutex);
        // Copied so that the lock is gone before the await: a coroutine may resume on another
        // thread, and a mutex must be unlocked by the thread that locked it. The local copy also
        // keeps the callable alive until its task ends.
        fetcher = g_fetcher;
    }
    if (fetcher) co_await fetcher();
}

// The 0xFF byte ends each text and cannot occur in valid UTF-8. Without it, text "ab" with core
// "c" would hash like text "a" with core "bc".
std::uint64_t check_fingerprint(std::string_view configuration, std::string_view core_name) {
    SipHasher13 hasher;
    hasher.write(configuration);
    hasher.write_u8(0xFF);
    hasher.write(core_name);
    hasher.write_u8(0xFF);
    // A path that cannot be resolved adds nothing and raises no error here; run_core_check
    // resolves it again and reports the failure.
    if (auto exe = core_executable_path(core_name)) feed_file(hasher, *exe);
    if (auto home = dirs::app_home_dir()) {
        for (auto name : kGeoDataFiles) feed_file(hasher, *home / name);
    }
    return hasher.finish();
}

ValidationOutcome rejected_check_outcome(std::optional<int> exit_code, std::string_view stdout_text,
                                         std::string_view stderr_text) {
    std::string message;
    // Only emptiness is tested, so a stdout holding a single newline still wins over a detailed
    // stderr.
    if (!stdout_text.empty()) {
        message = codec::utf8_lossy(stdout_text);
    } else if (!stderr_text.empty()) {
        message = codec::utf8_lossy(stderr_text);
    } else if (exit_code) {
        message = fmt::format("验证进程异常退出，退出码: {}", *exit_code);
    } else {
        message = std::string(kTerminatedText);
    }
    // Without an exit code the kind is ProcessTerminated whatever was printed; the text is
    // classified only when the process exited by itself. This has to happen before message is
    // moved into the outcome.
    ValidationErrorKind kind =
        exit_code ? enhance::classify_validation_error(message) : ValidationErrorKind::ProcessTerminated;
    return ValidationOutcome::invalid(kind, std::move(message));
}

CoreChecker::CoreChecker(CoreCheckOptions options) : options_(std::move(options)) {}

namespace {

// The check reads only what the core says about the configuration; a core
// that floods its output must not fill memory, and its last lines say why.
constexpr std::size_t kCheckOutputLimit = 256 * 1024;

// The core name comes from the settings file: control bytes in it must not
// reach a log line or notice as they are.
std::string escaped_name(std::string_view name) {
    // quote_text puts one quote character at each end; dropping both leaves just the escaped name,
    // and the size arithmetic relies on them being there.
    std::string quoted = values::quote_text(name);
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// An unset name falls back to the stable core, while a name that is set but empty is passed on as
// it is.
runtime::Task<std::string> CoreChecker::core_name() const {
    std::optional<std::string> name;
    if (options_.core_setting) {
        name = co_await options_.core_setting();
    } else {
        auto settings = co_await config::Config::pallow();
        name = settings.latest()->clash_core;
    }
    co_return name ? std::move(*name) : std::string(kStableCoreName);
}

runtime::Task<Result<ValidationOutcome>> CoreChecker::check_config_with_core(std::string configuration) {
    // The exchange tests and sets in one step, so of two simultaneous callers exactly one sees
    // false and goes on.
    if (in_progress_.exchange(true, std::memory_order_acq_rel)) {
        NV_LOG_INFO(Validate, "验证已在进行中，跳过新的验证请求");
        co_return ValidationOutcome::busy();
    }
    // Must stay below the busy return: a refused caller holding this guard would clear the flag of
    // the check still running.
    BusyRelease release{in_progress_};

    NV_LOG_INFO(Validate, "生成临时配置文件用于验证");
    co_await fetch_service_runtime_files();

    std::string core = co_await core_name();
    std::uint64_t fingerprint = check_fingerprint(configuration, core);
    {
        // Only the latest passed fingerprint is kept, so checking A, then B, then A runs the core
        // for A again. The lock's scope contains no await.
        std::lock_guard lock(passed_mutex_);
        if (last_passed_ && *last_passed_ == fingerprint) {
            NV_LOG_INFO(Validate, "配置与上次通过验证的字节一致，跳过内核检查");
            co_return ValidationOutcome::valid();
        }
    }

    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    fs::path copy = *home / kCheckCopyName;
    // The lambda borrows both values from this coroutine's frame, which has to live until the
    // write has finished.
    auto written = co_await runtime::run_blocking(
        [&copy, &configuration] { return write_check_copy(copy, configuration); });
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (!codec::is_valid_utf8(copy.native())) {
        co_return std::unexpected(Failure("failed to get path from " + files::quote_path(copy)));
    }

    auto outcome = co_await run_core_check(copy.native());
    if (!outcome) co_return outcome;
    // Only a valid outcome is remembered and cleaned up. After a rejection, timeout or skip the
    // copy stays until the next check overwrites it, and the same text will be checked again.
    if (outcome->status == ValidationOutcome::Status::Valid) {
        {
            std::lock_guard lock(passed_mutex_);
            last_passed_ = fingerprint;
        }
        std::error_code ec;
        // A failed removal is ignored: the verdict stands, and the next write truncates the
        // leftover.
        fs::remove(copy, ec);
    }
    co_return outcome;
}

runtime::Task<Result<ValidationOutcome>> CoreChecker::run_core_check(std::string path) {
    if (notify::is_exiting()) {
        NV_LOG_INFO(Validate, "应用正在退出，跳过验证");
        co_return ValidationOutcome::skipped(ValidationSkipReason::Exiting);
    }
    NV_LOG_INFO(Validate, "开始验证配置文件: {}", path);
    std::string core = co_await core_name();
    NV_LOG_INFO(Validate, "使用内核: {}", core);

    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    if (!codec::is_valid_utf8(home->native())) {
        co_return std::unexpected(Failure("failed to get path from " + files::quote_path(*home)));
    }
    std::string home_text = home->native();
    NV_LOG_INFO(Validate, "验证目录: {}", home_text);

    auto exe = core_executable_path(core);
    // A core that cannot run is named with its fix here, not by the
    // system's "Permission denied" once the check tries to run it.
    if (exe) {
        // The problem replaces the path held in exe, so an unresolved core and an unusable one
        // share the error return below.
        if (auto problem = core_file_problem(*exe)) exe = fail(Failure(std::move(*problem)));
    }
    if (!exe) {
        co_return std::unexpected(
            std::move(exe.error())
                .context(fmt::format("failed to build validation command for core {}", escaped_name(core))));
    }
    // An argument list, never a shell line: paths with spaces or quotes stay whole.
    platform::ProcessCommand command{exe->native(), {"-t", "-d", home_text, "-f", path}, {}};
    // Copied to a local so that the blocking lambda does not capture this; the timeout message
    // uses it too.
    auto limit = options_.time_limit;
    auto ran = co_await runtime::run_blocking([command = std::move(command), limit] {
        return platform::run_bounded_process(command, limit, kCheckOutputLimit);
    });
    // Reached when the process could not be run at all. A core stopped at the time limit arrives
    // as a normal result with timed_out set.
    if (!ran) {
        co_return std::unexpected(
            std::move(ran.error())
                .context(fmt::format("failed to run validation core {} for config {} in "
                                     "data directory {}",
                                     core, path, home_text)));
    }

    NV_LOG_INFO(Validate, "-------- 验证结果 --------");
    if (!ran->stderr_text.empty()) {
        // The core repeats what the configuration's sources named: escaped, the
        // output stays in this one record and forges none.
        NV_LOG_INFO(Validate, "stderr输出:\n{}",
                    codec::outside(codec::mask_urls(codec::utf8_lossy(ran->stderr_text))));
    }
    // Tested before the exit code, as a stopped core would otherwise be judged by its exit status
    // and partial output instead of getting the Timeout kind. With the default limit the message
    // says "30s".
    if (ran->timed_out) {
        std::string message =
            fmt::format("configuration check timeout: the core did not finish within {} and was stopped",
                        seconds_text(limit));
        NV_LOG_WARN(Validate, "{}", message);
        NV_LOG_INFO(Validate, "-------- 验证结束 --------");
        co_return ValidationOutcome::invalid(ValidationErrorKind::Timeout, std::move(message));
    }

    // A missing exit code also compares unequal to 0, so a core ended from outside counts as
    // failed.
    bool failed = ran->exit_code != 0;
    if (!failed) {
        // With exit code 0, empty stdout and stderr "level=fatal msg=x", the marker sets failed,
        // and the stderr text then becomes the message of the outcome.
        for (auto marker : kFatalMarkers) {
            if (ran->stderr_text.find(marker) != std::string::npos) {
                failed = true;
                break;
            }
        }
    }
    if (!failed) {
        NV_LOG_INFO(Validate, "验证成功");
        NV_LOG_INFO(Validate, "-------- 验证结束 --------");
        co_return ValidationOutcome::valid();
    }
    NV_LOG_INFO(Validate, "发现错误，开始处理错误信息");
    auto outcome = rejected_check_outcome(ran->exit_code, ran->stdout_text, ran->stderr_text);
    NV_LOG_INFO(Validate, "-------- 验证结束 --------");
    co_return outcome;
}

CoreChecker& core_checker() {
    // Built on first use and shared by the whole program, so all callers of the free functions
    // compete for one busy flag and reuse one passed fingerprint.
    static CoreChecker checker(CoreCheckOptions{});
    return checker;
}

runtime::Task<Result<ValidationOutcome>> check_config_with_core(std::string configuration) {
    // Not a coroutine itself: it hands on the checker's task, whose frame takes over the moved
    // text.
    return core_checker().check_config_with_core(std::move(configuration));
}

runtime::Task<Result<ValidationOutcome>> run_core_check(std::string path) {
    return core_checker().run_core_check(std::move(path));
}

}  // namespace norvane::validate
