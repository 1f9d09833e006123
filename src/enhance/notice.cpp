/*
 * Keeps one process-wide sink behind a mutex. Sending copies the shared pointer under the lock and
 * calls the sink after releasing it, so a sink may itself install another, and one replaced
 * meanwhile lives until its call ends.
 */
#include "src/enhance/notice.hpp"

#include <mutex>

namespace norvane::enhance {

namespace {

std::mutex g_sink_mutex;
std::shared_ptr<NoticeSink> g_sink;

}  // namespace

void set_notice_sink(std::shared_ptr<NoticeSink> sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

std::shared_ptr<NoticeSink> notice_sink() {
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

void send_notice(std::string_view status, std::string_view message) {
    if (auto sink = notice_sink()) sink->send_notice(status, message);
}

}  // namespace norvane::enhance
