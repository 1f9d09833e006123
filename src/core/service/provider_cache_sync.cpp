/*
 * Copies provider cache files from the service into the user's data folder without installing one
 * that changed meanwhile. schedule starts run, which repeats attempt while caches are pending;
 * attempt serialises the work of attempt_body under lock_. That body copies each file to a
 * temporary one between two stamp queries, verifies the copies against the stamps and the remote
 * file, then installs them under the core operations lock if session and declarations still hold.
 * parse_rfc3339_ns turns timestamps into nanoseconds since 1970, and a mutex guards the shared
 * instance.
 */
#include "src/core/service/provider_cache_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "libs/logging/log.hpp"

namespace norvane::service {

namespace fs = std::filesystem;
namespace sipc = service_ipc;
using runtime::Task;

namespace {

// The field must lie inside the text and be consumed whole: "1:" read as two characters fails.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + n, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + n;
}

// Days from 1970-01-01 to the given civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
    // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives day 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A failed open, stat or short read counts as different, and so does a missing file. The caller
// then goes on to install the copy, so a target that does not exist yet gets created.
bool same_file_content(const fs::path& a, const fs::path& b) {
    files::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    files::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (fa.get() < 0 || fb.get() < 0) return false;
    struct stat sa {
    }, sb{};
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
    std::array<char, 65536> ba{}, bb{};
    for (off_t left = sa.st_size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<off_t>(left, ba.size()));
        if (::read(fa.get(), ba.data(), n) != static_cast<ssize_t>(n)) return false;
        if (::read(fb.get(), bb.data(), n) != static_cast<ssize_t>(n)) return false;
        if (std::memcmp(ba.data(), bb.data(), n) != 0) return false;
        left -= static_cast<off_t>(n);
    }
    return true;
}

// A finished copy awaiting verification. len and modified_ns are what the service reported for the
// copied file and are compared with a later answer.
struct Staged {
    RemoteProviderCache entry;
    std::shared_ptr<SyncTempFile> temp;
    std::uint64_t len = 0;
    std::optional<std::uint64_t> modified_ns;
};

void remove_all(std::vector<Staged>& list) {
    for (auto& s : list) s.temp->remove_quietly();
    list.clear();
}

}  // namespace

// The offset is subtracted to reach UTC: "1970-01-01T01:00:00.5+01:00" gives 3600 - 3600 seconds
// plus 500000000 ns. A missing zone, trailing text or a time before 1970 gives nothing.
std::optional<std::uint64_t> parse_rfc3339_ns(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test must stay ahead of the direct indexing; digits checks its own bounds.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
        s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t frac_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            frac_ns += (s[pos] - '0') * scale;
            // After nine digits the scale is 0, so further digits are read but add nothing.
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    std::int64_t offset_s = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om))
            return std::nullopt;
        offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::int64_t secs =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset_s;
    if (secs < 0) return std::nullopt;
    auto u = static_cast<std::uint64_t>(secs);
    // Divides the limit instead of multiplying u, so the test itself cannot overflow.
    if (u >
        (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(frac_ns)) / 1'000'000'000ull)
        return std::nullopt;
    return u * 1'000'000'000ull + static_cast<std::uint64_t>(frac_ns);
}

namespace {
std::mutex g_sync_mutex;
std::shared_ptr<ProviderCacheSync> g_sync;
}  // namespace

std::shared_ptr<ProviderCacheSync> provider_cache_sync() {
    std::lock_guard lock(g_sync_mutex);
    // The caller gets its own reference, so the instance survives a replacement while in use.
    return g_sync;
}

void set_provider_cache_sync(std::shared_ptr<ProviderCacheSync> sync) {
    std::lock_guard lock(g_sync_mutex);
    g_sync = std::move(sync);
}

void ProviderCacheSync::schedule(std::chrono::steady_clock::duration delay) {
    // Calls made while a run is waiting to begin its first attempt fold into that run.
    if (scheduled_.exchange(true)) return;
    runtime::spawn(shared_from_this()->run(delay), "provider cache sync");
}

Task<void> ProviderCacheSync::run(std::chrono::steady_clock::duration delay) {
    // Keeps the object alive while the coroutine is suspended.
    auto self = shared_from_this();
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    for (unsigned n = 1; n <= deps_.attempts; ++n) {
        if (n > 1 && deps_.retry_delay.count() > 0) co_await runtime::sleep_for(deps_.retry_delay);
        if (!co_await attempt(n)) co_return;
    }
}

// True asks run for another try. Only pending caches lead to that; an error ends the run.
Task<bool> ProviderCacheSync::attempt(unsigned number) {
    Result<ProviderSyncOutcome> body;
    {
        auto guard = co_await lock_.lock();
        // Cleared before any state is read, so a request arriving during the work starts a new
        // run, which waits for lock_, instead of being lost.
        if (number == 1) scheduled_.store(false);
        body = co_await attempt_body();
    }
    if (!body) {
        NV_LOG_WARN(Service, "failed to sync provider caches from the service: {}", body.error().render());
        co_return false;
    }
    if (body->pending == 0) co_return false;
    if (number >= deps_.attempts) {
        NV_LOG_WARN(Service, "{} provider caches were not synced", body->pending);
        co_return false;
    }
    NV_LOG_INFO(Service, "{} provider caches are not ready yet; retrying", body->pending);
    co_return true;
}

Task<Result<ProviderSyncOutcome>> ProviderCacheSync::attempt_body() {
    ProviderSyncOutcome out;
    auto held = deps_.mode->owner_session();
    // Nothing is pending in this outcome, so the run ends without a warning.
    if (!held || !held->capabilities.supports_provider_caches) co_return out;
    auto credentials = deps_.mode->owner_credentials();
    if (!credentials) co_return fail(std::move(credentials.error()));
    auto session = deps_.mode->require_owner_session();
    if (!session) co_return fail(std::move(session.error()));
    fs::path home = credentials->app_data_dir;

    // Taken before the first read and again after the last, so an update during copying shows as a
    // changed stamp. Its error is examined only with the second query, where it makes the copies
    // pending rather than failing the run.
    auto first = co_await deps_.query_stamps();
    auto entries = co_await deps_.collect(home);
    if (!entries) co_return fail(std::move(entries.error()));

    std::vector<Staged> staged;
    for (const auto& entry : *entries) {
        auto temp = create_sync_temp_file(home, entry.destination);
        if (!temp) {
            NV_LOG_WARN(Service, "{}", temp.error().render());
            ++out.pending;
            continue;
        }
        auto file = std::make_shared<SyncTempFile>(std::move(*temp));
        auto reader = deps_.mode->runtime_file_reader(*credentials, *session, entry.destination);
        auto copy = co_await read_runtime_file_into(reader, *file, deps_.now_ns);
        if (auto* done = std::get_if<CopyComplete>(&copy)) {
            staged.push_back({entry, file, done->len, done->modified_ns});
        } else if (std::holds_alternative<CopySessionEnded>(copy)) {
            file->remove_quietly();
            remove_all(staged);
            co_return fail("the service session ended while provider caches were being read");
        } else {
            if (auto* failed = std::get_if<CopyFailed>(&copy))
                NV_LOG_WARN(Service, "failed to read provider cache {} into {}: {}", entry.destination,
                            file->path().string(), failed->failure.render());
            ++out.pending;
            file->remove_quietly();
        }
    }

    auto second = co_await deps_.query_stamps();
    if (!first || !second) {
        NV_LOG_WARN(Service, "provider caches were not synced: {}",
                    (!first ? first.error() : second.error()).render());
        out.pending += staged.size();
        remove_all(staged);
        co_return ProviderSyncOutcome{0, out.pending};
    }

    std::vector<Staged> ready;
    for (std::size_t i = 0; i < staged.size(); ++i) {
        auto& s = staged[i];
        auto key = std::make_pair(s.entry.section, s.entry.name);
        auto a = first->find(key);
        auto b = second->find(key);
        // A stamp present in only one query, or changed between them, rejects the copy; absent
        // from both passes. The test after it allows two seconds: with a stamp of 10 s, a file
        // modified at 12 s passes and a later one is skipped.
        bool skip = (a == first->end()) != (b == second->end()) ||
                    (a != first->end() && b != second->end() && a->second != b->second);
        // A cache written well after the controller's last update is not that update.
        if (!skip && s.modified_ns && b != second->end() && b->second &&
            *b->second <= std::numeric_limits<std::uint64_t>::max() - 2'000'000'000ull &&
            *b->second + 2'000'000'000ull < *s.modified_ns)
            skip = true;
        if (!skip) {
            auto reader = deps_.mode->runtime_file_reader(*credentials, *session, s.entry.destination);
            auto again = co_await reader(s.len);
            if (!again) {
                skip = true;
            } else if (std::holds_alternative<sipc::RuntimeFileDeclined>(*again)) {
                // Copies before this one are either removed already or in ready, so this one, the
                // later ones and ready cover the rest.
                s.temp->remove_quietly();
                for (std::size_t j = i + 1; j < staged.size(); ++j) staged[j].temp->remove_quietly();
                remove_all(ready);
                co_return fail("the service session ended while provider caches were being verified");
            } else if (auto* c = std::get_if<sipc::RuntimeFileChunk>(&*again)) {
                // Asked at the copied length, an unchanged file has no more bytes and reports the
                // same length and modification time.
                skip = !(c->hex.empty() && c->len == s.len && c->mtime_ns == s.modified_ns);
            } else {
                skip = true;
            }
        }
        if (skip) {
            ++out.pending;
            s.temp->remove_quietly();
        } else {
            ready.push_back(s);
        }
    }

    // Taken after the remote reads, so they do not hold up core operations, and kept until the
    // return so that the checks below still hold during the installs.
    auto lock = co_await deps_.lock_core_operations();
    std::vector<RemoteProviderCache> current;
    // With another running mode or a replaced session, current stays empty: no copy is installed,
    // and the loop below only removes the temporary files.
    if (deps_.run_state->mode() == runstate::RunningMode::Service) {
        auto now = deps_.mode->require_owner_session();
        if (now && now->token == session->token && now->generation == session->generation) {
            auto listed = co_await deps_.collect(home);
            if (!listed) {
                remove_all(ready);
                co_return fail(std::move(listed.error()));
            }
            current = std::move(*listed);
        }
    }
    for (auto& r : ready) {
        bool still_declared = std::find(current.begin(), current.end(), r.entry) != current.end();
        // An identical target is left untouched and counts as neither synced nor pending. A failed
        // rename is only logged and does not cause a retry either.
        if (still_declared && !same_file_content(r.temp->target(), r.temp->path())) {
            if (auto moved = r.temp->install(); moved)
                ++out.synced;
            else
                NV_LOG_WARN(Service, "failed to rename provider cache {} to {}: {}", r.temp->path().string(),
                            r.temp->target().string(), moved.error().render());
        }
        r.temp->remove_quietly();
    }
    co_return out;
}

}  // namespace norvane::service
