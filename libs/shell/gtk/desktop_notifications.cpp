// Desktop notifications through libnotify, kept off the main loop: libnotify
// asks the notification service over the session bus and waits for its reply
// with only the bus's default limit (25 s), so its calls run on a thread of
// their own and the caller learns the outcome within our own limit.

#include <glib.h>
#include <libnotify/notify.h>
#include <pthread.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "libs/codec/outside_text.hpp"
#include "libs/shell/gtk/gtk_services.hpp"

namespace norvane::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The one answer a notification's caller gets: from the service, or from the
// time limit, whichever comes first.
class Answer {
public:
    explicit Answer(Notifications::Outcome outcome) : outcome_(std::move(outcome)) {}

    void give(Status shown) {
        if (given_.exchange(true)) return;
        if (outcome_) outcome_(std::move(shown));
    }

private:
    std::atomic<bool> given_{false};
    Notifications::Outcome outcome_;
};

struct Job {
    std::string app_name;
    std::string title;
    std::string body;
    std::shared_ptr<Answer> answer;
};

Status show_through_libnotify(const Job& job) {
    if (!notify_is_initted() && !notify_init(job.app_name.c_str()))
        return fail("the desktop notification service is not available");
    // Notification servers read the body as markup; names from profiles must
    // show as they are.
    gchar* escaped = g_markup_escape_text(job.body.c_str(), -1);
    NotifyNotification* note = notify_notification_new(job.title.c_str(), escaped, nullptr);
    g_free(escaped);
    GError* error = nullptr;
    gboolean shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (shown) return {};
    std::string text = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return fail(fmt::format("the notification was not shown: {}", text));
}

// The thread that makes every libnotify call: its state (the bus proxy, the
// shown notifications) is the process's, and a call may wait on the service
// far longer than any caller may. It runs a loop of its own, so that the bus
// proxy follows the service's comings and goings between notifications.
class NotificationThread {
public:
    // Lives as long as the process: a call to a silent service may still be
    // waiting when everything else has gone.
    static NotificationThread& instance() {
        static auto* thread = new NotificationThread();
        return *thread;
    }

    // Queues the job. While the service has kept a call waiting beyond the
    // limit, it is not asked again: the job fails at once.
    Status submit(Job job, std::chrono::milliseconds limit) {
        std::lock_guard lock(mutex_);
        if (busy_since_ && Clock::now() - *busy_since_ > limit) {
            return fail(
                fmt::format("the desktop's notification service has not answered an earlier "
                            "notification within {} ms",
                            limit.count()));
        }
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error& e) {
                return fail(Failure("failed to start the notification thread", Failure(e.what())));
            }
            started_ = true;
        }
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, &NotificationThread::run_job, new Job(std::move(job)),
                              [](gpointer data) { delete static_cast<Job*>(data); });
        g_source_attach(source, context_);
        g_source_unref(source);
        return {};
    }

private:
    NotificationThread() : context_(g_main_context_new()) {}

    void run() {
        pthread_setname_np(pthread_self(), "quorvel-notify");
        // The bus proxy libnotify makes here delivers its signals to this
        // thread's context, never to the main loop.
        g_main_context_push_thread_default(context_);
        GMainLoop* loop = g_main_loop_new(context_, FALSE);
        g_main_loop_run(loop);
    }

    static gboolean run_job(gpointer data) {
        auto& self = instance();
        const Job& job = *static_cast<Job*>(data);
        {
            std::lock_guard lock(self.mutex_);
            self.busy_since_ = Clock::now();
        }
        Status shown = show_through_libnotify(job);
        {
            std::lock_guard lock(self.mutex_);
            self.busy_since_.reset();
        }
        job.answer->give(std::move(shown));
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_;
    std::mutex mutex_;
    std::optional<Clock::time_point> busy_since_;
    bool started_ = false;
};

struct LimitWatch {
    std::shared_ptr<Answer> answer;
    std::chrono::milliseconds limit;
};

// Gives the answer up after the limit, on the main loop.
void watch_limit(std::shared_ptr<Answer> answer, std::chrono::milliseconds limit) {
    GSource* source = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* watch = static_cast<LimitWatch*>(data);
            watch->answer->give(fail(fmt::format(
                "the desktop's notification service did not answer within {} ms", watch->limit.count())));
            return G_SOURCE_REMOVE;
        },
        new LimitWatch{std::move(answer), limit},
        [](gpointer data) { delete static_cast<LimitWatch*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

class GtkNotifications : public Notifications {
public:
    GtkNotifications(std::string app_name, std::chrono::milliseconds limit)
        : app_name_(std::move(app_name)), limit_(limit) {}

    void show(std::string_view title, std::string_view body, Outcome outcome) override {
        const bool watched = static_cast<bool>(outcome);
        auto answer = std::make_shared<Answer>(std::move(outcome));
        // The floor beneath the marking of outside text: a name its sender
        // left unmarked cannot start a line of the title or turn text around;
        // the body keeps the lines of its own layout.
        Job job{app_name_, codec::escape_controls(title),
                codec::escape_controls(body, codec::LineFeeds::Keep), answer};
        if (auto queued = NotificationThread::instance().submit(std::move(job), limit_); !queued) {
            answer->give(std::move(queued));
            return;
        }
        if (watched) watch_limit(std::move(answer), limit_);
    }

private:
    std::string app_name_;
    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<Notifications> make_gtk_notifications(std::string_view app_name,
                                                      std::chrono::milliseconds answer_limit) {
    return std::make_shared<GtkNotifications>(std::string(app_name), answer_limit);
}

}  // namespace norvane::shell
