#pragma once
// A temporary home folder with the stand-in core as the program's cores, and
// a journal of every core start.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/core/validate/core_check.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::validate::testing {

namespace fs = std::filesystem;

// The static makes the registration happen once per process, however many fixtures are
// constructed.
inline void register_test_runtime() {
    static const bool registered = [] {
        return runtime::register_runtime(std::make_shared<runtime::Runtime>(runtime::RuntimeSettings{2, 8}))
            .has_value();
    }();
    (void)registered;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class CheckFixture : public ::testing::Test {
protected:
    CheckFixture()
        : data_env_("XDG_DATA_HOME", tmp_.path().string()),
          journal_env_("NORVANE_STUB_CORE_JOURNAL", (tmp_.path() / "journal.jsonl").string()),
          behaviour_env_("NORVANE_STUB_CORE", std::nullopt),
          behaviour_file_env_("NORVANE_STUB_CORE_FILE", std::nullopt) {
        register_test_runtime();
        home_ = tmp_.path() / "com.norvane.pallow";
        fs::create_directories(home_);
        set_core_dir_provider([]() -> Result<fs::path> { return fs::path(NORVANE_STUB_CORE_DIR); });
    }
    ~CheckFixture() override { set_core_dir_provider(nullptr); }

    CoreChecker make_checker(std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
        CoreCheckOptions options;
        options.time_limit = limit;
        // The setting is read at each call, so a test can change core_setting_ after it has built
        // the checker. The lambda holds `this`, so the checker must not be used after the fixture
        // is gone.
        options.core_setting = [this]() -> runtime::Task<std::optional<std::string>> {
            co_return core_setting_;
        };
        return CoreChecker(std::move(options));
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return runtime::global().block_on(std::move(task));
    }

    // The check-mode starts of the stand-in core, in order.
    std::vector<nlohmann::json> check_starts() const {
        std::vector<nlohmann::json> starts;
        std::ifstream in(tmp_.path() / "journal.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            // Parsing without exceptions gives a discarded value for a line that is not complete
            // JSON, for instance one still being written, and is_object then skips it. With no
            // journal yet the list is empty.
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record.value("event", "") == "start" &&
                record.value("mode", "") == "check")
                starts.push_back(record);
        }
        return starts;
    }

    fs::path check_copy() const { return home_ / kCheckCopyName; }

    static unsigned file_mode(const fs::path& path) {
        struct stat st {};
        // Zero stands for a file that cannot be examined; the mask drops the file type and keeps
        // the permission bits.
        if (::stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

    // Must stay the first member: the environment members below take their values from its path
    // while they are constructed.
    platform::testing::TempDir tmp_;
    platform::testing::ScopedEnv data_env_;
    platform::testing::ScopedEnv journal_env_;
    platform::testing::ScopedEnv behaviour_env_;
    platform::testing::ScopedEnv behaviour_file_env_;
    fs::path home_;
    std::optional<std::string> core_setting_;
};

}  // namespace norvane::validate::testing
