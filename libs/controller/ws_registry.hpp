#pragma once
// The registry of open controller streams: stream identifier to the stream's
// connection (its sending side), and the process-wide table of the readers'
// one-shot cancellation signals. Both are sharded maps, one lock per shard,
// never held across a wait.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/controller/stream_id.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::controller {

class WsConnection;
class Mihomo;

struct WsEntry {
    std::shared_ptr<WsConnection> connection;
    // The window whose page receives the stream's messages.
    std::string window_label;
};

class WsConnectionMap {
public:
    static constexpr std::size_t kShards = 16;

    WsConnectionMap() = default;
    WsConnectionMap(const WsConnectionMap&) = delete;
    WsConnectionMap& operator=(const WsConnectionMap&) = delete;

    // Replaces an entry with the same identifier.
    void insert(const StreamId& id, WsEntry entry);
    std::shared_ptr<WsConnection> get(const StreamId& id) const;
    bool contains(const StreamId& id) const;
    void remove(const StreamId& id);
    // Shard by shard, in shard order.
    std::vector<StreamId> list_identifiers() const;
    std::vector<StreamId> identifiers_of_window(std::string_view window_label) const;
    // Takes every entry out, shard by shard; returns the identifiers removed.
    std::vector<StreamId> clear();

    // Tells registries apart in the cancellation table.
    std::uintptr_t identity() const { return reinterpret_cast<std::uintptr_t>(this); }

    // Reader tasks that have started and not yet ended.
    int running_readers() const { return running_readers_.load(); }
    void reader_started() { running_readers_.fetch_add(1); }
    void reader_ended() { running_readers_.fetch_sub(1); }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<StreamId, WsEntry, StreamIdHash> entries;
    };
    Shard& shard(const StreamId& id) { return shards_[StreamIdHash{}(id) % kShards]; }
    const Shard& shard(const StreamId& id) const { return shards_[StreamIdHash{}(id) % kShards]; }

    std::array<Shard, kShards> shards_;
    std::atomic<int> running_readers_{0};
};

// A one-shot signal without data. The receiver resolves when the sender
// fires or is released without firing; both stop the reader.
class CancelSignal : public std::enable_shared_from_this<CancelSignal> {
public:
    // The waiting side runs on `executor` (the stream's strand).
    explicit CancelSignal(boost::asio::any_io_executor executor);

    // Sends the signal (once; later calls do nothing).
    void fire();
    bool fired() const { return fired_.load(); }
    // Waits on the executor given at construction until fired; returns at
    // once when it already was. Cancellable.
    runtime::Task<void> wait();

private:
    boost::asio::any_io_executor executor_;
    boost::asio::steady_timer timer_;
    std::atomic<bool> fired_{false};
};

// The sending end: releasing it without firing counts as firing.
class CancelSender {
public:
    explicit CancelSender(std::shared_ptr<CancelSignal> signal) : signal_(std::move(signal)) {}
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&& other) noexcept;
    ~CancelSender();
    void fire();

private:
    std::shared_ptr<CancelSignal> signal_;
};

struct CancelKey {
    std::uintptr_t registry = 0;
    StreamId id;
    friend bool operator==(const CancelKey&, const CancelKey&) = default;
};

class WsCancelTable {
public:
    static WsCancelTable& global();

    // Replaces (and so releases) a sender stored under the same key.
    void register_sender(const CancelKey& key, CancelSender sender);
    // Takes the entry out and fires it; an absent key does nothing.
    void cancel(const CancelKey& key);
    // Takes the entry out and releases it without an explicit signal.
    void forget(const CancelKey& key);
    bool contains(const CancelKey& key) const;
    std::size_t size_for(std::uintptr_t registry) const;

private:
    struct KeyHash {
        std::size_t operator()(const CancelKey& key) const noexcept;
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<CancelKey, CancelSender, KeyHash> entries;
    };
    static constexpr std::size_t kShards = 16;
    Shard& shard(const CancelKey& key) { return shards_[KeyHash{}(key) % kShards]; }
    std::array<Shard, kShards> shards_;
};

void cancel_ws_reader(const CancelKey& key);
void forget_ws_cancel(const CancelKey& key);

// Stops every registered stream of the plugin: the registry is cleared, then
// each reader is signalled. Sends no close message and waits for nothing.
void clear_all_ws_connections(Mihomo& mihomo);
// The same for the streams whose messages go to one window's page: used
// when that page reloads or the window closes.
void cancel_window_streams(Mihomo& mihomo, std::string_view window_label);

// Lists the open streams in the trace log every `interval` (first at once)
// while trace logging is on; ends once the registry is gone.
runtime::Task<void> log_ws_connection_ids(std::weak_ptr<WsConnectionMap> registry,
                                          std::chrono::nanoseconds interval);

}  // namespace norvane::controller
