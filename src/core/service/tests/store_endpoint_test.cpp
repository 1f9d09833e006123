// The service client with this machine's registrations: the stand-in
// service is accepted once the store names its process, and refused before.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/service-ipc/client.hpp"
#include "libs/service-ipc/integration/service_under_test.hpp"
#include "src/core/service/registration_store.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::service {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using service_ipc::ServiceRegistration;

// The same endpoint is asked twice and only the stored registration changes in between, so the
// refusal and the later success can differ only through what the registry answers.
TEST(StoreEndpoint, TheServerMustBeTheRegisteredServicesProcess) {
    TempDir home;
    ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    service_ipc::set_ipc_config(
        service_ipc::IpcConfig{service_ipc::Millis(5000), 0, service_ipc::Millis(10)});
    service_ipc::testing::ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    StoreServiceRegistry registry;
    auto endpoint = svc.endpoint();
    // The lambda holds the registry by reference, so the registry has to outlive the endpoint. The
    // store is asked again on each check, which lets the second call see the new registration
    // without a new endpoint.
    endpoint.peer.verify_server = [&registry](pid_t pid) {
        return service_ipc::verify_service_pipe_server(registry, pid);
    };
    auto& rt = runtime::global();

    auto unregistered = rt.block_on(service_ipc::get_service_version(endpoint));
    ASSERT_FALSE(unregistered);
    EXPECT_THAT(unregistered.error().render(),
                ::testing::HasSubstr("failed to query registered service quorvel_service"));

    ASSERT_TRUE(store_service_registration(
        service_ipc::kServiceName,
        ServiceRegistration{4, static_cast<std::uint32_t>(svc.pid()), "LocalSystem"}));
    auto version = rt.block_on(service_ipc::get_service_version(endpoint));
    ASSERT_TRUE(version) << version.error().render();
    EXPECT_EQ(version->code, 0);
    // Two calls but one request: the refused call never got as far as asking for the version.
    EXPECT_EQ(svc.requests_to("/version").size(), 1u);
}

}  // namespace
}  // namespace norvane::service
