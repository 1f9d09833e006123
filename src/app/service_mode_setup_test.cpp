/*
 * Checks the TUN switch-off rule as a pure function: a table of run-state views goes through it,
 * with no service, configuration or lock involved.
 */
#include "src/app/service_mode_setup.hpp"

#include <gtest/gtest.h>

namespace norvane::app {
namespace {

using notify::PendingAction;
using notify::RunStateView;
using notify::ServiceHealthKind;

// TUN is switched off only when nothing could still make the service run it.
TEST(DisableTunWithoutService, OnlyANotInstalledServiceWithNothingUnderWaySwitchesTunOff) {
    // Rows are filled by position, and admin and in_flight are neighbouring bools, so swapping
    // them would still compile.
    struct Case {
        const char* name;
        bool tun;
        ServiceHealthKind health;
        bool admin;
        bool in_flight;
        std::optional<PendingAction> pending;
        bool off;
    };
    // The first row is the only one that switches TUN off. Each later row changes a single input
    // of it, so a failing row points at one term of the condition.
    const Case cases[] = {
        {"not installed", true, ServiceHealthKind::NotInstalled, false, false, std::nullopt, true},
        {"tun already off", false, ServiceHealthKind::NotInstalled, false, false, std::nullopt, false},
        {"service ready", true, ServiceHealthKind::Ready, false, false, std::nullopt, false},
        {"other unavailability", true, ServiceHealthKind::Unavailable, false, false, std::nullopt, false},
        {"not yet probed", true, ServiceHealthKind::Unknown, false, false, std::nullopt, false},
        {"administrator", true, ServiceHealthKind::NotInstalled, true, false, std::nullopt, false},
        {"operation in flight", true, ServiceHealthKind::NotInstalled, false, true, std::nullopt, false},
        {"install pending", true, ServiceHealthKind::NotInstalled, false, false, PendingAction::Install,
         false},
    };
    // Each row starts from a fresh view, so nothing carries over from the row before.
    for (const auto& c : cases) {
        RunStateView view;
        view.service = c.health;
        view.is_admin = c.admin;
        view.op_in_flight = c.in_flight;
        view.pending_action = c.pending;
        // EXPECT lets the remaining rows run after a mismatch, and the name tells which row
        // failed.
        EXPECT_EQ(tun_needs_switching_off(c.tun, view), c.off) << c.name;
    }
}

}  // namespace
}  // namespace norvane::app
