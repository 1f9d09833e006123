#pragma once
// Refresh events coalesced: the same refresh asked for several times within
// a short window reaches the front-end once; different refreshes all arrive,
// in the order each was first asked for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace norvane::notify {

// The refresh events, by their event index.
enum class RefreshKind : std::uint8_t { Clash = 0, Pallow = 1, Profiles = 2, Proxy = 3 };

class RefreshAnnouncer : public std::enable_shared_from_this<RefreshAnnouncer> {
public:
    static constexpr std::chrono::milliseconds kDefaultWindow{20};

    static std::shared_ptr<RefreshAnnouncer> create(
        std::chrono::steady_clock::duration window = kDefaultWindow);

    // Queues the kind unless it is queued already; the first kind of a new
    // batch starts the task that sends the batch once the window has passed.
    void announce(RefreshKind kind);

private:
    explicit RefreshAnnouncer(std::chrono::steady_clock::duration window) : window_(window) {}
    void flush_now();

    std::chrono::steady_clock::duration window_;
    std::mutex mutex_;
    std::vector<RefreshKind> queue_;
};

// The program's announcer (20 ms window).
void announce_frontend_refresh(RefreshKind kind);

}  // namespace norvane::notify
