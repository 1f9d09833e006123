#pragma once
// Test aid: a headless application with a main window, set as the
// application handle and the receiver of notices for the life of the fixture.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/headless.hpp"
#include "src/core/notify/exiting.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::notify::testing {

class HeadlessApp : public ::testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<shell::HeadlessBackend>();
        backend_ = owned.get();
        auto built = shell::Builder().build(std::move(owned), shell::AppContext{});
        ASSERT_TRUE(built) << built.error().render();
        app_ = *built;
        shell::WindowSettings main;
        main.label = "main";
        ASSERT_TRUE(app_->create_window(main));
        ASSERT_TRUE(handle::set_app_handle(app_));
        // Notices from the lower layers reach this application, as in the program.
        set_notice_sink(&send_notice);
    }

    void TearDown() override {
        set_notice_sink(nullptr);
        set_exiting(false);
        // A task may still hold a clone of the handle for a moment after its
        // last event arrived; the next test sets its own once this one is gone.
        std::weak_ptr<shell::App> weak = app_;
        app_.reset();
        backend_ = nullptr;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!weak.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        EXPECT_TRUE(weak.expired()) << "the application outlived its test";
    }

    shell::HeadlessBackend& backend() { return *backend_; }
    std::shared_ptr<shell::App>& app() { return app_; }
    std::shared_ptr<shell::HeadlessWindow> main_window() { return backend_->window("main"); }

    // The events the main window received, as "name payload".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : main_window()->events()) out.push_back(e.name + " " + e.payload_json);
        return out;
    }

    // Runs the main thread until `count` events arrived (or a generous limit passed).
    std::vector<std::string> await_events(std::size_t count) {
        backend_->run_until([&] { return main_window()->events().size() >= count; },
                            std::chrono::seconds(10));
        return events();
    }

private:
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

}  // namespace norvane::notify::testing
