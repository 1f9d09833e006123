/*
 * Tracks the open controller streams and stops their readers. A stream appears in two places:
 * WsConnectionMap holds its connection and window label, and the global WsCancelTable holds the
 * sender that ends its reader's CancelSignal::wait(). The registry's identity joins the two, so
 * one table serves several registries. Bulk closing first takes streams out of the map and then
 * cancels their keys, which fires the signals on the readers' executors. Removed handles and
 * senders are mostly carried out of the locked section in a local, so that their destructors run
 * without a shard lock.
 */
#include "libs/controller/ws_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cstring>

#include "libs/controller/mihomo.hpp"
#include "libs/controller/plugin_log.hpp"

namespace norvane::controller {

namespace asio = boost::asio;

void WsConnectionMap::insert(const StreamId& id, WsEntry entry) {
    WsEntry replaced;
    {
        auto& s = shard(id);
        std::unique_lock lock(s.mutex);
        // try_emplace leaves `entry` untouched when the identifier is already present, which is
        // why it can still be moved from in the branch below.
        auto [it, inserted] = s.entries.try_emplace(id, std::move(entry));
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = std::move(entry);
        }
    }
    // The replaced handle is released outside the lock.
}

std::shared_ptr<WsConnection> WsConnectionMap::get(const StreamId& id) const {
    auto& s = shard(id);
    std::shared_lock lock(s.mutex);
    auto it = s.entries.find(id);
    // The caller gets its own reference, so the connection stays usable even if another thread
    // removes the entry right after the lock is released.
    return it == s.entries.end() ? nullptr : it->second.connection;
}

bool WsConnectionMap::contains(const StreamId& id) const {
    auto& s = shard(id);
    std::shared_lock lock(s.mutex);
    return s.entries.contains(id);
}

void WsConnectionMap::remove(const StreamId& id) {
    // Declared before the lock so that it is destroyed after it: the last reference to a
    // connection may go here, and its destructor must not run under the shard's mutex.
    WsEntry taken;
    auto& s = shard(id);
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return;
    taken = std::move(it->second);
    s.entries.erase(it);
    lock.unlock();
}

// Shards are locked one after another, so the result is no snapshot of the whole map: a stream
// inserted into shard 2 while shard 5 is being read is missed.
std::vector<StreamId> WsConnectionMap::list_identifiers() const {
    std::vector<StreamId> out;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        for (const auto& [id, entry] : s.entries) out.push_back(id);
    }
    return out;
}

std::vector<StreamId> WsConnectionMap::identifiers_of_window(std::string_view window_label) const {
    std::vector<StreamId> out;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        for (const auto& [id, entry] : s.entries) {
            if (entry.window_label == window_label) out.push_back(id);
        }
    }
    return out;
}

std::vector<StreamId> WsConnectionMap::clear() {
    std::vector<StreamId> removed;
    for (auto& s : shards_) {
        // The swap empties the shard in constant time under the lock. The identifiers are copied,
        // and the connections released, after unlocking at the end of each round.
        std::unordered_map<StreamId, WsEntry, StreamIdHash> taken;
        std::unique_lock lock(s.mutex);
        taken.swap(s.entries);
        lock.unlock();
        for (const auto& [id, entry] : taken) removed.push_back(id);
    }
    return removed;
}

// The timer's expiry is the largest time point, so in practice it never elapses and a wait on it
// ends by cancellation.
CancelSignal::CancelSignal(asio::any_io_executor executor)
    : executor_(executor), timer_(executor, std::chrono::steady_clock::time_point::max()) {}

void CancelSignal::fire() {
    // The exchange lets a single caller through, however many threads fire at once. The flag is
    // set before the cancel is posted, so a wait() that begins later returns at once.
    if (fired_.exchange(true)) return;
    // The timer is used on its executor only.
    asio::post(executor_, [self = shared_from_this()] { self->timer_.cancel(); });
}

runtime::Task<void> CancelSignal::wait() {
    if (fired_.load()) co_return;
    boost::system::error_code ec;
    // A fire() that lands after the check above posts its cancel to the same strand, where it
    // cannot run until this wait has started, so the wake-up is not lost. The resulting error code
    // is the normal way out and is ignored.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The signal held so far is fired before it is replaced, since dropping it counts as firing. The
// self-check keeps a self-move from firing a signal that is still in use.
CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
    if (this != &other) {
        if (signal_) signal_->fire();
        signal_ = std::move(other.signal_);
    }
    return *this;
}

CancelSender::~CancelSender() {
    // A moved-from sender holds null and fires nothing, so moving one into or out of the table
    // does not stop the reader.
    if (signal_) signal_->fire();
}

void CancelSender::fire() {
    if (signal_) signal_->fire();
}

std::size_t WsCancelTable::KeyHash::operator()(const CancelKey& key) const noexcept {
    return StreamIdHash{}(key.id) ^ (key.registry * 0x9E3779B97F4A7C15ull);
}

WsCancelTable& WsCancelTable::global() {
    static WsCancelTable* table =
        new WsCancelTable();  // never released: readers may outlive static destruction
    return *table;
}

void WsCancelTable::register_sender(const CancelKey& key, CancelSender sender) {
    // Outlives the explicit unlock below: the old sender's destructor fires its signal, and that
    // ends the earlier reader under this key outside the lock.
    std::optional<CancelSender> replaced;
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it != s.entries.end()) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(sender);
    } else {
        s.entries.emplace(key, std::move(sender));
    }
    lock.unlock();
}

void WsCancelTable::cancel(const CancelKey& key) {
    std::optional<CancelSender> taken;
    {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.entries.find(key);
        if (it == s.entries.end()) return;
        taken.emplace(std::move(it->second));
        s.entries.erase(it);
    }
    taken->fire();
}

// The sender's destructor still fires when `taken` goes out of scope, so a reader that is still
// waiting wakes just as it does after cancel().
void WsCancelTable::forget(const CancelKey& key) {
    std::optional<CancelSender> taken;
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return;
    taken.emplace(std::move(it->second));
    s.entries.erase(it);
    lock.unlock();
}

bool WsCancelTable::contains(const CancelKey& key) const {
    // shard() is not const, so the index is computed here; it must stay the same formula or
    // lookups would search the wrong shard.
    auto& s = shards_[KeyHash{}(key) % kShards];
    std::shared_lock lock(s.mutex);
    return s.entries.contains(key);
}

std::size_t WsCancelTable::size_for(std::uintptr_t registry) const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        for (const auto& [key, sender] : s.entries) n += key.registry == registry;
    }
    return n;
}

void cancel_ws_reader(const CancelKey& key) {
    WsCancelTable::global().cancel(key);
}

void forget_ws_cancel(const CancelKey& key) {
    WsCancelTable::global().forget(key);
}

void clear_all_ws_connections(Mihomo& mihomo) {
    auto& registry = *mihomo.registry();
    NV_CTL_DEBUG(kClientTarget, "start to clear all websocket connections");
    // Exactly the streams taken out are cancelled: one opened meanwhile stays
    // listed and cancellable, never dropped from the registry unannounced.
    std::vector<StreamId> ids = registry.clear();
    NV_CTL_TRACE(kClientTarget, "manage_ids: {}", stream_id_list_text(ids));
    if (plugin_log_enabled(logging::Level::Trace, kClientTarget)) {
        // Listing locks every shard in turn, so it is done only when the line will be logged. The
        // list may be non-empty if a stream was opened since clear().
        auto left = registry.list_identifiers();
        NV_CTL_TRACE(kClientTarget, "clear all done, manager_ids: {}", stream_id_list_text(left));
    }
    for (const auto& id : ids) cancel_ws_reader(CancelKey{registry.identity(), id});
}

void cancel_window_streams(Mihomo& mihomo, std::string_view window_label) {
    auto& registry = *mihomo.registry();
    std::vector<StreamId> ids = registry.identifiers_of_window(window_label);
    if (ids.empty()) return;
    NV_CTL_DEBUG(kClientTarget, "closing the streams of window {}: {}", window_label,
                 stream_id_list_text(ids));
    for (const auto& id : ids) {
        // A stream that ended after the identifiers were collected is simply absent, and both
        // calls then do nothing.
        registry.remove(id);
        cancel_ws_reader(CancelKey{registry.identity(), id});
    }
}

runtime::Task<void> log_ws_connection_ids(std::weak_ptr<WsConnectionMap> registry,
                                          std::chrono::nanoseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    while (true) {
        {
            // The strong reference lives only in this block. Held across the wait below, it would
            // keep the registry alive and this task would never end.
            auto held = registry.lock();
            if (!held) co_return;
            if (plugin_log_enabled(logging::Level::Trace, kClientTarget)) {
                auto ids = held->list_identifiers();
                NV_CTL_TRACE(kClientTarget, "mihomo ws ids: {}", stream_id_list_text(ids));
            }
        }
        // Steps from the previous due time and not from now, so the listing's own duration adds no
        // drift: with a 5 s interval the rounds are due at 0, 5, 10 and 15 s.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace norvane::controller
