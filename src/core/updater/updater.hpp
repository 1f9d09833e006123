#pragma once
// The application's own updates: the update lines and their probes, the
// signed line list, the update check with its rollout gate, the update cache,
// the package download with resume, the installation and the background task.
//
// One Updater holds the process-wide state of these (caches, locks, the
// pending-update record); the program uses the one made from its build
// settings, tests make their own with their key, lines and trust roots.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/draft/async_mutex.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/updater/cancel_token.hpp"
#include "src/core/updater/manifest.hpp"
#include "src/core/updater/settings.hpp"
#include "src/utils/net/http_client.hpp"

namespace norvane::updater {

// The shell updater's offer for an accepted manifest.
struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    // Base64 of the package's minisign signature document.
    std::string signature;
    std::shared_ptr<const nlohmann::json> manifest;
    // Arguments the installer is started with.
    std::vector<std::string> installer_args;
};

struct FoundUpdate {
    UpdateOffer offer;
    Payload payload;
};

struct UpdateLineStatus {
    UpdateLine line;
    std::optional<std::uint32_t> latency_ms;
};

struct AppUpdateInfo {
    std::string version;
    std::string current_version;
    std::string pub_date;
    std::string notes;
    bool mandatory = false;
    std::uint64_t size = 0;
    std::optional<std::string> manual_url;
};

// Progress of the install command's download: one Started, Progress
// messages, at most one Finished. A failure after the download reaches the
// page through the command's own answer, not through this channel.
struct DownloadEvent {
    enum class Kind { Started, Progress, Finished } kind = Kind::Started;
    std::optional<std::uint64_t> content_length;
    std::uint64_t chunk_length = 0;
};
// {"event":"Started","data":{"contentLength":N}}, ... compact.
std::string download_event_json(const DownloadEvent& event);

// What the updater reads from the settings (the latest value).
struct UpdateSettingsView {
    std::optional<bool> auto_check_update;
    std::optional<std::string> language;
};

// The small window that says "Installing Update..." during a start-up
// installation; the desktop side provides it.
class UpdateSplash {
public:
    virtual ~UpdateSplash() = default;
    // "v{version}" with the first "+" shown as ".".
    virtual void show(const std::string& version) = 0;
    virtual void close() = 0;
};

// Where the updater meets the rest of the program. Unset members take the
// program's own services.
struct UpdaterHooks {
    std::function<runtime::Task<UpdateSettingsView>()> settings;
    // Serialises the background task's final decision with settings patches.
    std::function<runtime::Task<draft::AsyncMutex::Guard>()> lock_config_update;
    // An info notice to the front-end (also how a failed installer start is
    // told).
    std::function<void(std::string message)> notify_info;
    // The normal exit clean-up (core stopped, system proxy reset), run before
    // the installer starts.
    std::function<void()> exit_cleanup;
    // Takes the exit clean-up back (core started, system proxy as the
    // settings say) when the installer could not be started after it.
    std::function<void()> undo_exit_cleanup;
    // Ends the process once the installer runs.
    std::function<void()> exit_process;
    // The system's preferred interface languages, most preferred first.
    std::function<std::vector<std::string>()> preferred_languages;
    // Where the installer's private folder is made; empty: the update cache
    // folder in the data home (temporary folders are often mounted noexec).
    std::filesystem::path installer_parent;
    std::shared_ptr<UpdateSplash> splash;
};

// Both the background task and the install command register their
// cancellation token here; the latest registration is the one a cancel reaches.
struct PendingUpdateState {
    std::mutex lock;
    std::optional<CancelToken> download_token;
    std::atomic<bool> pending{false};

    void register_token(const CancelToken& token);
    // Takes the token out and cancels it.
    void cancel();
};

// Keeps, in order, up to `limit` lines with an id and an https base.
std::vector<UpdateLine> filter_https_entries(std::vector<UpdateLine> lines, std::size_t limit);
// Reachable lines first, lines with a random label before the others, then by
// latency; the chosen line (unless "auto") moved to the front.
std::vector<UpdateLine> move_preferred_line_first(std::vector<UpdateLineStatus> statuses,
                                                  const std::string& choice);

class Updater {
public:
    explicit Updater(UpdaterSettings settings, UpdaterHooks hooks = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    const UpdaterSettings& settings() const { return settings_; }
    PendingUpdateState& pending_state() { return pending_; }

    // Lines.
    runtime::Task<Result<net::HttpClient>> build_update_http_client(bool bypass_proxy,
                                                                    std::chrono::milliseconds timeout) const;
    std::vector<UpdateLine> builtin_update_lines() const;
    std::string resolve_line_base_url(const UpdateLine& line);
    runtime::Task<std::optional<std::uint32_t>> probe_update_line(UpdateLine line);
    runtime::Task<std::vector<UpdateLineStatus>> probe_update_lines(bool force);
    runtime::Task<std::vector<UpdateLine>> order_update_lines();
    Status store_update_line_choice(const std::string& choice);

    // The check.
    bool is_newer_than_running(std::string_view version) const;
    bool device_in_rollout(const Payload& payload);
    runtime::Task<Result<std::optional<FoundUpdate>>> check_update_on_lines();
    runtime::Task<Result<std::optional<FoundUpdate>>> run_update_check();
    runtime::Task<Result<std::optional<UpdateOffer>>> check_update_for_updater();
    runtime::Task<Result<std::optional<AppUpdateInfo>>> check_app_update();
    std::string installer_language_id(const std::optional<std::string>& language) const;

    // The cache.
    std::optional<std::string> load_pending_update(const UpdateOffer& offer);

    // The download; `on_event` (optional) sees the install command's progress.
    runtime::Task<Result<std::string>> download_update_package(
        const UpdateOffer& offer, std::function<void(const DownloadEvent&)> on_event = {});

    // Verifies the package once more, runs the exit clean-up and starts the
    // installer; then the process ends (returns only on failure).
    runtime::Task<Status> install_update_blocking(UpdateOffer offer, std::string bytes);

    // The install command's body: true when installed, false when cancelled.
    runtime::Task<Result<bool>> download_and_install_update(
        std::string version, std::function<void(const DownloadEvent&)> on_event);
    void cancel_update_download() { pending_.cancel(); }
    void reset_pending_update();

    // The background task.
    runtime::Task<Status> download_update_in_background();
    runtime::Task<void> background_update_task();

    // The start-up offer of a cached update: true when the installation was started.
    runtime::Task<bool> offer_cached_update(std::function<bool(const std::string& version)> ask_user);

private:
    friend struct UpdaterAccess;
    runtime::Task<UpdateSettingsView> read_settings() const;
    runtime::Task<Status> refresh_line_list(const UpdateLine& first, const std::string& product);

    UpdaterSettings settings_;
    UpdaterHooks hooks_;
    PendingUpdateState pending_;

    draft::AsyncMutex check_lock_;
    std::mutex check_cache_mutex_;
    struct CheckCache {
        std::optional<FoundUpdate> outcome;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<CheckCache> check_cache_;

    std::mutex probe_cache_mutex_;
    struct ProbeCache {
        std::chrono::steady_clock::time_point at;
        std::vector<UpdateLineStatus> statuses;
    };
    std::optional<ProbeCache> probe_cache_;

    std::mutex label_mutex_;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> label_;
};

// The program's updater; made from the build settings on first use unless
// one was installed.
Updater& global_updater();
void install_global_updater(UpdaterSettings settings, UpdaterHooks hooks = {});

}  // namespace norvane::updater
