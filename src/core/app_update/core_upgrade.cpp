/*
 * Finds the newest core version, downloads and stages its package, swaps it in and restarts the
 * core, going back to the old one where needed. CoreUpgrader::upgrade drives it all:
 * resolve_latest_version yields the version together with the proxy choice that worked, and the
 * download uses that same choice. read_core_version serves both the installed core and the staged
 * one. The current core name, the running mode, the service handover and the restart come in
 * through hooks. One upgrader for the process is kept behind a mutex at the end.
 */
#include "src/core/app_update/core_upgrade.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>

#include <mutex>
#include <sstream>
#include <system_error>

#include "libs/codec/ascii.hpp"
#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/core/app_update/core_staging.hpp"
#include "src/platform/process.hpp"
#include "src/utils/net/tls_errors.hpp"

namespace norvane::app_update {

namespace {

constexpr std::string_view kReleasesUrl = NORVANE_CORE_RELEASES_URL;
constexpr std::string_view kDefaultCoreName = "pallow-mihomo";
constexpr std::string_view kAlphaSuffix = "-alpha";

// Gives an empty string on failure, which core_package_build then reports as an unknown machine.
std::string this_machine() {
    struct utsname name {};
    if (::uname(&name) != 0) return {};
    return name.machine;
}

// An empty path means that the link could not be read; upgrade turns that into an error.
std::filesystem::path program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// What the server sent, as the log shows it.
std::string quote_text(std::string_view text) {
    return codec::quote_outside_text(text);
}

}  // namespace

CoreUpgradeSettings build_core_upgrade_settings() {
    CoreUpgradeSettings settings;
    settings.releases_url = std::string(kReleasesUrl);
    return settings;
}

// The match is exact and unknown machines are an error rather than a guess. For example, x86_64
// gives mihomo-linux-amd64-v2.
Result<std::string> core_package_build(std::string_view machine) {
    // uname's names on the left, the core project's on the right.
    static constexpr std::pair<std::string_view, std::string_view> kBuilds[] = {
        {"x86_64", "amd64-v2"}, {"aarch64", "arm64"}, {"arm64", "arm64"},
        {"armv7l", "armv7"},    {"i686", "386"},      {"i386", "386"},
        {"riscv64", "riscv64"}, {"s390x", "s390x"},   {"ppc64le", "ppc64le"},
    };
    for (auto [uname_name, build] : kBuilds)
        if (machine == uname_name) return fmt::format("mihomo-linux-{}", build);
    return fail(fmt::format("no core build for the machine {}", machine.empty() ? "(unknown)" : machine));
}

// The text becomes part of the download URL, so it must stay a single plain path segment of 1 to
// 64 characters. v1.2.3 passes; ../x fails on its first character, and a slash, space or percent
// sign fails anywhere. The ranges are spelled out so that the locale has no say.
bool is_usable_version_text(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(text.front())) return false;
    for (char c : text)
        if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

Result<std::string> read_core_version(const std::filesystem::path& core, std::chrono::milliseconds limit) {
    platform::ProcessCommand command{core.string(), {"-v"}, {}};
    auto run = platform::run_bounded_process(command, limit);
    if (!run) return fail(std::move(run.error()).context(fmt::format("failed to run {} -v", core.string())));
    if (run->timed_out)
        return fail(fmt::format("{} -v did not finish in time and was killed", core.string()));
    // A missing exit code is taken to mean that a signal ended the process.
    if (!run->exit_code || *run->exit_code != 0) {
        std::string status = run->exit_code ? fmt::format("exit status: {}", *run->exit_code) : "a signal";
        return fail(fmt::format("{} -v exited with {}", core.string(), status));
    }
    std::istringstream words(run->stdout_text);
    std::string word;
    // The version is the third word of the output: from "Core Meta v1.2.3 linux" the loop reads
    // Core, then Meta, and leaves v1.2.3 in word. Fewer than three words is an error.
    for (int i = 0; i < 3; ++i) {
        if (!(words >> word))
            return fail(
                fmt::format("unexpected version output from {}: {}", core.string(), run->stdout_text));
    }
    return word;
}

// Only the core name and the running mode get defaults here. The other hooks may stay empty, and
// upgrade tests each of them before calling it.
CoreUpgrader::CoreUpgrader(CoreUpgradeSettings settings, CoreUpgradeHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {
    if (!hooks_.core_name) {
        hooks_.core_name = []() -> runtime::Task<std::optional<std::string>> {
            const config::Config* store = co_await config::global_config();
            co_return store->pallow_draft().latest()->clash_core;
        };
    }
    if (!hooks_.running_mode) hooks_.running_mode = [] { return runstate::current_running_mode(); };
}

// Tries the proxy choices in a fixed order and returns the first that delivers a usable version. A
// failed request, a status outside 200 to 299 or an unusable text moves on to the next choice; if
// none works, the caller sees the failure of the last one, while the earlier ones are only logged.
runtime::Task<Result<std::pair<net::ProxyChoice, std::string>>> CoreUpgrader::resolve_latest_version(
    bool alpha) {
    std::string url = settings_.releases_url +
                      (alpha ? "/download/Prerelease-Alpha/version.txt" : "/latest/download/version.txt");
    Failure last("no version source tried");
    for (auto proxy : {net::ProxyChoice::Localhost, net::ProxyChoice::System, net::ProxyChoice::None}) {
        net::HttpClientOptions options;
        options.timeout = settings_.version_timeout;
        options.proxy = proxy;
        options.https_only = true;
        options.roots_file = settings_.roots_file;
        auto text = net::proxy_choice_text(proxy);
        auto response = co_await net::fetch_with_tls_fallback(url, options);
        if (!response) {
            NV_LOG_DEBUG(Core, "core upgrade: version probe via {} failed: {}", text,
                         response.error().render());
            last = std::move(response.error()).context(fmt::format("{} could not reach {}", text, url));
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            NV_LOG_DEBUG(Core, "core upgrade: version probe via {}: status {}", text,
                         net::status_text(response->status));
            last = Failure(fmt::format("{} returned status {}", url, net::status_text(response->status)));
            continue;
        }
        // Trimmed first, because the line end after a version in a text file would fail the
        // character check.
        auto version = codec::trim_unicode_space(response->body);
        if (!is_usable_version_text(version)) {
            NV_LOG_WARN(Core, "core upgrade: {} returned an unusable version: {}", url, quote_text(version));
            last = Failure(fmt::format("{} returned an unusable version", url));
            continue;
        }
        co_return std::pair{proxy, std::string(version)};
    }
    co_return fail(std::move(last));
}

runtime::Task<Result<CoreUpgradeReport>> CoreUpgrader::upgrade(bool force) {
    // Held through the swap and any rollback, so that two upgrades never work on the same files at
    // once through this upgrader.
    auto guard = co_await lock_.lock();
    std::string name = (co_await hooks_.core_name()).value_or(std::string(kDefaultCoreName));
    // The suffix of the core name picks the channel: pallow-mihomo-alpha follows the prerelease,
    // pallow-mihomo the latest release.
    bool alpha = name.size() >= kAlphaSuffix.size() && name.ends_with(kAlphaSuffix);
    auto dir = settings_.core_dir.empty() ? program_dir() : settings_.core_dir;
    if (dir.empty())
        co_return fail(
            Failure("cannot read /proc/self/exe").context("failed to locate the current executable"));
    auto managed = dir / name;

    // Stays empty when the installed core cannot be run. It then never equals the resolved
    // version, which is not empty, so the upgrade goes ahead, but without a rollback link.
    std::string installed;
    if (auto v = co_await runtime::run_blocking(
            [managed, limit = settings_.version_run_limit] { return read_core_version(managed, limit); });
        v) {
        installed = *v;
    } else {
        NV_LOG_WARN(Core, "core upgrade: unreadable installed core: {}", v.error().render());
    }

    auto latest = co_await resolve_latest_version(alpha);
    if (!latest) co_return fail(std::move(latest.error()));
    auto [proxy, version] = *latest;
    NV_LOG_DEBUG(Core, "core upgrade: latest version resolved via {}", net::proxy_choice_text(proxy));
    if (!force && installed == version) co_return CoreUpgradeReport{false};

    auto build = core_package_build(settings_.machine.empty() ? this_machine() : settings_.machine);
    if (!build) co_return fail(std::move(build.error()));
    // For version v1.2.3 on x86_64 the release path ends in
    // /download/v1.2.3/mihomo-linux-amd64-v2-v1.2.3.zip. The prerelease has a fixed folder, and
    // only the file name carries the version.
    std::string url =
        alpha ? fmt::format("{}/download/Prerelease-Alpha/{}-{}.zip", settings_.releases_url, *build, version)
              : fmt::format("{}/download/{}/{}-{}.zip", settings_.releases_url, version, *build, version);
    NV_LOG_INFO(Core, "core upgrade: downloading {}", url);
    // Captures by reference, so its tasks must finish inside this call; both are awaited right
    // below.
    auto download = [&](bool static_roots) -> runtime::Task<Result<std::string>> {
        net::HttpClientOptions options;
        options.timeout = settings_.download_timeout;
        options.proxy = proxy;
        options.https_only = true;
        options.roots_file = settings_.roots_file;
        options.use_static_roots = static_roots;
        auto client = co_await net::build_http_client(std::move(options));
        if (!client) co_return fail(std::move(client.error()));
        co_return co_await client->get_body(url, settings_.size_limit);
    };
    auto package = co_await download(false);
    // Only a certificate error earns the second try with the static roots. Other failures would
    // not be cured by a different set of roots.
    if (!package && net::is_tls_certificate_error(package.error())) {
        package = co_await download(true);
        if (!package)
            package =
                fail(std::move(package.error())
                         .context("static webpki roots fallback failed after platform TLS verifier failed"));
    }
    if (!package)
        co_return fail(std::move(package.error()).context(fmt::format("failed to download {}", url)));

    // The job owns copies of what it needs and takes over the package bytes, so package must not
    // be used after this.
    auto staged = co_await runtime::run_blocking(
        [managed, package = std::move(*package), version, limit = settings_.version_run_limit,
         cap = settings_.size_limit] { return unpack_core_package(managed, package, version, limit, cap); });
    if (!staged) co_return fail(std::move(staged.error()));

    // A hard link is a second name for the old core's file. The swap only replaces the managed
    // name, so the old bytes survive without a copy. It must be made before the swap, and a stale
    // link is removed first because creating one over an existing name fails.
    auto rollback_link = dir / (name + ".rollback");
    std::error_code ec;
    std::filesystem::remove(rollback_link, ec);
    bool linked = false;
    if (!installed.empty()) {
        std::filesystem::create_hard_link(managed, rollback_link, ec);
        linked = !ec;
    }
    // Read before the swap: this mode decides whether the service gets the new core. The rollback
    // below asks again, since the core may have stopped in the meantime.
    auto mode = hooks_.running_mode();
    auto swapped = move_running_core_aside(std::move(*staged), managed);

    enum class ServiceAnswer { None, Accepted, Refused } service = ServiceAnswer::None;
    Status outcome = swapped;
    if (swapped && mode == runstate::RunningMode::Service) {
        // A missing hook counts as a refusal, just like an error from the service.
        Status handed = hooks_.hand_to_service ? co_await hooks_.hand_to_service(managed)
                                               : Status(fail("the privileged service is not available"));
        if (!handed) {
            service = ServiceAnswer::Refused;
            outcome =
                fail(std::move(handed.error()).context("core replaced but not accepted by the service"));
        } else {
            service = ServiceAnswer::Accepted;
        }
    }
    // Reached with a good outcome only when the swap and any handover worked. A failed restart
    // makes the outcome an error and leads into the rollback part.
    if (outcome) {
        Status restarted = hooks_.restart_core ? co_await hooks_.restart_core()
                                               : Status(fail("the core manager is not available"));
        if (!restarted)
            outcome = fail(std::move(restarted.error()).context("core replaced but failed to restart"));
    }
    auto aside = aside_path(managed);
    if (outcome) {
        std::filesystem::remove(rollback_link, ec);
        std::filesystem::remove(aside, ec);
        // The lock is given up before the announcement, so the callback does not run under it.
        guard.release();
        if (hooks_.announce_refresh) hooks_.announce_refresh();
        co_return CoreUpgradeReport{true};
    }

    // Roll back: the old core returns when nothing runs the new one, when the
    // service refused it, or when the managed core is missing.
    auto now_mode = hooks_.running_mode();
    if (linked) {
        bool missing = !std::filesystem::exists(std::filesystem::symlink_status(managed, ec));
        // If the restart fails but a core is still running, the service did not refuse and the
        // managed file exists, the new core stays, although the call still reports the error.
        bool restore =
            now_mode == runstate::RunningMode::NotRunning || service == ServiceAnswer::Refused || missing;
        if (restore) {
            // After a failed swap both names may still mean the same file. The rename then does
            // nothing and reports success, and the link itself is removed further down.
            std::filesystem::rename(rollback_link, managed, ec);
            if (!ec) {
                NV_LOG_WARN(Core, "core upgrade: rolled back to {}", quote_text(installed));
                // The service took the new core earlier, so it has to be given the old one again.
                // After a refusal there is nothing to undo.
                if (service == ServiceAnswer::Accepted && hooks_.hand_to_service) {
                    if (auto again = co_await hooks_.hand_to_service(managed); !again)
                        NV_LOG_WARN(Core, "core upgrade: could not restore the service copy: {}",
                                    again.error().render());
                }
                // The result is dropped because the caller should get the failure that caused the
                // rollback.
                if (now_mode == runstate::RunningMode::NotRunning && hooks_.restart_core)
                    (void)co_await hooks_.restart_core();
            }
        }
    }
    std::filesystem::remove(rollback_link, ec);
    // Without a hard link, the aside file may be the last copy of the old core after a failed move
    // back, so it is left in place.
    if (linked) std::filesystem::remove(aside, ec);
    co_return fail(std::move(outcome.error()));
}

namespace {
std::mutex g_mutex;
std::unique_ptr<CoreUpgrader> g_upgrader;
}  // namespace

// Built on first use with default hooks, unless one was installed before. The mutex covers only
// the pointer, not the use of the returned reference.
CoreUpgrader& global_core_upgrader() {
    std::lock_guard lock(g_mutex);
    if (!g_upgrader)
        g_upgrader = std::make_unique<CoreUpgrader>(build_core_upgrade_settings(), CoreUpgradeHooks{});
    return *g_upgrader;
}

// Destroys the previous upgrader, so references obtained earlier from global_core_upgrader are
// invalid afterwards. Call it before anything holds one or has an upgrade under way.
void install_global_core_upgrader(CoreUpgradeSettings settings, CoreUpgradeHooks hooks) {
    std::lock_guard lock(g_mutex);
    g_upgrader = std::make_unique<CoreUpgrader>(std::move(settings), std::move(hooks));
}

}  // namespace norvane::app_update
