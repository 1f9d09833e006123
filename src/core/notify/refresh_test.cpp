/*
 * Checks the coalescing of refresh requests through the events the fixture collects, first on an
 * announcer of its own and then through the program-wide function.
 */
#include "src/core/notify/refresh.hpp"

#include <gtest/gtest.h>

#include "src/core/notify/headless_fixture.hpp"

namespace norvane::notify {
namespace {

using Refresh = testing::HeadlessApp;

TEST_F(Refresh, RequestsWithinOneWindowAreSentOncePerKindInFirstRequestOrder) {
    auto announcer = RefreshAnnouncer::create(std::chrono::milliseconds(20));
    announcer->announce(RefreshKind::Clash);
    announcer->announce(RefreshKind::Clash);
    announcer->announce(RefreshKind::Profiles);
    announcer->announce(RefreshKind::Clash);
    announcer->announce(RefreshKind::Proxy);
    const std::vector<std::string> batch = {"pallow://refresh-clash-config null",
                                            "pallow://refresh-profiles null",
                                            "pallow://refresh-proxy-config null"};
    // Five requests give three events: the second and third Clash find the first still queued and
    // add nothing, so Clash keeps its place ahead of Profiles and Proxy.
    EXPECT_EQ(await_events(3), batch);

    // The batch has been taken: a new request opens a new window and is sent again.
    announcer->announce(RefreshKind::Clash);
    auto all = await_events(4);
    // Stops the test on a wrong count, since back() on an empty vector is undefined.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back(), "pallow://refresh-clash-config null");
}

TEST_F(Refresh, TheProgramsAnnouncerSendsThroughTheHandle) {
    // Both calls reach the same static announcer, so the second finds Pallow queued and is
    // dropped.
    announce_frontend_refresh(RefreshKind::Pallow);
    announce_frontend_refresh(RefreshKind::Pallow);
    EXPECT_EQ(await_events(1), (std::vector<std::string>{"pallow://refresh-pallow-config null"}));
}

}  // namespace
}  // namespace norvane::notify
