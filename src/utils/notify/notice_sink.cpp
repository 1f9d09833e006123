/*
 * Passes notices on through one process-wide function pointer, which may be replaced while other
 * threads are posting.
 */
#include "src/utils/notify/notice_sink.hpp"

#include <atomic>

#include "libs/logging/log.hpp"

namespace norvane::notify {

namespace {

std::atomic<NoticeSink> g_sink{nullptr};

}  // namespace

void set_notice_sink(NoticeSink sink) {
    g_sink.store(sink, std::memory_order_release);
}

void post_notice(NoticeStatus status, std::string_view message) {
    // One load serves both the test and the call, so a sink removed in between can't turn into a
    // null call.
    if (auto sink = g_sink.load(std::memory_order_acquire)) {
        sink(status, message);
        return;
    }
    NV_LOG_ERROR(Frontend, "notice {} not sent: no front-end to deliver it", notice_status_key(status));
}

}  // namespace norvane::notify
