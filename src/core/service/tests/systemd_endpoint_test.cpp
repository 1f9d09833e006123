// The service's registration as systemd reports it, through the stand-in
// systemd on a private system bus: the service client accepts the stand-in
// service only once systemd names its process, running as root.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/logging/capture.hpp"
#include "libs/service-ipc/client.hpp"
#include "libs/service-ipc/integration/service_under_test.hpp"
#include "src/core/service/registration_systemd.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "tests/support/systemd-stand-in/systemd_under_test.hpp"

namespace norvane::service {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using service_ipc::ServiceRegistration;
using ::testing::HasSubstr;

constexpr const char* kUnit = "quorvel-service.service";

TEST(SystemdRegistry, ReadsTheUnitsStatePidAndAccount) {
    testing::SystemdUnderTest systemd;
    ASSERT_TRUE(systemd.ready());
    // A call limit a loaded machine never reaches (a bus that misses it is set aside).
    SystemdServiceRegistry registry(std::chrono::seconds(30));

    auto none = registry.query(service_ipc::kServiceName);
    ASSERT_TRUE(none) << none.error().render();
    EXPECT_FALSE(*none);

    struct Case {
        std::string active;
        std::string user;
        ServiceRegistration expected;
    };
    const Case cases[] = {
        {"active", "", {4, 4321, "LocalSystem"}},       {"active", "root", {4, 4321, "LocalSystem"}},
        {"reloading", "nobody", {4, 4321, "nobody"}},   {"activating", "", {2, 4321, "LocalSystem"}},
        {"deactivating", "", {3, 4321, "LocalSystem"}}, {"inactive", "", {1, 4321, "LocalSystem"}},
        {"failed", "", {1, 4321, "LocalSystem"}},
    };
    for (const auto& c : cases) {
        systemd.set_unit(kUnit, c.active, 4321, c.user);
        auto reg = registry.query("QUORVEL_SERVICE");
        ASSERT_TRUE(reg && *reg) << c.active << (reg ? "" : reg.error().render());
        EXPECT_EQ((*reg)->state, c.expected.state) << c.active;
        EXPECT_EQ((*reg)->pid, c.expected.pid) << c.active;
        EXPECT_EQ((*reg)->account, c.expected.account) << c.active;
    }

    systemd.set_unit(kUnit, "active", 4321);
    EXPECT_TRUE(service_ipc::verify_service_pipe_server(registry, 4321));
    EXPECT_FALSE(service_ipc::verify_service_pipe_server(registry, 4322));
    EXPECT_FALSE(service_ipc::ensure_service_stopped(registry));
    systemd.set_unit(kUnit, "active", 4321, "nobody");
    EXPECT_FALSE(service_ipc::verify_service_pipe_server(registry, 4321));
    systemd.set_unit(kUnit, "inactive", 0);
    EXPECT_TRUE(service_ipc::ensure_service_stopped(registry));

    // A unit file systemd cannot find is no installation.
    systemd.set_unit(kUnit, "inactive", 0, "", "not-found");
    EXPECT_FALSE(registry.query(service_ipc::kServiceName).value());
    // A state systemd does not define is an error, not a guess.
    systemd.set_unit(kUnit, "sleeping", 4321);
    auto odd = registry.query(service_ipc::kServiceName);
    ASSERT_FALSE(odd);
    EXPECT_THAT(odd.error().render(), HasSubstr("unknown active state \"sleeping\""));
}

TEST(SystemdRegistry, NoSystemdOnTheBusMeansNotInstalledSaidOnce) {
    logging::RecordCapture capture;
    platform::testing::PrivateBus bus("system");
    ASSERT_TRUE(bus.ready());
    TempDir nowhere;
    SystemdServiceRegistry registry;
    for (const std::string& address :
         {bus.address(), "unix:path=" + (nowhere.path() / "no-bus").string(), bus.address()}) {
        ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", address);
        auto reg = registry.query(service_ipc::kServiceName);
        ASSERT_TRUE(reg) << address << ": " << reg.error().render();
        EXPECT_FALSE(*reg) << address;
    }
    std::size_t said = 0;
    for (const auto& record : capture.records())
        if (record.message.find("systemd is not on the system bus") != std::string::npos) ++said;
    // Once per process: an earlier test of this program may have said it already.
    EXPECT_LE(said, 1u);
}

// A bus that takes the connection and never answers: the query ends within
// its call limit, the service counts as not installed, and later queries
// answer at once.
TEST(SystemdRegistry, ASilentBusCountsAsNoBusWithinTheCallLimit) {
    TempDir dir;
    const auto path = dir.path() / "silent-bus";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path.string());
    SystemdServiceRegistry registry(std::chrono::milliseconds(300));
    for (int round = 0; round < 2; ++round) {
        const auto started = std::chrono::steady_clock::now();
        auto reg = registry.query(service_ipc::kServiceName);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(reg) << reg.error().render();
        EXPECT_FALSE(*reg);
        EXPECT_LT(took, round == 0 ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(100));
    }
    ::close(listener);
}

TEST(SystemdEndpoint, TheServerMustBeTheRegisteredServicesProcess) {
    testing::SystemdUnderTest systemd;
    ASSERT_TRUE(systemd.ready());
    TempDir home;
    ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    service_ipc::set_ipc_config(
        service_ipc::IpcConfig{service_ipc::Millis(5000), 0, service_ipc::Millis(10)});
    service_ipc::testing::ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    // A call limit a loaded machine never reaches (a bus that misses it is set aside).
    SystemdServiceRegistry registry(std::chrono::seconds(30));
    auto endpoint = svc.endpoint();
    endpoint.peer.verify_server = [&registry](pid_t pid) {
        return service_ipc::verify_service_pipe_server(registry, pid);
    };
    auto& rt = runtime::global();

    auto unregistered = rt.block_on(service_ipc::get_service_version(endpoint));
    ASSERT_FALSE(unregistered);
    EXPECT_THAT(unregistered.error().render(),
                HasSubstr("failed to query registered service quorvel_service"));

    // Another process registered as the service is refused too.
    systemd.set_unit(kUnit, "active", static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(rt.block_on(service_ipc::get_service_version(endpoint)));

    systemd.set_unit(kUnit, "active", static_cast<std::uint32_t>(svc.pid()));
    auto version = rt.block_on(service_ipc::get_service_version(endpoint));
    ASSERT_TRUE(version) << version.error().render();
    EXPECT_EQ(version->code, 0);
    EXPECT_EQ(svc.requests_to("/version").size(), 1u);
}

}  // namespace
}  // namespace norvane::service
