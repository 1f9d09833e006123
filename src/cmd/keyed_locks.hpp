#pragma once
// One task lock per key, shared by every caller that asks for the same key
// while any of them still holds it. The entry goes with its last holder, so
// the table only ever holds the keys in use.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "libs/draft/async_mutex.hpp"

namespace norvane::cmd {

template <class Key>
class KeyedLocks {
public:
    // The lock of `key`; hold the pointer as long as its guard.
    std::shared_ptr<draft::AsyncMutex> lock_for(const Key& key) {
        std::lock_guard guard(table_->mutex);
        auto it = table_->locks.find(key);
        if (it != table_->locks.end()) {
            if (auto lock = it->second.lock()) return lock;
        }
        // The deleter keeps the table alive and removes the entry unless a
        // newer lock took the key in the meantime.
        std::shared_ptr<draft::AsyncMutex> lock(
            new draft::AsyncMutex, [table = table_, key](draft::AsyncMutex* mutex) {
                {
                    std::lock_guard guard(table->mutex);
                    auto entry = table->locks.find(key);
                    if (entry != table->locks.end() && entry->second.expired()) table->locks.erase(entry);
                }
                delete mutex;
            });
        table_->locks.insert_or_assign(key, lock);
        return lock;
    }

    // The number of keys with a live lock.
    std::size_t size() const {
        std::lock_guard guard(table_->mutex);
        return table_->locks.size();
    }

private:
    struct Table {
        std::mutex mutex;
        std::map<Key, std::weak_ptr<draft::AsyncMutex>> locks;
    };
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace norvane::cmd
