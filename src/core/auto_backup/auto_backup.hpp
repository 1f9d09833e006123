#pragma once
// Local backups the program makes on its own: every few hours when the
// schedule is on, and after the global Merge or Script file was saved. They
// carry "-auto-" and their reason in the file name, are at least 60 seconds
// apart (by the monotonic clock) and only the newest 20 are kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "libs/draft/async_mutex.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::auto_backup {

enum class AutoBackupReason : std::uint8_t { Scheduled = 0, GlobalMerge = 1, GlobalScript = 2 };
// "Scheduled", "GlobalMerge", "GlobalScript"
std::string_view reason_log_name(AutoBackupReason reason);
// "scheduled", "merge", "script"
std::string_view reason_file_word(AutoBackupReason reason);

struct AutoBackupSettings {
    std::uint64_t interval_hours = 24;  // 1 to 168
    bool schedule_enabled = false;
    bool on_change = true;

    friend bool operator==(const AutoBackupSettings&, const AutoBackupSettings&) = default;
};
AutoBackupSettings auto_backup_settings_from(const config::IPallow& settings);

// "x-backup-2025-01-31_13-05-09.zip" -> "x-backup-2025-01-31_13-05-09-auto-merge.zip".
std::string auto_backup_file_name(std::string_view archive_name, AutoBackupReason reason);

// Automatic backups kept in the backup folder.
inline constexpr std::size_t kKeptAutoBackups = 20;

// Removes the oldest automatic backups of `folder` beyond the newest 20.
// Blocking.
Status prune_auto_backups_in(const std::filesystem::path& folder);

class AutoBackupManager {
public:
    struct Timing {
        // The length of one hour of the schedule; tests shorten it.
        std::chrono::steady_clock::duration hour = std::chrono::hours(1);
        std::chrono::steady_clock::duration min_spacing = std::chrono::seconds(60);
        std::function<std::chrono::steady_clock::time_point()> now = [] {
            return std::chrono::steady_clock::now();
        };
    };

    AutoBackupManager();
    explicit AutoBackupManager(Timing timing);
    ~AutoBackupManager();

    AutoBackupSettings settings() const;
    // Stores the settings, wakes the scheduler (restarting its countdown) and
    // starts it the first time the schedule is found enabled.
    void apply_settings(AutoBackupSettings settings);

    // One automatic backup when the reason's setting allows it and the last
    // one is at least the spacing old; a skipped backup is a success.
    runtime::Task<Status> run_auto_backup(AutoBackupReason reason);

    // Ends the scheduler (tests; the program keeps it to the end).
    void close();
    bool scheduler_started() const { return scheduler_started_.load(); }

private:
    struct Signal;
    runtime::Task<void> scheduler(std::shared_ptr<Signal> signal);
    bool too_soon() const;

    Timing timing_;
    mutable std::shared_mutex settings_mutex_;
    AutoBackupSettings settings_;
    std::shared_ptr<Signal> signal_;
    draft::AsyncMutex run_lock_;
    // Monotonic nanoseconds of the last automatic backup; 0 while none.
    std::atomic<std::int64_t> last_backup_{0};
    std::atomic<bool> scheduler_started_{false};
};

// The process-wide manager, built on first use.
AutoBackupManager& auto_backup_manager();

// Reads the three settings (the open draft if any) and applies them. Called
// once at start and after every applied settings patch.
runtime::Task<void> refresh_auto_backup_settings();

// Starts a backup for a saved global Merge or Script file; a failure is logged.
void trigger_auto_backup(AutoBackupReason reason);

// The start of automatic backups with the program's background work.
void start_auto_backups();

}  // namespace norvane::auto_backup
