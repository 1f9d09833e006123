// The program itself as a second instance: it hands over to a first instance
// that this test runs in the headless shell, and a record left by an ended
// instance does not block its start.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/headless.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/server/state.hpp"
#include "src/utils/singleton/record.hpp"
#include "src/utils/singleton/singleton.hpp"
#include "src/utils/singleton/testing/child_process.hpp"
#include "src/utils/singleton/testing/late_answers.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::singleton {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using testing::ChildProcess;
using testing::LateAnswers;

class ProgramHandOver : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(runtime_dir_);
        fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
    }

    std::map<std::string, std::optional<std::string>> program_env() const {
        return {{"XDG_DATA_HOME", data_.string()},
                // The system-proxy writes go to desktop settings of the test's own.
                {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"XDG_RUNTIME_DIR", runtime_dir_.string()},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"NORVANE_HANDOVER_WAIT_MS", std::nullopt}};
    }

    TempDir tmp_;
    fs::path data_ = tmp_.path() / "data";
    fs::path runtime_dir_ = tmp_.path() / "run";
    fs::path home_ = data_ / "com.norvane.pallow";
    ScopedEnv data_home_{"XDG_DATA_HOME", data_.string()};
};

// The single-instance lock and the application handle are taken once per
// process, so the first instance is a fresh process of its own.
TEST_F(ProgramHandOver, ASecondStartShowsTheWindowOfTheFirstAndEndsWithZero) {
    isolation::expect_in_fresh_process([this] {
        // The first instance: this process, with a headless shell and a hidden main window.
        auto owned = std::make_unique<shell::HeadlessBackend>();
        shell::HeadlessBackend* backend = owned.get();
        auto app = shell::Builder().build(std::move(owned), shell::AppContext{});
        ASSERT_TRUE(app) << app.error().render();
        ASSERT_TRUE(handle::set_app_handle(*app));
        shell::WindowSettings main;
        main.label = "main";
        main.visible = false;
        ASSERT_TRUE((*app)->create_window(main));
        std::weak_ptr<shell::App> weak = *app;
        server::set_window_restorer(server::WindowRestorer{
            nullptr,
            [weak]() -> runtime::Task<void> {
                if (auto app = weak.lock()) {
                    (void)app->run_on_main_thread([weak] {
                        if (auto a = weak.lock())
                            if (auto w = a->get_window("main")) (void)w->show();
                    });
                }
                co_return;
            },
        });
        auto outcome = runtime::global().block_on(acquire_singleton_instance());
        ASSERT_TRUE(outcome) << outcome.error().render();
        ASSERT_EQ(*outcome, SingletonOutcome::Primary);
        server::mark_app_ready();

        ChildProcess second(NORVANE_PROGRAM, {}, program_env());
        EXPECT_EQ(second.wait(60s), 0);
        auto window = backend->window("main");
        EXPECT_TRUE(backend->run_until([&] { return window->is_visible(); }, 10s));
        EXPECT_EQ(window->operations(), std::vector<std::string>{"show"});
    });
}

// Second starts in parallel bursts while the running instance keeps
// replacing its files through temporary ones: the owner check of each start
// takes no vanishing temporary file for another account's, and every link
// reaches the running instance; none ends on the failure path.
TEST_F(ProgramHandOver, SecondStartsInParallelBurstsHandOverEveryLink) {
    // The running instance: a process that holds the lock and serves the
    // hand-over, reporting each link it takes.
    ChildProcess first(SINGLETON_PROBE, {"hold"}, program_env());
    ASSERT_EQ(first.read_line(), "Primary");
    first.write_line("ready");
    ASSERT_EQ(first.read_line(), "ready");

    // What the running program does all the time: a temporary file beside
    // the target, then a rename over it; folders come and go as well.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::error_code ec;
        fs::create_directories(home_ / "profiles", ec);
        for (int i = 0; !stop.load(); ++i) {
            for (const auto& dir : {home_, home_ / "profiles"}) {
                fs::path tmp = dir / fmt::format(".pallow.yaml.{}.tmp", i);
                int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd >= 0) ::close(fd);
                fs::rename(tmp, dir / "pallow.yaml", ec);
                fs::create_directory(dir / fmt::format(".cache-{}", i % 3), ec);
                fs::remove_all(dir / fmt::format(".cache-{}", (i + 1) % 3), ec);
            }
        }
    });

    constexpr int kBursts = 5;
    constexpr int kPerBurst = 10;
    std::set<std::string> sent;
    std::vector<std::string> failures;
    for (int burst = 0; burst < kBursts; ++burst) {
        std::vector<std::unique_ptr<ChildProcess>> starts;
        for (int i = 0; i < kPerBurst; ++i) {
            std::string link =
                fmt::format("clash://install-config?url=https://a.example/sub-{}-{}", burst, i);
            sent.insert(link);
            starts.push_back(std::make_unique<ChildProcess>(NORVANE_PROGRAM, std::vector<std::string>{link},
                                                            program_env()));
        }
        for (int i = 0; i < kPerBurst; ++i) {
            // 0: handed over; 1 would be the failure path with its dialog.
            auto code = starts[static_cast<std::size_t>(i)]->wait(60s);
            if (code != 0)
                failures.push_back(fmt::format("start {}-{} ended with {}", burst, i, code ? *code : -1));
        }
    }
    stop = true;
    churn.join();
    EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "; "));
    std::set<std::string> taken;
    while (taken.size() < sent.size()) {
        auto line = first.read_line(10s);
        if (!line) break;
        if (line->starts_with("link: ")) taken.insert(line->substr(6));
    }
    EXPECT_EQ(taken, sent);
}

// The running instance takes each link at once, and each answer reaches the
// start later than the start's bound on one request: a link that was taken
// is handed over however late the answer comes, so every start ends with 0,
// without the failure path, and every link is imported once.
TEST_F(ProgramHandOver, SecondStartsWhoseAnswersComeLateEndWithZero) {
    ChildProcess first(SINGLETON_PROBE, {"hold"}, program_env());
    ASSERT_EQ(first.read_line(), "Primary");
    first.write_line("ready");
    ASSERT_EQ(first.read_line(), "ready");

    // The second starts reach the instance through a stand-in that holds
    // every answer back past the program's 500 ms bound.
    const fs::path record_path = home_ / "singleton-instance.json";
    auto record = read_instance_record(record_path);
    ASSERT_TRUE(record) << record.error().render();
    LateAnswers relay(record->port, 700ms, {}, LateAnswers::Answer::Late);
    ASSERT_TRUE(write_instance_record(record_path, {relay.port(), record->token}));

    constexpr int kStarts = 8;
    std::vector<std::string> sent;
    std::vector<std::unique_ptr<ChildProcess>> starts;
    for (int i = 0; i < kStarts; ++i) {
        sent.push_back(fmt::format("clash://install-config?url=https://a.example/late-{}", i));
        starts.push_back(std::make_unique<ChildProcess>(
            NORVANE_PROGRAM, std::vector<std::string>{sent.back()}, program_env()));
    }
    // A start without a link asks for the window.
    starts.push_back(
        std::make_unique<ChildProcess>(NORVANE_PROGRAM, std::vector<std::string>{}, program_env()));
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // 0: handed over; 1 would be the failure path with its dialog.
        auto code = starts[i]->wait(60s);
        if (code != 0) failures.push_back(fmt::format("start {} ended with {}", i, code ? *code : -1));
    }
    EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "; "));
    relay.stop();

    // Every request has been answered: what the instance took is all there.
    first.close_stdin();
    std::multiset<std::string> taken;
    int restored = 0;
    while (auto line = first.read_line(10s)) {
        if (line->starts_with("link: ")) taken.insert(line->substr(6));
        if (*line == "restored") ++restored;
    }
    EXPECT_EQ(taken, std::multiset<std::string>(sent.begin(), sent.end()));
    EXPECT_EQ(restored, 1);
}

// The running instance is held still (as a stalled machine or a debugger
// holds it) for many times the bound after which a second start used to
// give up: the start says that it waits, shows no failure, and ends with 0
// once the instance goes on and takes the link, which it takes once.
TEST_F(ProgramHandOver, ASecondStartBesideAnInstanceHeldStillShowsNoFailureAndTheLinkIsTakenOnce) {
    ChildProcess first(SINGLETON_PROBE, {"hold"}, program_env());
    ASSERT_EQ(first.read_line(), "Primary");
    first.write_line("ready");
    ASSERT_EQ(first.read_line(), "ready");
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);

    const std::string link = "clash://install-config?url=https://a.example/held-still";
    auto env = program_env();
    env["NORVANE_HANDOVER_WAIT_MS"] = "200";
    const fs::path err = tmp_.path() / "second.err";
    ChildProcess second(NORVANE_PROGRAM, {link}, env, err.string());
    auto err_text = [&] {
        std::ifstream in(err);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (err_text().find("waits for it as long as it runs") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(err_text().find("[quorvel] the running instance has not taken over this start after 200 ms"),
              std::string::npos)
        << err_text();
    // Five times that bound on: still waiting, no failure.
    EXPECT_EQ(second.wait(1s), std::nullopt);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(second.wait(60s), 0) << err_text();
    EXPECT_EQ(err_text().find("startup failed"), std::string::npos) << err_text();
    EXPECT_FALSE(fs::exists(home_ / "logs" / "startup.log"));

    first.close_stdin();
    std::vector<std::string> taken;
    while (auto line = first.read_line(10s))
        if (line->starts_with("link: ")) taken.push_back(line->substr(6));
    EXPECT_EQ(taken, std::vector<std::string>{link});
}

TEST_F(ProgramHandOver, ARecordOfAnEndedInstanceDoesNotBlockTheStart) {
    fs::create_directories(home_);
    const std::string old_token(64, '0');
    ASSERT_TRUE(write_instance_record(home_ / "singleton-instance.json", {1, old_token}));

    // Without a display the start ends when the shell cannot open it: after
    // the single-instance step, not through the start-up failure path.
    ChildProcess program(NORVANE_PROGRAM, {}, program_env());
    EXPECT_EQ(program.wait(60s), 1);
    EXPECT_FALSE(fs::exists(home_ / "logs" / "startup.log"));
    auto record = read_instance_record(home_ / "singleton-instance.json");
    ASSERT_TRUE(record) << record.error().render();
    EXPECT_NE(record->token, old_token);
}

}  // namespace
}  // namespace norvane::singleton
