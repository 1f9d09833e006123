// The program runs the core it finds beside itself: started with an empty
// home it starts the core and stops it on quit; without a core beside it,
// it logs the failed start and keeps running.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "src/platform/testing/env_fixture.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramCore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        fs::create_directories(tmp_.path() / "run");
        fs::permissions(tmp_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"XDG_DATA_HOME", (tmp_.path() / "data").string()},
                // The system-proxy writes go to desktop settings of the test's own.
                {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()},
                {"NORVANE_STUB_CORE_JOURNAL", journal().string()},
                {"NORVANE_STUB_CORE", std::nullopt},
                {"NORVANE_STUB_CORE_FILE", std::nullopt}};
    }
    fs::path journal() const { return tmp_.path() / "journal.jsonl"; }
    fs::path app_log() const { return tmp_.path() / "data" / "com.norvane.pallow" / "logs" / "latest.log"; }

    // The pid of the first run-mode core that reported itself ready.
    std::optional<pid_t> ready_core() const {
        std::ifstream in(journal());
        static const std::regex ready(R"re("event":"ready".*"pid":(\d+)|"pid":(\d+).*"event":"ready")re");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, ready)) return std::stoi(m[1].matched ? m[1].str() : m[2].str());
        }
        return std::nullopt;
    }

    platform::testing::TempDir tmp_;
};

TEST_F(ProgramCore, StartsTheCoreBesideItAndStopsItOnQuit) {
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 60s))
        << read_file(app_log()) << read_file(tmp_.path() / "err");
    pid_t core = *ready_core();
    EXPECT_EQ(::kill(core, 0), 0);
    EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "com.norvane.pallow" / "quorvel.yaml"));
    EXPECT_EQ(read_file(app_log()).find("core manager initialization failed"), std::string::npos)
        << read_file(app_log());

    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_TRUE(wait_until([&] { return ::kill(core, 0) != 0; }, 10s)) << "the core outlived the program";
}

TEST_F(ProgramCore, WithoutACoreBesideItLogsTheFailedStartAndKeepsRunning) {
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, std::nullopt);
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    const std::string failed =
        "ERROR [Setup] core manager initialization failed: failed to start sidecar core "
        "pallow-mihomo";
    ASSERT_TRUE(wait_until([&] { return read_file(app_log()).find(failed) != std::string::npos; }, 60s))
        << read_file(app_log()) << read_file(tmp_.path() / "err");
    EXPECT_EQ(app.wait_for(500ms), std::nullopt) << "the program ended after the failed core start";
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
}

}  // namespace
}  // namespace norvane::testing
