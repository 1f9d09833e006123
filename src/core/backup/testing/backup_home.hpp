#pragma once
// Test aids for the backup tests: one temporary home folder for the whole
// test binary (the configuration store is loaded once per process), files
// written and read whole, a snapshot of a folder's bytes, and a runner for
// tasks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::backup::testing {

namespace fs = std::filesystem;

class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<platform::testing::TempDir>();
        data_ =
            std::make_unique<platform::testing::ScopedEnv>("XDG_DATA_HOME", (dir_->path() / "data").string());
        tmp_ = std::make_unique<platform::testing::ScopedEnv>("TMPDIR", (dir_->path() / "tmp").string());
        fs::create_directories(dir_->path() / "tmp");
    }
    void TearDown() override {
        tmp_.reset();
        data_.reset();
        dir_.reset();
    }
    static fs::path root() { return instance->dir_->path(); }
    static inline HomeEnvironment* instance = nullptr;

private:
    std::unique_ptr<platform::testing::TempDir> dir_;
    std::unique_ptr<platform::testing::ScopedEnv> data_;
    std::unique_ptr<platform::testing::ScopedEnv> tmp_;
};

// Registered once for the whole binary.
inline ::testing::Environment* const kHomeEnvironment =
    ::testing::AddGlobalTestEnvironment(HomeEnvironment::instance = new HomeEnvironment());

inline fs::path home() {
    return HomeEnvironment::root() / "data" / "com.norvane.pallow";
}
inline fs::path temp_root() {
    return HomeEnvironment::root() / "tmp";
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file below `dir` with its bytes (links as "link -> target").
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink()) {
            out[rel] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[rel] = read_file(it->path());
        } else if (it->is_directory()) {
            out[rel + "/"] = "";
        }
    }
    return out;
}

// What backups and restores left in the temporary folder (other parts of
// the program keep their own folders there).
inline std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp_root())) {
        std::string name = e.path().filename().string();
        if (name.starts_with("norvane-backup-") || name.starts_with("norvane-restore-")) out.push_back(name);
    }
    return out;
}

// The profile list of the seeded home: one local profile, "rA.yaml".
inline constexpr std::string_view kSeedProfiles =
    "current: rA\nitems:\n- uid: rA\n  type: local\n  name: A\n  file: rA.yaml\n";

// Resets the home folder to the usual files of a configured client.
inline void seed_home() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(home(), ec)) {
        if (e.path().filename() == ".encryption_key") continue;
        fs::remove_all(e.path(), ec);
    }
    fs::create_directories(home() / "profiles");
    write_file(home() / "config.yaml", "mixed-port: 7897\nmode: rule\n");
    write_file(home() / "pallow.yaml", "# Norvane Config\n\nlanguage: en\ntheme_mode: dark\n");
    write_file(home() / "profiles.yaml", std::string(kSeedProfiles));
    write_file(home() / "dns_config.yaml", "enable: true\n");
    write_file(home() / "profiles" / "rA.yaml", "proxies: []\n");
}

template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

}  // namespace norvane::backup::testing
