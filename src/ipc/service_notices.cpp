/*
 * Holds two pending notices in process-wide state, a fallback text and a repair flag, and hands
 * each out by reading and clearing it in one step. A newer text replaces one not yet taken. The
 * text is stored raw, sorted into a kind only when taken, and then written as JSON.
 */
#include "src/ipc/service_notices.hpp"

#include <atomic>
#include <mutex>

#include "src/ipc/results.hpp"

namespace norvane::ipc {

// Classification depends on this exact wording, so a change of length stops the build.
static_assert(kCoreRejectedPrefix.size() == 28);
static_assert(kNotAutoStartedSentence.size() == 64);

namespace {

std::mutex g_fallback_mutex;
std::optional<std::string> g_fallback_reason;
std::atomic<bool> g_repair_pending{false};

}  // namespace

void store_service_fallback_reason(std::string reason) {
    std::lock_guard lock(g_fallback_mutex);
    g_fallback_reason = std::move(reason);
}

void clear_service_fallback_reason() {
    std::lock_guard lock(g_fallback_mutex);
    g_fallback_reason.reset();
}

void set_service_repair_pending(bool pending) {
    g_repair_pending.store(pending);
}

ServiceFallbackNotice classify_service_fallback_reason(std::string text) {
    // Tested first, so a rejection that also contains the other sentence stays CoreRejected and
    // keeps its whole text.
    if (text.starts_with(kCoreRejectedPrefix))
        return {ServiceFallbackNotice::Kind::CoreRejected, std::move(text)};
    if (text.find(kNotAutoStartedSentence) != std::string::npos)
        return {ServiceFallbackNotice::Kind::NotAutoStarted, {}};
    return {ServiceFallbackNotice::Kind::Unavailable, {}};
}

std::optional<ServiceFallbackNotice> take_service_fallback_notice() {
    std::optional<std::string> text;
    {
        std::lock_guard lock(g_fallback_mutex);
        // Swapping with an empty optional takes and clears under one lock; classification then
        // runs without holding it.
        text.swap(g_fallback_reason);
    }
    if (!text) return std::nullopt;
    return classify_service_fallback_reason(std::move(*text));
}

bool take_service_repair_notice() {
    return g_repair_pending.exchange(false);
}

void write_json(std::string& out, const ServiceFallbackNotice& notice) {
    switch (notice.kind) {
        case ServiceFallbackNotice::Kind::Unavailable:
            out += R"({"kind":"unavailable"})";
            return;
        case ServiceFallbackNotice::Kind::NotAutoStarted:
            out += R"({"kind":"notAutoStarted"})";
            return;
        case ServiceFallbackNotice::Kind::CoreRejected:
            out += R"({"kind":"coreRejected","reason":)";
            write_json(out, notice.reason);
            out += '}';
            return;
    }
}

}  // namespace norvane::ipc
