#pragma once
// Provider caches back from the service: the files the service keeps for
// remote providers are copied into the data folder, and one is installed
// only when it was read whole, stayed the same on the service, and the
// controller reported the same update time before and after the read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/draft/async_mutex.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/runstate/run_state.hpp"
#include "src/core/service/service_mode.hpp"

namespace norvane::service {

struct RemoteProviderCache {
    std::string name;
    std::string destination;
    std::string url;
    // "proxy-providers" or "rule-providers"
    std::string section;
    friend bool operator==(const RemoteProviderCache&, const RemoteProviderCache&) = default;
};

// (section, provider name) -> update time in nanoseconds since the epoch.
using ProviderUpdateStamps = std::map<std::pair<std::string, std::string>, std::optional<std::uint64_t>>;

// An RFC 3339 date-time as nanoseconds since the Unix epoch; nothing when it
// does not parse, lies before 1970 or does not fit.
std::optional<std::uint64_t> parse_rfc3339_ns(std::string_view text);

struct ProviderSyncOutcome {
    std::uint64_t synced = 0;
    std::uint64_t pending = 0;
};

struct ProviderSyncDeps {
    std::shared_ptr<ServiceMode> mode;
    runstate::RunState* run_state = nullptr;
    std::function<runtime::Task<draft::AsyncMutex::Guard>()> lock_core_operations;
    std::function<runtime::Task<Result<ProviderUpdateStamps>>()> query_stamps;
    // The remote providers of the committed runtime configuration below `home`.
    std::function<runtime::Task<Result<std::vector<RemoteProviderCache>>>(std::filesystem::path home)>
        collect;
    unsigned attempts = 4;
    std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(15);
    std::function<std::uint64_t()> now_ns = &system_now_ns;
};

class ProviderCacheSync : public std::enable_shared_from_this<ProviderCacheSync> {
public:
    explicit ProviderCacheSync(ProviderSyncDeps deps) : deps_(std::move(deps)) {}

    // Starts one background sync after `delay` unless one is scheduled already.
    void schedule(std::chrono::steady_clock::duration delay);
    runtime::Task<void> run(std::chrono::steady_clock::duration delay);
    // One attempt (numbered from 1); true asks for another.
    runtime::Task<bool> attempt(unsigned number);
    runtime::Task<Result<ProviderSyncOutcome>> attempt_body();

private:
    ProviderSyncDeps deps_;
    std::atomic<bool> scheduled_{false};
    draft::AsyncMutex lock_;
};

// The program's instance; none until the program installs it.
std::shared_ptr<ProviderCacheSync> provider_cache_sync();
void set_provider_cache_sync(std::shared_ptr<ProviderCacheSync> sync);

}  // namespace norvane::service
