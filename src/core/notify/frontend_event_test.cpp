/*
 * Tests the event names and payloads, the derived members of the run state view, and delivery
 * through a headless application. The table-driven tests need no application. The FrontendEvents
 * tests send events, let the fixture's backend run the queued tasks, and then look at what the
 * main window received and what was logged. The last test runs without the fixture to cover a
 * missing application handle.
 */
#include "src/core/notify/frontend_event.hpp"

#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "src/core/notify/headless_fixture.hpp"
#include "src/core/notify/main_window_close.hpp"

namespace norvane::notify {
namespace {

using runstate::RunningMode;

// The three flags are sidecar allowed, admin and operation in flight, in that order. The payload
// case below expects the derived members that follow from them.
RunStateView ready_service_view() {
    return make_run_state_view(
        {RunningMode::Service, ServiceHealthKind::Ready, "", std::nullopt, true, false, false});
}

// Covers each alternative of the variant at least once, so a table row out of order shows up as a
// wrong name.
TEST(FrontendEvent, NamesAndPayloads) {
    struct Case {
        FrontendEvent event;
        std::string name;
        std::string payload;
    };
    // In the second notice the carriage return, escape character, direction override and invalid
    // byte become visible marks, whose backslashes JSON then doubles. The line feed is kept and
    // appears as JSON's own \n, and the text's own backslash gets no mark, only the JSON escape.
    const Case cases[] = {
        {RefreshClash{}, "pallow://refresh-clash-config", "null"},
        {RefreshPallow{}, "pallow://refresh-pallow-config", "null"},
        {RefreshProfiles{}, "pallow://refresh-profiles", "null"},
        {RefreshProxy{}, "pallow://refresh-proxy-config", "null"},
        {Notice{NoticeStatus::Info, std::make_shared<const std::string>("saved \"a\"\n")},
         "pallow://notice-message", R"(["info","saved \"a\"\n"])"},
        // A name its sender left unmarked: the notice keeps its own lines only.
        {Notice{NoticeStatus::UpdateFailed,
                std::make_shared<const std::string>("a\r\x1b[2J\xe2\x80\xae\nb \\ \xff")},
         "pallow://notice-message", R"(["update_failed","a\\r\\u{1b}[2J\\u{202e}\nb \\ \\x{ff}"])"},
        {Notice{NoticeStatus::MixedPortFallbackError, std::make_shared<const std::string>("7890")},
         "pallow://notice-message", R"(["mixed_port::fallback_error","7890"])"},
        {ProfileChanged{"uid-1"}, "profile-changed", R"("uid-1")"},
        {TimerUpdated{"uid-2"}, "pallow://timer-updated", R"("uid-2")"},
        {ProfileUpdateStarted{"uid-3"}, "profile-update-started", R"({"uid":"uid-3"})"},
        {ProfileUpdateCompleted{"uid-4"}, "profile-update-completed", R"({"uid":"uid-4"})"},
        {RunStateChanged{ready_service_view()}, "pallow://run-state-changed",
         R"({"mode":"Service","service":"ready","serviceUnavailableReason":null,"pendingAction":null,)"
         R"("sidecarAllowed":true,"isAdmin":false,"opInFlight":false,"serviceUsable":true,"tunCapable":true,)"
         R"("serviceNeedsAttention":false})"},
        {PendingFailuresChanged{}, "pallow://pending-failures-changed", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frontend_event_name(c.event), c.name);
        EXPECT_EQ(frontend_event_payload_json(c.event), c.payload);
        // Reads the table directly as well, since the generated bindings take their names from it
        // and not from the function.
        EXPECT_EQ(kEventPayloads.at(c.event.index()).event, c.name);
    }
}

// Spot checks of the status keys. A key is not always a plain word: some have a group and a name
// joined by two colons, as in import_sub_url::ok.
TEST(FrontendEvent, NoticeKeysAtTheEndsAndInTheMiddle) {
    EXPECT_EQ(notice_status_key(NoticeStatus::Info), "info");
    EXPECT_EQ(notice_status_key(NoticeStatus::ImportSubUrlOk), "import_sub_url::ok");
    EXPECT_EQ(notice_status_key(NoticeStatus::AppQuitCoreStopFailed), "app_quit::core_stop_failed");
    EXPECT_EQ(notice_status_key(NoticeStatus::ConfigValidateMergeMappingError),
              "config_validate::merge_mapping_error");
    EXPECT_EQ(notice_status_key(NoticeStatus::MixedPortFallbackError), "mixed_port::fallback_error");
}

// Each row gives the facts first, then the expected reason and the three derived flags: service
// usable, TUN capable, needs attention.
TEST(RunStateView, DerivedMembers) {
    struct Case {
        std::string name;
        RunStateFacts facts;
        std::optional<std::string> reason;
        bool usable, tun, attention;
    };
    // Read together, the rows show the rules. Only the ready, idle service is usable; the
    // operation in flight in the second row takes that away. TUN works with a usable service or
    // with admin rights, as in the fourth row. An unavailable service needs attention when the
    // sidecar is not allowed, and a pending action needs it while idle but not during an
    // operation. The text "ignored" must not come through, because a version mismatch has no
    // unavailable reason.
    const Case cases[] = {
        {"ready service, idle, not admin",
         {RunningMode::Service, ServiceHealthKind::Ready, "", {}, false, false, false},
         std::nullopt,
         true,
         true,
         false},
        {"ready service during an operation",
         {RunningMode::Service, ServiceHealthKind::Ready, "", PendingAction::Install, false, false, true},
         std::nullopt,
         false,
         false,
         false},
        {"unavailable, sidecar not allowed",
         {RunningMode::NotRunning, ServiceHealthKind::Unavailable, "pipe closed", {}, false, false, false},
         "pipe closed",
         false,
         false,
         true},
        {"unavailable, sidecar allowed, admin",
         {RunningMode::Sidecar, ServiceHealthKind::Unavailable, "pipe closed", {}, true, true, false},
         "pipe closed",
         false,
         true,
         false},
        {"version mismatch, sidecar not allowed",
         {RunningMode::Sidecar, ServiceHealthKind::VersionMismatch, "ignored", {}, false, false, false},
         std::nullopt,
         false,
         false,
         true},
        {"pending action while idle",
         {RunningMode::Sidecar, ServiceHealthKind::NotInstalled, "", PendingAction::Reinstall, true, false,
          false},
         std::nullopt,
         false,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunStateView view = make_run_state_view(c.facts);
        EXPECT_EQ(view.service_unavailable_reason, c.reason);
        EXPECT_EQ(view.service_usable, c.usable);
        EXPECT_EQ(view.tun_capable, c.tun);
        EXPECT_EQ(view.service_needs_attention, c.attention);
    }
    // Mixes the cases: the sidecar is not allowed and an action is pending, yet the operation in
    // flight keeps attention false, while admin rights alone make TUN capable. It also fixes the
    // JSON spelling of a reason and a pending action that are present.
    auto unavailable = make_run_state_view({RunningMode::Sidecar, ServiceHealthKind::Unavailable, "no pipe",
                                            PendingAction::ForceReinstall, false, true, true});
    EXPECT_EQ(run_state_view_json(unavailable),
              R"({"mode":"Sidecar","service":"unavailable","serviceUnavailableReason":"no pipe",)"
              R"("pendingAction":"forceReinstall","sidecarAllowed":false,"isAdmin":true,"opInFlight":true,)"
              R"("serviceUsable":false,"tunCapable":true,"serviceNeedsAttention":false})");
}

using FrontendEvents = testing::HeadlessApp;

// The capture starts before the sends, so a warning from either of them would be seen at the end.
TEST_F(FrontendEvents, ReachTheMainWindowOnTheMainThreadInOrder) {
    logging::RecordCapture capture;
    // Sent from another thread: delivery waits for the main thread.
    std::thread sender([] {
        send_notice(NoticeStatus::Info, "hello");
        send_frontend_event(ProfileChanged{"p1"});
    });
    // Both sends have returned after the join, so the empty list checked next means the events are
    // waiting and not that the sender has yet to run.
    sender.join();
    EXPECT_TRUE(main_window()->events().empty());
    // The notice was sent first and must arrive first; each entry is the event's name, a space and
    // its JSON.
    EXPECT_EQ(await_events(2), (std::vector<std::string>{R"(pallow://notice-message ["info","hello"])",
                                                         R"(profile-changed "p1")"}));
    EXPECT_TRUE(capture.records().empty());
}

// Events sent during exit are dropped and not held back: after the flag is cleared only the third
// one arrives.
TEST_F(FrontendEvents, NothingIsSentWhileExiting) {
    set_exiting(true);
    send_frontend_event(RefreshClash{});
    send_notice(NoticeStatus::Info, "dropped");
    set_exiting(false);
    send_frontend_event(RefreshProxy{});
    EXPECT_EQ(await_events(1), (std::vector<std::string>{"pallow://refresh-proxy-config null"}));
    // Runs whatever is still queued, so that a dropped event arriving late would raise the count
    // above one.
    backend().run_pending();
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(FrontendEvents, WithoutAMainWindowEventsAreDroppedSilently) {
    logging::RecordCapture capture;
    ASSERT_TRUE(main_window()->destroy());
    send_frontend_event(RefreshClash{});
    // The event is queued even though the window is gone; the drop happens when the task runs, so
    // without this step the checks below would prove nothing.
    backend().run_pending();
    EXPECT_TRUE(main_window()->events().empty());
    EXPECT_TRUE(capture.records().empty());
}

// The handle is still set here, so the send gets as far as posting. That is why a warning about
// the dispatch is expected and not the error for a missing handle.
TEST_F(FrontendEvents, AFinishedLoopIsReportedAsAFailedDispatch) {
    logging::RecordCapture capture;
    backend().shutdown();
    send_frontend_event(RefreshClash{});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::Warn);
    EXPECT_EQ(records[0].message,
              "[Frontend] Failed to dispatch event on main thread: the event loop has ended");
}

// Preventing the default is what keeps the window alive: a normal close request is turned into a
// hide.
TEST_F(FrontendEvents, ClosingTheMainWindowHidesItUnlessExiting) {
    shell::RunEvent close = shell::RunEvent::window("main", shell::WindowEventKind::CloseRequested);
    on_main_window_close_requested(close);
    EXPECT_TRUE(close.default_prevented());
    EXPECT_EQ(main_window()->operations(), (std::vector<std::string>{"hide"}));

    // With the flag set the request is left to its default, and the operations still hold only the
    // hide from the first request.
    set_exiting(true);
    shell::RunEvent closing = shell::RunEvent::window("main", shell::WindowEventKind::CloseRequested);
    on_main_window_close_requested(closing);
    EXPECT_FALSE(closing.default_prevented());
    EXPECT_EQ(main_window()->operations(), (std::vector<std::string>{"hide"}));
}

// A plain test without the fixture, so no application handle is set. The record must name the
// event, which is how its sender can be found.
TEST(FrontendEventWithoutHandle, IsDroppedWithAnErrorRecord) {
    logging::RecordCapture capture;
    send_frontend_event(RefreshClash{});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::Error);
    EXPECT_EQ(records[0].message,
              "[Frontend] event pallow://refresh-clash-config not sent: App handle not initialized");
}

}  // namespace
}  // namespace norvane::notify
