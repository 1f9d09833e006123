// Update lines: the known lines, the random host label, the probes and the
// order in which the update code tries the lines.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <chrono>

#include "libs/codec/ascii.hpp"
#include "libs/logging/log.hpp"
#include "libs/random/random.hpp"
#include "src/core/updater/prefs.hpp"
#include "src/core/updater/updater.hpp"

namespace norvane::updater {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The timeout is the caller's choice, so a probe can give up sooner than other requests, while the
// connect ceiling, the roots file and the HTTPS-only rule come out the same for both proxy
// choices. A failed build comes back as the error in the Result.
runtime::Task<Result<net::HttpClient>> Updater::build_update_http_client(
    bool bypass_proxy, std::chrono::milliseconds timeout) const {
    net::HttpClientOptions options;
    options.timeout = timeout;
    options.user_agent = fmt::format("Norvane/{} (update)", settings_.running_version);
    options.proxy = bypass_proxy ? net::ProxyChoice::None : net::ProxyChoice::System;
    options.https_only = true;
    options.roots_file = settings_.roots_file;
    options.connect_ceiling = settings_.timings.connect_ceiling;
    auto client = co_await net::build_http_client(std::move(options));
    co_return client;
}

std::vector<UpdateLine> Updater::builtin_update_lines() const {
    std::vector<UpdateLine> lines = settings_.builtin_lines;
    auto prefs = read_update_prefs();
    if (!prefs.lines) return lines;
    for (auto& line : *prefs.lines) {
        // The check runs against the growing list, so a stored line is dropped when its id or its
        // base matches a built-in line or a stored line added before it. Built-in lines therefore
        // win every clash and stay in front.
        bool repeated = std::any_of(lines.begin(), lines.end(), [&](const UpdateLine& known) {
            return known.id == line.id || known.base == line.base;
        });
        if (repeated || !line.base.starts_with("https://")) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string Updater::resolve_line_base_url(const UpdateLine& line) {
    constexpr std::string_view kScheme = "https://";
    if (!line.rand_label || !line.base.starts_with(kScheme)) return line.base;
    std::string_view rest = std::string_view(line.base).substr(kScheme.size());
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return line.base;
    std::string_view parent = rest.substr(dot + 1);
    // The path is cut off first, so that a dot in it cannot pass for a dot in the parent host.
    std::string_view host = parent.substr(0, parent.find('/'));
    if (host.find('.') == std::string_view::npos) return line.base;

    std::string label;
    {
        // Probes run as separate tasks and share one label. The lock keeps two of them from
        // replacing it at once, and lines resolved within label_ttl get the same label.
        std::lock_guard lock(label_mutex_);
        auto now = Clock::now();
        if (label_ && now - label_->second < settings_.timings.label_ttl) {
            label = label_->first;
        } else {
            std::uint8_t bytes[5];
            if (!random::secure_random_bytes(bytes)) {
                // When the random source fails, the five lowest bytes of the wall clock in
                // nanoseconds fill the label instead, lowest byte first. Either way the label is
                // ten hex digits long.
                auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
                std::uint64_t n = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
                for (auto& b : bytes) {
                    b = static_cast<std::uint8_t>(n & 0xFF);
                    n >>= 8;
                }
            }
            label = codec::hex_lower(bytes);
            label_ = {label, Clock::now()};
        }
    }
    return fmt::format("https://{}.{}", label, parent);
}

// Takes the line by value so that the coroutine owns its copy across each suspension. An empty
// result means that the client could not be built, the request failed or the status was outside
// 200 to 299.
runtime::Task<std::optional<std::uint32_t>> Updater::probe_update_line(UpdateLine line) {
    auto client = co_await build_update_http_client(true, settings_.timings.probe_timeout);
    if (!client) co_return std::nullopt;
    // The clock starts once the client exists, so building it does not count towards the latency.
    auto start = Clock::now();
    std::string url = resolve_line_base_url(line) + "/ping.txt";
    net::HttpClient::StreamHandlers handlers;
    auto status = co_await client->get_stream(url, {}, std::move(handlers));
    if (!status || *status < 200 || *status > 299) co_return std::nullopt;
    auto elapsed = Clock::now() - start;
    if (elapsed < Clock::duration::zero()) co_return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    co_return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, UINT32_MAX));
}

// Without force, a result younger than probe_cache_ttl is returned as it is. A forced run skips
// that lookup but still stores its result, so later unforced calls profit from it.
runtime::Task<std::vector<UpdateLineStatus>> Updater::probe_update_lines(bool force) {
    if (!force) {
        std::lock_guard lock(probe_cache_mutex_);
        if (probe_cache_ && Clock::now() - probe_cache_->at < settings_.timings.probe_cache_ttl)
            co_return probe_cache_->statuses;
    }
    auto lines = builtin_update_lines();
    // All probes at once: each runs as its own task and reports into its slot.
    std::vector<UpdateLineStatus> statuses;
    for (auto& line : lines) statuses.push_back({line, std::nullopt});
    if (!lines.empty()) {
        auto executor = co_await boost::asio::this_coro::executor;
        using Done =
            boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;
        // With room for one message per line, try_send finds space even if every probe ends before
        // the first receive below.
        auto done = std::make_shared<Done>(executor, lines.size());
        auto results = std::make_shared<std::vector<std::optional<std::uint32_t>>>(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            boost::asio::co_spawn(
                executor,
                [this, line = lines[i]]() -> runtime::Task<std::optional<std::uint32_t>> {
                    co_return co_await probe_update_line(line);
                },
                [results, done, i](std::exception_ptr, std::optional<std::uint32_t> r) {
                    (*results)[i] = r;
                    // The result is stored before the message is sent, so the receiver finds the
                    // slot filled. A probe that ends with an exception delivers an empty optional
                    // and counts as a line without an answer.
                    done->try_send(boost::system::error_code{}, i);
                });
        }
        // Counts messages and ignores which probe sent them: after lines.size() receives every
        // slot is final.
        for (std::size_t n = 0; n < lines.size(); ++n)
            co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        for (std::size_t i = 0; i < lines.size(); ++i) statuses[i].latency_ms = (*results)[i];
    }
    {
        std::lock_guard lock(probe_cache_mutex_);
        probe_cache_ = ProbeCache{Clock::now(), statuses};
    }
    co_return statuses;
}

// Sorts by three keys: lines that answered, then lines with a random label, then lower latency. A
// labelled line at 90 ms thus precedes an unlabelled one at 10 ms. Ties keep their incoming order,
// since the sort is stable.
std::vector<UpdateLine> move_preferred_line_first(std::vector<UpdateLineStatus> statuses,
                                                  const std::string& choice) {
    std::stable_sort(statuses.begin(), statuses.end(),
                     [](const UpdateLineStatus& a, const UpdateLineStatus& b) {
                         bool ua = !a.latency_ms, ub = !b.latency_ms;
                         if (ua != ub) return !ua;
                         bool fa = !a.line.rand_label, fb = !b.line.rand_label;
                         if (fa != fb) return !fa;
                         if (!ua && *a.latency_ms != *b.latency_ms) return *a.latency_ms < *b.latency_ms;
                         return false;
                     });
    if (choice != "auto") {
        auto it = std::find_if(statuses.begin(), statuses.end(),
                               [&](const UpdateLineStatus& s) { return s.line.id == choice; });
        // Rotating moves only the chosen line to the front, even if it did not answer, and leaves
        // the others in sorted order. An unknown choice changes nothing.
        if (it != statuses.end()) std::rotate(statuses.begin(), it, it + 1);
    }
    std::vector<UpdateLine> out;
    for (auto& s : statuses) out.push_back(std::move(s.line));
    return out;
}

runtime::Task<std::vector<UpdateLine>> Updater::order_update_lines() {
    auto statuses = co_await probe_update_lines(false);
    co_return move_preferred_line_first(std::move(statuses), read_selected_update_line());
}

// Checks the choice, saves it and only then drops the caches, so a refused or unsaved choice
// leaves them as they were.
Status Updater::store_update_line_choice(const std::string& choice) {
    if (choice != "auto") {
        auto known = builtin_update_lines();
        if (std::none_of(known.begin(), known.end(), [&](const UpdateLine& l) { return l.id == choice; }))
            return fail("unknown update line " + choice);
    }
    {
        // Held from read to save, so that another holder of this lock cannot change the
        // preferences in between and have its change overwritten.
        std::lock_guard lock(update_prefs_lock());
        UpdatePrefs prefs = read_update_prefs();
        prefs.line = choice;
        if (auto saved = save_update_prefs_file(prefs); !saved) return saved;
    }
    {
        std::lock_guard lock(probe_cache_mutex_);
        probe_cache_.reset();
    }
    {
        std::lock_guard lock(check_cache_mutex_);
        check_cache_.reset();
    }
    return {};
}

}  // namespace norvane::updater
