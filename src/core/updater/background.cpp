// The background update task: every six hours (plus up to half an hour) it
// checks, downloads a new package and keeps it for the next start.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cctype>

#include "libs/logging/log.hpp"
#include "libs/random/random.hpp"
#include "src/core/updater/cache.hpp"
#include "src/core/updater/updater.hpp"
#include "src/core/updater/version.hpp"

namespace norvane::updater {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Takes the notes by value, so lowercasing changes only the copy and the match ignores ASCII case.
// The unsigned char parameter matters because std::tolower is undefined for negative values other
// than EOF.
bool mentions_breaking_change(std::string notes) {
    std::transform(notes.begin(), notes.end(), notes.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return notes.find("break change") != std::string::npos;
}

}  // namespace

// Cancels a running download before deleting the folder. The token is swapped out under the lock
// and cancelled after the lock is released; the swap leaves the slot empty, so a second reset has
// nothing to cancel.
void Updater::reset_pending_update() {
    std::optional<CancelToken> token;
    {
        std::lock_guard guard(pending_.lock);
        token.swap(pending_.download_token);
    }
    if (token) token->cancel();
    pending_.pending = false;
    clear_update_cache();
}

runtime::Task<Status> Updater::download_update_in_background() {
    CancelToken token;
    // Registered before the first suspension, so a reset that arrives during the settings read or
    // the check can already cancel this cycle.
    pending_.register_token(token);
    auto settings = co_await read_settings();
    if (!settings.auto_check_update.value_or(true)) {
        NV_LOG_DEBUG(System, "Silent update skipped: auto_check_update is false");
        co_return Status{};
    }
    // Once a package is ready, later cycles stop here without a request until reset_pending_update
    // lowers the flag.
    if (pending_.pending) {
        NV_LOG_DEBUG(System, "Silent update skipped: update already pending");
        co_return Status{};
    }
    NV_LOG_INFO(System, "Silent updater: checking for updates...");
    auto checked = co_await check_update_for_updater();
    if (!checked) {
        NV_LOG_WARN(System, "Silent updater: check failed: {}", checked.error().message());
        co_return fail(std::move(checked.error()));
    }
    if (!*checked) {
        NV_LOG_INFO(System, "Silent updater: no update available");
        co_return Status{};
    }
    UpdateOffer offer = std::move(**checked);
    NV_LOG_INFO(System, "Silent updater: update available: v{}", offer.version);
    // Such a release is neither downloaded nor marked pending, so a later cycle that gets the same
    // offer notifies again.
    if (offer.notes && mentions_breaking_change(*offer.notes)) {
        NV_LOG_INFO(System, "Silent updater: breaking change detected in v{}, notifying frontend",
                    offer.version);
        if (hooks_.notify_info)
            hooks_.notify_info("New version v" + offer.version +
                               " contains breaking changes. Please update manually.");
        co_return Status{};
    }
    if (load_pending_update(offer)) {
        NV_LOG_INFO(System, "Silent updater: v{} already cached", offer.version);
    } else {
        NV_LOG_INFO(System, "Silent updater: downloading v{}...", offer.version);
        // The first side to finish cancels the other. Index 0 holds the download result, index 1
        // means the token fired, and in that case nothing has been stored.
        auto raced = co_await (download_update_package(offer) || token.wait());
        if (raced.index() == 1) {
            NV_LOG_INFO(System, "Silent updater: download cancelled");
            co_return Status{};
        }
        auto& bytes = std::get<0>(raced);
        if (!bytes) co_return fail(std::move(bytes.error()));
        NV_LOG_INFO(System, "Silent updater: download complete");
        if (auto stored = store_pending_update(*bytes, offer.version); !stored) co_return stored;
    }
    auto guard = co_await hooks_.lock_config_update();
    // The token is read again because a cancel can come after the download has won the race, and
    // the cached path has no race at all. The guard stays held until the pending flag is set, so
    // the settings read here and the flag belong to one locked step.
    bool discard = token.cancelled();
    if (!discard) {
        auto now = co_await read_settings();
        discard = !now.auto_check_update.value_or(true);
    }
    if (discard) {
        NV_LOG_INFO(System, "Silent updater: auto check was disabled, discarding v{}", offer.version);
        clear_update_cache();
        co_return Status{};
    }
    pending_.pending = true;
    NV_LOG_INFO(System, "Silent updater: v{} ready for startup install on next launch", offer.version);
    co_return Status{};
}

runtime::Task<void> Updater::background_update_task() {
    // Without a line to ask there is nothing to check: every cycle would fail
    // with a text that reads like a network fault.
    if (builtin_update_lines().empty()) {
        NV_LOG_INFO(System, "Silent updater: updates are not configured in this build");
        co_return;
    }
    NV_LOG_INFO(System, "Silent updater: background task started");
    co_await runtime::sleep_for(settings_.timings.first_cycle);
    while (true) {
        // A failed cycle is only logged; the loop goes on and tries again after the normal pause.
        if (auto cycle = co_await download_update_in_background(); !cycle)
            NV_LOG_WARN(System, "Silent updater: cycle error: {}", cycle.error().message());
        std::uint8_t r[2] = {};
        (void)random::secure_random_bytes(r);
        auto jitter_ms = settings_.timings.cycle_jitter.count();
        // Scales a 16-bit random number to the range from 0 up to, but not including, jitter_ms.
        // With a jitter of 1800000 ms, bytes 0x80 0x00 give 32768 * 1800000 / 65536 = 900000 ms.
        // Zero bytes add nothing, and a jitter of zero or less skips the arithmetic.
        std::int64_t extra = jitter_ms > 0 ? (std::int64_t(r[0]) << 8 | r[1]) * jitter_ms / 65536 : 0;
        co_await runtime::sleep_for(settings_.timings.cycle_pause + std::chrono::milliseconds(extra));
    }
}

runtime::Task<bool> Updater::offer_cached_update(std::function<bool(const std::string& version)> ask_user) {
    auto settings = co_await read_settings();
    auto meta = read_pending_update_meta();
    if (!meta) co_return false;
    // Drops a package that is no longer wanted or no longer newer, for example a cached 1.4.0 when
    // 1.4.0 is already running.
    if (!settings.auto_check_update.value_or(true) || !is_newer_than_running(meta->version)) {
        clear_update_cache();
        co_return false;
    }
    if (!ask_user) co_return false;
    // The user may leave the question open for long: wait on the blocking pool.
    bool install = co_await runtime::run_blocking([&ask_user, &meta] { return ask_user(meta->version); });
    // Declining keeps the cache, so the same package can be offered at the next start.
    if (!install) {
        NV_LOG_INFO(System, "User skipped update install, starting normally");
        co_return false;
    }
    // The metadata on disk holds no signature, so a current offer is needed to verify the cached
    // package. Without one the package cannot be used and is deleted.
    auto offer = co_await check_update_for_updater();
    if (!offer || !*offer) {
        if (!offer) NV_LOG_WARN(System, "Startup update check failed: {}", offer.error().render());
        clear_update_cache();
        co_return false;
    }
    auto bytes = load_pending_update(**offer);
    if (!bytes) co_return false;
    if (hooks_.splash) hooks_.splash->show((**offer).version);
    auto installed =
        co_await runtime::with_timeout(install_update_blocking(std::move(**offer), std::move(*bytes)),
                                       settings_.timings.startup_install_wait);
    // The outer result tells whether the wait ended in time, the inner one whether the install
    // worked. Either failure leaves the package in the cache and lets the normal start continue.
    if (!installed || !*installed) {
        NV_LOG_WARN(System, "Startup update install failed: {}",
                    installed ? installed->error().render() : std::string("install timed out (30s)"));
        if (hooks_.splash) hooks_.splash->close();
        co_return false;
    }
    clear_update_cache();
    co_return true;
}

}  // namespace norvane::updater
