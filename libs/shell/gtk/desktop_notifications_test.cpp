// Desktop notifications never hold the main loop: on a private session bus
// with a stand-in notification service that answers, none at all, or one that
// never answers, showing returns at once, the loop goes on, and the outcome
// arrives within the limit.

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "libs/shell/gtk/gtk_services.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A session bus of the test's own, in a temporary folder, without service
// activation: a name nobody owns is unknown at once. It ends with the test's
// process.
class PrivateBus {
public:
    PrivateBus() {
        char pattern[] = "/tmp/norvane-notify-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) return;
        dir_ = made;
        const fs::path socket = dir_ / "bus";
        const fs::path config = dir_ / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket.string()
            << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        const std::string config_arg = "--config-file=" + config.string();
        // The daemon prints its address once it listens (its socket file
        // shows up a moment before that).
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (ready[1] == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(ready[1], 3);
            ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=3", config_arg.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        std::string printed;
        const auto until = Clock::now() + 30s;
        while (pid_ > 0 && printed.find('\n') == std::string::npos && Clock::now() < until) {
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const auto n = ::read(ready[0], buffer, sizeof buffer);
            if (n <= 0) break;
            printed.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(ready[0]);
        if (printed.find('\n') != std::string::npos && fs::exists(socket))
            address_ = "unix:path=" + socket.string();
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::string address_;
};

enum class Service { Answering, Absent, Silent };

// Owns the notification service's name on the bus and answers its calls as a
// notification server does, or drops them without an answer.
class StandInService {
public:
    StandInService(const std::string& address, bool answers) : answers_(answers) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            failure_ = error ? error->message : "no connection";
            if (error) g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(connection_, &StandInService::filter, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            failure_ = error ? error->message : "no reply";
            if (error) g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) failure_ = "the name is taken";
    }
    ~StandInService() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    const std::string& failure() const { return failure_; }

    // When the first call reached the service, once one has.
    std::optional<Clock::time_point> first_call() {
        std::lock_guard lock(mutex_);
        return first_call_;
    }

    // The summary and body of the last notification shown, once one was.
    std::optional<std::pair<std::string, std::string>> last_shown() {
        std::lock_guard lock(mutex_);
        return last_shown_;
    }

private:
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
        auto* self = static_cast<StandInService*>(data);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Notifications") != 0)
            return message;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->first_call_) self->first_call_ = Clock::now();
        }
        if (self->answers_) {
            const std::string member = g_dbus_message_get_member(message);
            GDBusMessage* reply = g_dbus_message_new_method_reply(message);
            if (member == "GetServerInformation") {
                g_dbus_message_set_body(reply, g_variant_new("(ssss)", "stand-in", "norvane", "1", "1.2"));
            } else if (member == "GetCapabilities") {
                const gchar* caps[] = {"body", nullptr};
                g_dbus_message_set_body(reply, g_variant_new("(^as)", caps));
            } else if (member == "Notify") {
                const gchar* summary = nullptr;
                const gchar* body = nullptr;
                g_variant_get_child(g_dbus_message_get_body(message), 3, "&s", &summary);
                g_variant_get_child(g_dbus_message_get_body(message), 4, "&s", &body);
                {
                    std::lock_guard lock(self->mutex_);
                    self->last_shown_.emplace(summary ? summary : "", body ? body : "");
                }
                g_dbus_message_set_body(reply, g_variant_new("(u)", 1u));
            }
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                           nullptr);
            g_object_unref(reply);
        }
        g_object_unref(message);
        return nullptr;
    }

    bool answers_;
    GDBusConnection* connection_ = nullptr;
    std::string failure_;
    std::mutex mutex_;
    std::optional<Clock::time_point> first_call_;
    std::optional<std::pair<std::string, std::string>> last_shown_;
};

struct Outcome {
    std::mutex mutex;
    std::optional<Status> status;
    Clock::time_point at;

    Notifications::Outcome sink() {
        return [this](Status shown) {
            std::lock_guard lock(mutex);
            status = std::move(shown);
            at = Clock::now();
        };
    }
    bool arrived() {
        std::lock_guard lock(mutex);
        return status.has_value();
    }
};

// Runs the default main loop until `done` holds or `limit` passes; returns how
// many times the loop ran other work meanwhile (a timer every 5 ms).
int run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    struct Turn {
        GMainLoop* loop;
        const std::function<bool()>* done;
        Clock::time_point until;
        int turns = 0;
    } turn{loop, &done, Clock::now() + limit};
    guint source = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Turn*>(data);
            ++t->turns;
            if ((*t->done)() || Clock::now() >= t->until) g_main_loop_quit(t->loop);
            return G_SOURCE_CONTINUE;
        },
        &turn);
    g_main_loop_run(loop);
    g_source_remove(source);
    g_main_loop_unref(loop);
    return turn.turns;
}

// Makes the bus the process's session bus.
void use_as_session_bus(const PrivateBus& bus) {
    ASSERT_FALSE(bus.address().empty()) << "no private session bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // The process's shared connection, which libnotify uses, must outlive the
    // bus that this case stops at its end without ending the process.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    g_dbus_connection_set_exit_on_close(shared, FALSE);
}

void show_one(Service service, std::chrono::milliseconds limit, bool shown, const std::string& failure_part) {
    PrivateBus bus;
    ASSERT_NO_FATAL_FAILURE(use_as_session_bus(bus));
    std::optional<StandInService> stand_in;
    if (service != Service::Absent) {
        stand_in.emplace(bus.address(), service == Service::Answering);
        ASSERT_EQ(stand_in->failure(), "");
    }
    auto notifications = make_gtk_notifications("Norvane test", limit);

    Outcome outcome;
    const auto start = Clock::now();
    notifications->show("Title", "Body <b>as written</b>", outcome.sink());
    const auto returned = Clock::now() - start;
    // A silent service answers nothing and the limit's timer needs the main
    // loop: an outcome already there means that showing waited for the call.
    if (service == Service::Silent) EXPECT_FALSE(outcome.arrived()) << "showing waited for the service";
    // Waiting for the service would take the bus's own limit (25 s).
    EXPECT_LT(returned, 10s) << "showing waited for the service";

    const int turns = run_loop_until([&] { return outcome.arrived(); }, limit + 10s);
    ASSERT_TRUE(outcome.arrived()) << "no outcome within the limit";
    EXPECT_GT(turns, 0) << "the main loop did not run";
    EXPECT_EQ(static_cast<bool>(*outcome.status), shown)
        << (*outcome.status ? std::string("shown") : outcome.status->error().render());
    if (!shown)
        EXPECT_NE(outcome.status->error().render().find(failure_part), std::string::npos)
            << outcome.status->error().render();
    // A service that is there and answers, or is not there at all, costs no wait.
    if (service != Service::Silent) EXPECT_LT(outcome.at - start, limit / 2);

    if (service == Service::Silent) {
        // The earlier call still waits on the service: the next is not queued
        // behind it once that call has waited beyond the limit, counted from
        // when it reached the service (the thread's call began before that).
        const auto until = Clock::now() + 10s;
        while (!stand_in->first_call() && Clock::now() < until) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(stand_in->first_call()) << "the call never reached the service";
        const auto beyond = *stand_in->first_call() + limit + 20ms;
        if (Clock::now() < beyond) std::this_thread::sleep_until(beyond);
        Outcome next;
        notifications->show("Title", "Body", next.sink());
        ASSERT_TRUE(next.arrived()) << "a second notification was queued behind a silent service";
        ASSERT_FALSE(*next.status);
        EXPECT_NE(next.status->error().render().find("has not answered an earlier notification"),
                  std::string::npos)
            << next.status->error().render();
    }
}

TEST(DesktopNotifications, ShowingNeverHoldsTheMainLoopAndTheOutcomeComesWithinTheLimit) {
    struct Case {
        const char* name;
        Service service;
        std::chrono::milliseconds limit;
        bool shown;
        const char* failure_part;
    };
    const Case cases[] = {
        {"answering service", Service::Answering, 20s, true, ""},
        {"no service on the bus", Service::Absent, 20s, false, "the notification was not shown"},
        {"silent service", Service::Silent, 300ms, false, "did not answer within 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The notification thread, the toolkit's bus connection and the
        // session bus's address are the process's: each case gets a fresh one.
        isolation::expect_in_fresh_process([&] { show_one(c.service, c.limit, c.shown, c.failure_part); });
    }
}

// What reaches the notification service: a name its sender left unmarked
// cannot start a line of the title or move text around; the body keeps the
// lines of its own layout and is shown as plain text.
void show_hostile_texts() {
    PrivateBus bus;
    ASSERT_NO_FATAL_FAILURE(use_as_session_bus(bus));
    StandInService stand_in(bus.address(), true);
    ASSERT_EQ(stand_in.failure(), "");
    auto notifications = make_gtk_notifications("Norvane test", 20s);

    Outcome outcome;
    notifications->show("Mode \xe2\x80\xae\nforged\x1b[2J", "line one\nline two \x1b]0;x\x07 <b>\r\\n\xff",
                        outcome.sink());
    run_loop_until([&] { return outcome.arrived(); }, 30s);
    ASSERT_TRUE(outcome.arrived());
    ASSERT_TRUE(*outcome.status) << outcome.status->error().render();
    auto shown = stand_in.last_shown();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->first, "Mode \\u{202e}\\nforged\\u{1b}[2J");
    EXPECT_EQ(shown->second, "line one\nline two \\u{1b}]0;x\\u{7} &lt;b&gt;\\r\\n\\x{ff}");
}

TEST(DesktopNotifications, TitleAndBodyReachTheServiceWithControlsEscaped) {
    isolation::expect_in_fresh_process([] { show_hostile_texts(); });
}

}  // namespace
}  // namespace norvane::shell
