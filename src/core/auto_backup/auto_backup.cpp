/*
 * Makes local backups on a timer and after configuration changes, and deletes the oldest ones
 * beyond a fixed number. Settings flow from the configuration through apply_settings, which stores
 * them under a mutex and wakes or starts a single scheduler coroutine. Both the scheduler and
 * trigger_auto_backup end in run_auto_backup, which builds an archive, moves it into the backup
 * folder under a marked name and prunes that folder. A lock lets one backup run at a time, and the
 * time of the last success keeps backups a minimum spacing apart.
 */
#include "src/core/auto_backup/auto_backup.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/core/backup/archive.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::auto_backup {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kDefaultIntervalHours = 24;
constexpr std::uint64_t kMaxIntervalHours = 168;

std::int64_t ticks(std::chrono::steady_clock::time_point t) {
    auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // 0 means "none yet": a clock that starts at 0 still counts.
    return n == 0 ? 1 : n;
}

// Multiplies without overflow: the hours are checked against the largest count that still fits,
// and anything above gives the longest duration. With a nanosecond clock and a real hour
// (3600000000000 ticks) the limit is 2562047 hours. The length of an hour is a parameter because
// it comes from Timing.
std::chrono::steady_clock::duration schedule_interval(std::uint64_t hours,
                                                      std::chrono::steady_clock::duration hour) {
    using Rep = std::chrono::steady_clock::duration::rep;
    Rep per_hour = hour.count();
    if (per_hour > 0 && hours > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / per_hour))
        return std::chrono::steady_clock::duration::max();
    return std::chrono::steady_clock::duration(static_cast<Rep>(hours) * per_hour);
}

}  // namespace

std::string_view reason_log_name(AutoBackupReason reason) {
    switch (reason) {
        case AutoBackupReason::Scheduled:
            return "Scheduled";
        case AutoBackupReason::GlobalMerge:
            return "GlobalMerge";
        case AutoBackupReason::GlobalScript:
            return "GlobalScript";
    }
    return "Scheduled";
}

std::string_view reason_file_word(AutoBackupReason reason) {
    switch (reason) {
        case AutoBackupReason::Scheduled:
            return "scheduled";
        case AutoBackupReason::GlobalMerge:
            return "merge";
        case AutoBackupReason::GlobalScript:
            return "script";
    }
    return "scheduled";
}

// Missing values become 24 hours, schedule off and backup on change on. The interval is forced
// into 1 to 168, so a stored 0 becomes 1 and 500 becomes 168; a 0 let through would make the timer
// fire at once, over and over.
AutoBackupSettings auto_backup_settings_from(const config::IPallow& settings) {
    AutoBackupSettings out;
    std::uint64_t hours = settings.auto_backup_interval_hours.value_or(kDefaultIntervalHours);
    out.interval_hours = std::clamp<std::uint64_t>(hours, 1, kMaxIntervalHours);
    out.schedule_enabled = settings.enable_auto_backup_schedule.value_or(false);
    out.on_change = settings.auto_backup_on_change.value_or(true);
    return out;
}

// Puts the reason before the last extension: "a.b.zip" for a merge gives "a.b-auto-merge.zip", and
// a name without a dot just gets the suffix. Pruning finds its files by the "-auto-" part, so both
// must change together.
std::string auto_backup_file_name(std::string_view archive_name, AutoBackupReason reason) {
    auto dot = archive_name.rfind('.');
    if (dot == std::string_view::npos)
        return fmt::format("{}-auto-{}", archive_name, reason_file_word(reason));
    return fmt::format("{}-auto-{}.{}", archive_name.substr(0, dot), reason_file_word(reason),
                       archive_name.substr(dot + 1));
}

// Only regular files with "-auto-" in their name are counted or deleted, so other backups in the
// folder stay. A folder that is missing or cannot be opened counts as success, while an error in
// the middle of the listing is returned before anything is deleted.
Status prune_auto_backups_in(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return {};
    fs::directory_iterator it(folder, ec);
    if (ec) {
        NV_LOG_WARN(Backup, "Failed to read backup directory: {}", ec.message());
        return {};
    }
    struct Candidate {
        fs::path path;
        std::int64_t key;
    };
    std::vector<Candidate> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Failure::from_error_code(ec));
        const fs::path& path = it->path();
        std::error_code stat_ec;
        if (!fs::is_regular_file(path, stat_ec) || stat_ec) continue;
        if (codec::utf8_lossy(path.filename().string()).find("-auto-") == std::string::npos) continue;
        struct stat st {};
        // A file whose time cannot be read, or lies before 1970, keeps key 0 and so sorts as the
        // oldest and is the first to go.
        std::int64_t key = 0;
        if (::lstat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) key = st.st_mtim.tv_sec;
        found.push_back({path, key});
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops.
    // Without this check a partial listing would be taken for the whole folder.
    if (ec) return fail(Failure::from_error_code(ec));
    if (found.size() <= kKeptAutoBackups) return {};
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    // The list is sorted oldest first, so with two files more than kKeptAutoBackups the entries 0
    // and 1 are removed. One that cannot be removed is logged and the rest still go.
    std::size_t excess = found.size() - kKeptAutoBackups;
    for (std::size_t i = 0; i < excess; ++i) {
        std::error_code rm;
        fs::remove(found[i].path, rm);
        if (rm)
            NV_LOG_WARN(Backup, "Failed to remove auto backup {}: {}", found[i].path.string(), rm.message());
    }
    return {};
}

// ------------------------------------------------------------ the manager

// Wakes the scheduler whenever settings arrive; a wake-up that finds one
// pending merges with it, and the scheduler always reads the newest settings.
struct AutoBackupManager::Signal {
    explicit Signal(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    std::atomic<bool> closed{false};
    std::atomic<bool> running{false};
};

AutoBackupManager::AutoBackupManager() : AutoBackupManager(Timing{}) {}

AutoBackupManager::AutoBackupManager(Timing timing)
    : timing_(std::move(timing)), signal_(std::make_shared<Signal>(runtime::global().executor())) {}

// Closes first, then waits, since the scheduler uses this object's settings and lock. A scheduled
// backup in progress is finished before the close is noticed, so this can take a while, and it
// must not block the thread the scheduler needs to go on.
AutoBackupManager::~AutoBackupManager() {
    close();
    // The scheduler refers to this manager until it has seen the close.
    while (signal_->running.load()) std::this_thread::yield();
}

void AutoBackupManager::close() {
    signal_->closed.store(true);
    signal_->channel.close();
}

AutoBackupSettings AutoBackupManager::settings() const {
    std::shared_lock lock(settings_mutex_);
    return settings_;
}

// The settings are stored before the wake-up is sent, so a scheduler that wakes reads the new
// ones. The scheduler is started at most once, by the first settings that enable it; later calls
// only wake it, and disabling leaves it waiting.
void AutoBackupManager::apply_settings(AutoBackupSettings settings) {
    {
        std::unique_lock lock(settings_mutex_);
        settings_ = settings;
    }
    signal_->channel.try_send(boost::system::error_code{});
    if (!settings.schedule_enabled) return;
    if (scheduler_started_.exchange(true)) return;
    // running is set before closed is read, while the destructor sets closed before it reads
    // running. So either the close is seen here and nothing is spawned, or the destructor sees
    // running and waits.
    signal_->running.store(true);
    if (signal_->closed.load()) {
        signal_->running.store(false);
        return;
    }
    runtime::spawn(scheduler(signal_), "auto backup scheduler");
}

// Waits for settings while the schedule is off, otherwise for the interval or new settings,
// whichever comes first. The coroutine holds its own reference to the signal, so clearing running
// on the way out stays valid even if the manager is destroyed right after.
runtime::Task<void> AutoBackupManager::scheduler(std::shared_ptr<Signal> signal) {
    using namespace asio::experimental::awaitable_operators;
    struct Done {
        Signal& s;
        ~Done() { s.running.store(false); }
    } done{*signal};
    // as_tuple returns errors as values. A thrown error would count as a failed branch of the ||
    // below, which would then go on waiting for the timer instead of ending on a closed channel.
    auto wake = [&]() { return signal->channel.async_receive(asio::as_tuple(asio::use_awaitable)); };
    for (;;) {
        if (signal->closed.load()) co_return;
        AutoBackupSettings current = settings();
        if (!current.schedule_enabled) {
            auto [ec] = co_await wake();
            if (ec) co_return;
            continue;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(schedule_interval(current.interval_hours, timing_.hour));
        auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wake());
        // Index 1 means the wake-up won. The timer then starts anew with the settings just read,
        // even if they are unchanged: with 24 hours, settings arriving after 23 put the next
        // backup at hour 47.
        if (outcome.index() == 1) {
            auto [ec] = std::get<1>(outcome);
            if (ec) co_return;
            continue;
        }
        if (signal->closed.load()) co_return;
        if (auto made = co_await run_auto_backup(AutoBackupReason::Scheduled); !made)
            NV_LOG_WARN(Backup, "Scheduled auto backup failed: {}", made.error().render());
    }
}

bool AutoBackupManager::too_soon() const {
    std::int64_t last = last_backup_.load();
    if (last == 0) return false;
    std::int64_t now = ticks(timing_.now());
    auto spacing = std::chrono::duration_cast<std::chrono::nanoseconds>(timing_.min_spacing).count();
    return now - last < spacing;
}

// A backup that is switched off or comes too soon after the last one is skipped and reported as
// success. The spacing holds across all reasons, so a backup after a change can also make a
// scheduled one skip.
runtime::Task<Status> AutoBackupManager::run_auto_backup(AutoBackupReason reason) {
    AutoBackupSettings current = settings();
    bool allowed = reason == AutoBackupReason::Scheduled ? current.schedule_enabled : current.on_change;
    if (!allowed || too_soon()) co_return Status{};
    auto guard = co_await run_lock_.lock();
    // Checked again because another backup may have finished while this one waited for the lock;
    // without it, several triggers at once would each make an archive.
    if (too_soon()) co_return Status{};

    auto archive = co_await backup::create_backup_archive();
    if (!archive) {
        NV_LOG_ERROR(Backup, "Failed to create local backup: {}", archive.error().render());
        co_return std::unexpected(std::move(archive.error()));
    }
    auto folder = dirs::local_backup_dir();
    if (!folder) {
        (void)backup::discard_backup_archive(*archive);
        co_return std::unexpected(std::move(folder.error()));
    }
    std::string name = auto_backup_file_name(archive->file_name, reason);
    fs::path destination = *folder / name;
    auto moved = co_await backup::move_backup_file(archive->path, destination);
    // The temporary archive is discarded whether or not the move worked. Its own failure is logged
    // only beside a failed move and never decides the result.
    auto removed = backup::discard_backup_archive(*archive);
    if (!moved) {
        NV_LOG_ERROR(Backup, "Failed to move local backup file to {}: {}", destination.string(),
                     moved.error().render());
        if (!removed)
            NV_LOG_WARN(Backup, "Failed to remove temp backup file after move error: {}",
                        removed.error().render());
        co_return moved;
    }
    // Set only after the file is in its place, so a failed attempt does not hold back the next
    // one.
    last_backup_.store(ticks(timing_.now()));

    // Runs after the move, so the new file counts among those kept, and still under the lock, so
    // two prunings cannot overlap. The backup exists by now, so a failure here is only logged.
    Status pruned =
        co_await runtime::run_blocking_result([dir = *folder] { return prune_auto_backups_in(dir); });
    if (!pruned) NV_LOG_WARN(Backup, "Failed to cleanup old auto backups: {}", pruned.error().render());
    NV_LOG_INFO(Backup, "Auto backup created ({}): {}", reason_log_name(reason), name);
    co_return Status{};
}

AutoBackupManager& auto_backup_manager() {
    static AutoBackupManager* manager = new AutoBackupManager();  // lives to the process end
    return *manager;
}

// The scheduler does not read the configuration itself, so changed settings take effect only once
// this has run.
runtime::Task<void> refresh_auto_backup_settings() {
    const config::Config* store = co_await config::global_config();
    auto doc = store->pallow_draft().latest();
    auto_backup_manager().apply_settings(auto_backup_settings_from(*doc));
}

void trigger_auto_backup(AutoBackupReason reason) {
    // The reason is passed as an argument because the lambda is a temporary: a capture would be
    // gone once this statement ends, while a parameter is kept in the coroutine's own frame.
    runtime::spawn(
        [](AutoBackupReason r) -> runtime::Task<void> {
            if (auto made = co_await auto_backup_manager().run_auto_backup(r); !made) {
                NV_LOG_WARN(Backup, "Auto backup execution failed ({}): {}", reason_log_name(r),
                            made.error().render());
            }
        }(reason),
        "auto backup");
}

void start_auto_backups() {
    runtime::spawn(refresh_auto_backup_settings(), "auto backup settings");
}

}  // namespace norvane::auto_backup
