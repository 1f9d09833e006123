/*
 * Points XDG_DATA_HOME at a temporary folder, creates the profiles folder under it and runs tasks
 * to completion on one shared runtime, so tests can call the loaders as plain functions.
 */
#pragma once
// A temporary home folder with a profiles folder, for the chain's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libs/records/profiles.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/enhance/chain/test_support.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::chain::testing {

inline void register_test_runtime() {
    // A function-local static is initialised once per process, so the runtime is registered by the
    // first fixture and reused by later ones.
    static const bool registered = [] {
        return runtime::register_runtime(std::make_shared<runtime::Runtime>(runtime::RuntimeSettings{2, 4}))
            .has_value();
    }();
    (void)registered;
}

inline config::PrfItem item(std::string uid, std::string type, std::string file) {
    config::PrfItem it;
    it.uid = std::move(uid);
    it.itype = std::move(type);
    it.file = std::move(file);
    return it;
}

class HomeFixture : public ::testing::Test {
protected:
    HomeFixture() : data_env_("XDG_DATA_HOME", tmp_.path().string()) {
        register_test_runtime();
        home_ = tmp_.path() / "com.norvane.pallow";
        std::filesystem::create_directories(home_ / "profiles");
    }
    void profile_file(const std::string& name, std::string_view text) {
        write_file(home_ / "profiles" / name, text);
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return runtime::global().block_on(std::move(task));
    }

    // Declared before data_env_, whose initialiser needs this path. Destruction runs the other way
    // round, so the variable's guard goes before the folder does.
    platform::testing::TempDir tmp_;
    platform::testing::ScopedEnv data_env_;
    std::filesystem::path home_;
};

}  // namespace norvane::chain::testing
