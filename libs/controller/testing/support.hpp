#pragma once
// For tests only: running tasks to their end and building plugin states
// pointed at a fake controller.

#include <memory>
#include <string>

#include "libs/controller/mihomo.hpp"
#include "libs/controller/testing/fake_controller.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::controller::testing {

template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

// Time-outs that a loaded machine never reaches while the fake controller
// answers, yet that end a broken test within seconds; the tests of a time-out
// set their own, short ones.
inline ControllerPluginOptions quick_options() {
    ControllerPluginOptions options;
    options.timeout = std::chrono::milliseconds(10000);
    options.operations.reload = std::chrono::milliseconds(10000);
    options.operations.provider_update = std::chrono::milliseconds(10000);
    options.operations.provider_healthcheck = std::chrono::milliseconds(10000);
    options.operations.upgrade = std::chrono::milliseconds(10000);
    options.operations.geo_update = std::chrono::milliseconds(10000);
    options.operations.delay_margin = std::chrono::milliseconds(10000);
    return options;
}

inline std::shared_ptr<Mihomo> mihomo_for(const FakeController& fake,
                                          ControllerPluginOptions options = quick_options()) {
    if (fake.socket_path().empty()) {
        options.protocol = ControllerProtocol::Tcp;
        options.external_host = "127.0.0.1";
        options.external_port = fake.port();
    } else {
        options.protocol = ControllerProtocol::LocalSocket;
        options.socket_path = fake.socket_path();
    }
    auto created = Mihomo::create(std::move(options));
    if (!created) throw std::runtime_error(created.error().text());
    return *created;
}

}  // namespace norvane::controller::testing
