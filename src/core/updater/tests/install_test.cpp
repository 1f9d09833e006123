/*
 * Runs the updater against a local update server and a stub installer, from the download to the
 * start of the installer. InstallHarness supplies the server and hooks that record clean-up, undo,
 * exit and notices instead of ending the process, so the tests compare the order of those calls.
 * The installer runs as a separate process and reports through a file, which the tests poll for.
 * The first group covers installations asked for directly, the second the background download, its
 * repeating task and the offer at the next start.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "libs/logging/capture.hpp"
#include "src/core/updater/cache.hpp"
#include "src/core/updater/tests/update_fixture.hpp"

namespace norvane::updater {
namespace {

using testing::Route;
using testing::run;
using testing::UpdateServer;

// Where the server offers the package of version 2.6.0. Tests replace this route to slow the
// download down, or count its requests to see whether a download took place.
constexpr const char* kPackagePath = "/app-update/pkg/norvane-2.6.0.bin";

// A file that cannot be opened gives an empty text and no error, so a record that never appears
// shows up as a failed comparison in the test.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for the detached stand-in installer to leave its record (bounded by
// what a loaded machine may need to start it).
std::string wait_for_record(const std::filesystem::path& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_file(path);
}

// Records the splash calls in order. A "show" without a later "close" means that the installation
// went ahead.
struct FakeSplash : UpdateSplash {
    std::vector<std::string> calls;
    void show(const std::string& version) override { calls.push_back("show " + version); }
    void close() override { calls.push_back("close"); }
};

// Server, hooks and recorded calls of one test. The hooks capture `this`, so the harness must
// outlive every updater and job that uses them; declaring it first in a test gives that order.
// `server` stands before `record` because the record's path is built from the server's home
// folder.
struct InstallHarness {
    UpdateServer server;
    std::filesystem::path record = server.home() / "installer-record";
    std::vector<std::string> calls;
    std::mutex mutex;
    bool auto_check = true;
    std::vector<std::string> notices;

    // Returns a fresh set of hooks on each call, all recording into this same harness. A test can
    // therefore change its own copy, or give several updaters different hooks, and still find all
    // calls in one place.
    UpdaterHooks hooks() {
        UpdaterHooks h;
        // Reads auto_check at the time of the call, so a test can switch it while an updater
        // exists. The language "ru" is what the expected installer argument /LANG=1049 belongs to.
        h.settings = [this]() -> runtime::Task<UpdateSettingsView> {
            co_return UpdateSettingsView{auto_check, "ru"};
        };
        // Besides the recorded call, this leaves a marker file next to the record. The tests
        // expect the installer's record to begin with "after-cleanup", which shows that the
        // clean-up came before the installer ran.
        h.exit_cleanup = [this] {
            std::lock_guard lock(mutex);
            calls.push_back("cleanup");
            std::ofstream(record.string() + ".cleanup") << "done";
        };
        h.undo_exit_cleanup = [this] {
            std::lock_guard lock(mutex);
            calls.push_back("undo");
        };
        // Only records the request: a real exit would end the test program before its checks.
        h.exit_process = [this] {
            std::lock_guard lock(mutex);
            calls.push_back("exit");
        };
        h.notify_info = [this](std::string message) {
            std::lock_guard lock(mutex);
            notices.push_back(std::move(message));
        };
        h.installer_parent = server.home();
        return h;
    }

    // The variable is set in the test's own environment, which a started installer inherits, and
    // names the file it writes. The destructor removes it so that the next test does not inherit
    // this path.
    InstallHarness() { ::setenv("NORVANE_STUB_INSTALLER_OUT", record.c_str(), 1); }
    ~InstallHarness() { ::unsetenv("NORVANE_STUB_INSTALLER_OUT"); }
};

TEST(InstallUpdate, DownloadsVerifiesAndRunsTheInstallerAfterTheExitCleanup) {
    InstallHarness h;
    std::string installer = read_file(NORVANE_STUB_INSTALLER);
    // Publishes the stub as the package, so the bytes that are downloaded and verified are a
    // program that can really be started.
    h.server.publish({.package = installer});
    Updater updater(h.server.settings(), h.hooks());

    std::vector<std::string> events;
    auto installed = run(updater.download_and_install_update(
        "2.6.0", [&](const DownloadEvent& e) { events.push_back(download_event_json(e)); }));
    ASSERT_TRUE(installed) << installed.error().render();
    EXPECT_TRUE(*installed);
    // The exact list also rules out an "undo": once the installer has started, the clean-up stays
    // done and the exit follows.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"cleanup", "exit"}));
    EXPECT_EQ(wait_for_record(h.record), "after-cleanup\n--install-mode=passive\n/LANG=1049\n");
    // Started, at least one event in between, and Finished. The number of events in between
    // depends on how the body arrives, so only the two ends are compared exactly.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "{\"event\":\"Started\",\"data\":{\"contentLength\":" +
                                  std::to_string(installer.size()) + "}}");
    EXPECT_EQ(events.back(), "{\"event\":\"Finished\"}");
    // A successful installation leaves no update cache behind, so the same package is not offered
    // again at the next start.
    EXPECT_FALSE(std::filesystem::exists(*update_cache_dir()));
}

// Folders the installer was written to that are still there.
std::vector<std::string> installer_folders(const std::filesystem::path& parent) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a parent folder that does not exist gives an empty loop instead of an
    // exception, which the caller reads as "nothing left over".
    for (auto& e : std::filesystem::directory_iterator(parent, ec))
        if (e.path().filename().string().starts_with("norvane-update-")) out.push_back(e.path().string());
    return out;
}

// Two ways for a start to fail, told apart by the recorded calls. The first package is refused by
// its content before the clean-up runs; the second looks like a script and fails only when the
// system tries to run it, so an "undo" must follow the "cleanup".
TEST(InstallUpdate, AnInstallerThatCannotStartGivesTheProgramBack) {
    struct Case {
        const char* name;
        std::string package;
        std::vector<std::string> calls;
        std::string error_end;
    };
    const Case cases[] = {
        // Seen before the clean-up: nothing to take back.
        {"not a program", "plain text, no program", {}, "/norvane-installer is not a program"},
        // Seen only when it is started: the clean-up is taken back.
        {"interpreter missing", "#!/nonexistent/interpreter\n", {"cleanup", "undo"}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallHarness h;
        h.server.publish({.package = c.package});
        auto hooks = h.hooks();
        hooks.installer_parent.clear();  // the update cache folder
        Updater updater(h.server.settings(), hooks);
        std::vector<std::string> events;
        auto started = run(updater.download_and_install_update(
            "2.6.0", [&](const DownloadEvent& e) { events.push_back(download_event_json(e)); }));
        ASSERT_FALSE(started);
        const std::string error = started.error().render();
        // The download ended with Finished; nothing follows it on the channel.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "{\"event\":\"Finished\"}");
        // The last event alone would not show a second Finished sent for the failed start, so the
        // count is checked too.
        EXPECT_EQ(std::count(events.begin(), events.end(), "{\"event\":\"Finished\"}"), 1);
        EXPECT_TRUE(error.starts_with("failed to start the installer: ")) << error;
        EXPECT_TRUE(error.ends_with(c.error_end)) << error;
        std::lock_guard lock(h.mutex);
        EXPECT_EQ(h.calls, c.calls);
        // The user is told once, with the same text that the caller receives.
        EXPECT_EQ(h.notices, std::vector<std::string>{error});
        // The folder made for the installer must be removed on failure too. With installer_parent
        // cleared it would lie in the update cache folder, so that is where the test looks.
        EXPECT_TRUE(installer_folders(*update_cache_dir()).empty());
    }
}

// A package from the update cache is installed without any channel message,
// also when its installer does not start: the failure is the command's own.
TEST(InstallUpdate, ACachedPackageSendsNoProgressEvenWhenItsInstallerFails) {
    InstallHarness h;
    h.server.publish({.package = "plain text, no program"});
    // This updater only fills the cache on disk. The second one below is a new object, so it can
    // know of the package only through the files.
    Updater fetcher(h.server.settings(), h.hooks());
    ASSERT_TRUE(run(fetcher.download_update_in_background()));
    auto hooks = h.hooks();
    hooks.installer_parent.clear();
    Updater updater(h.server.settings(), hooks);
    std::vector<std::string> events;
    auto started = run(updater.download_and_install_update(
        "2.6.0", [&](const DownloadEvent& e) { events.push_back(download_event_json(e)); }));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().render().ends_with("/norvane-installer is not a program"))
        << started.error().render();
    // No Started and no Finished either: nothing was downloaded, so the channel stays silent and
    // the error reaches the caller only as the result.
    EXPECT_TRUE(events.empty()) << events.front();
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.notices, std::vector<std::string>{started.error().render()});
}

TEST(InstallUpdate, RefusesAVersionNoLongerOffered) {
    InstallHarness h;
    h.server.publish({.package = "p"});
    Updater updater(h.server.settings(), h.hooks());
    std::vector<std::string> events;
    // The server offers 2.6.0, so a request for 2.5.99 stands for a choice made before the offer
    // changed. It must fail before the first event and before the clean-up.
    auto installed = run(updater.download_and_install_update(
        "2.5.99", [&](const DownloadEvent& e) { events.push_back(download_event_json(e)); }));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().render(), "v2.5.99 is no longer offered");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(h.calls.empty());
}

TEST(InstallUpdate, CancelMidDownloadKeepsThePartForLater) {
    InstallHarness h;
    std::string package(6000, 'z');
    h.server.publish({.package = package});
    Route trickle{200, package};
    // The 6000 bytes arrive in pieces of 1000 with a pause of 30 ms, which leaves time to cancel
    // while most of the body is still to come.
    trickle.trickle_piece = 1000;
    trickle.trickle_gap = std::chrono::milliseconds(30);
    h.server.set(kPackagePath, trickle);
    auto settings = h.server.settings();
    // A window far longer than the whole download, so that the throughput limit does not end this
    // slow transfer before the cancel does.
    settings.timings.window = std::chrono::milliseconds(10000);
    Updater updater(settings, h.hooks());

    std::size_t progress = 0;
    auto installed = run(updater.download_and_install_update("2.6.0", [&](const DownloadEvent& e) {
        // Cancels from inside the callback at the second Progress event, so some bytes have
        // certainly arrived and the download is still running.
        if (e.kind == DownloadEvent::Kind::Progress && ++progress == 2) updater.cancel_update_download();
    }));
    // A cancel is no error: the call succeeds and its value is false, where a started installation
    // gives true.
    ASSERT_TRUE(installed) << installed.error().render();
    EXPECT_FALSE(*installed);
    EXPECT_TRUE(h.calls.empty());
    // The part file is found by the hash of the complete package, so a later download of the same
    // package can find it again. Its size must lie strictly between 0 and 6000.
    auto part = *update_download_path(UpdateServer::sha256_hex(package));
    auto kept = std::filesystem::file_size(part);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, package.size());
    // Nothing is registered any more: a cancel now reaches nobody.
    updater.cancel_update_download();
}

TEST(BackgroundUpdate, KeepsAVerifiedPackageForTheNextStartAndStopsAfterwards) {
    InstallHarness h;
    std::string package(3000, 'q');
    h.server.publish({.package = package});
    Updater updater(h.server.settings(), h.hooks());

    // True means that the cycle ended without an error, not that a package was fetched: the
    // breaking-change test below gets the same answer without a download.
    ASSERT_TRUE(run(updater.download_update_in_background()));
    EXPECT_TRUE(updater.pending_state().pending);
    auto meta = read_pending_update_meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->version, "2.6.0");

    // The count is taken after the first cycle. An unchanged count after the second shows that a
    // pending package ends the cycle before the manifest is even requested.
    auto manifests = h.server.requests_for("/app-update/norvane/stable/desktop.json").size();
    ASSERT_TRUE(run(updater.download_update_in_background()));
    EXPECT_EQ(h.server.requests_for("/app-update/norvane/stable/desktop.json").size(), manifests);

    // Turning automatic checks off drops the pending package.
    updater.reset_pending_update();
    EXPECT_FALSE(updater.pending_state().pending);
    EXPECT_FALSE(std::filesystem::exists(*update_cache_dir()));
}

TEST(BackgroundUpdate, WarnsOfABreakingChangeInsteadOfDownloading) {
    InstallHarness h;
    h.server.publish({.notes = "Breaking: BREAK CHANGE in config", .package = "p"});
    Updater updater(h.server.settings(), h.hooks());
    ASSERT_TRUE(run(updater.download_update_in_background()));
    EXPECT_EQ(h.notices, std::vector<std::string>{
                             "New version v2.6.0 contains breaking changes. Please update manually."});
    // The notice alone would not prove that the download was skipped, so the requests for the
    // package are checked as well.
    EXPECT_TRUE(h.server.requests_for(kPackagePath).empty());
}

TEST(BackgroundUpdate, SwitchingChecksOffMidDownloadCancelsItAndDropsTheCache) {
    InstallHarness h;
    std::string package(8000, 'w');
    h.server.publish({.package = package});
    Route trickle{200, package};
    // 8000 bytes in pieces of 500 make 16 pieces with 30 ms between them, so the transfer lasts
    // several hundred milliseconds and can be interrupted on its way.
    trickle.trickle_piece = 500;
    trickle.trickle_gap = std::chrono::milliseconds(30);
    h.server.set(kPackagePath, trickle);
    auto settings = h.server.settings();
    settings.timings.window = std::chrono::milliseconds(10000);
    Updater updater(settings, h.hooks());

    // Runs the cycle on the runtime's own threads and returns a future, which leaves this thread
    // free to act while the download is under way.
    auto cycle = boost::asio::co_spawn(runtime::global().task_executor(), updater.download_update_in_background(),
                                       boost::asio::use_future);
    auto part = *update_download_path(UpdateServer::sha256_hex(package));
    std::error_code ec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::file_size(part, ec) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    h.auto_check = false;
    updater.reset_pending_update();
    // A download cancelled this way counts as an orderly end of the cycle. Waiting for the future
    // also makes sure that the cycle is over before the checks below look at what it left.
    EXPECT_TRUE(cycle.get());
    EXPECT_FALSE(updater.pending_state().pending);
    EXPECT_FALSE(read_pending_update_meta());
}

TEST(BackgroundUpdate, TheTaskWaitsItsFirstDelayThenRunsACycleEveryPause) {
    InstallHarness h;
    // The breaking notes make each cycle visible as one notice without a download. They are in
    // lower case here and in capitals in the test above, and both must be recognised.
    h.server.publish({.notes = "break change", .package = "p"});
    auto settings = h.server.settings();
    settings.timings.first_cycle = std::chrono::milliseconds(50);
    settings.timings.cycle_pause = std::chrono::milliseconds(40);
    // Without jitter the pause is exactly 40 ms, and without a cache lifetime the second cycle has
    // to ask the server again instead of reusing the first answer.
    settings.timings.cycle_jitter = std::chrono::milliseconds(0);
    settings.timings.check_cache_ttl = std::chrono::milliseconds(0);
    Updater updater(settings, h.hooks());
    // Run until the second cycle has warned (a loaded machine may take
    // seconds for it; the limit only matters when it never comes).
    auto second_warning = [&h]() -> runtime::Task<void> {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            {
                // The lock is held only for the look at the list and released before the wait
                // below; a lock kept across the suspension would block the hook that adds the
                // notices.
                std::lock_guard lock(h.mutex);
                if (h.notices.size() >= 2) co_return;
            }
            co_await runtime::sleep_for(std::chrono::milliseconds(5));
        }
    };
    auto ran = run([&]() -> runtime::Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The || operator ends with whichever side finishes first and cancels the other. Index 0
        // would be the background task, index 1 the watcher, so `ran` is true only if the task
        // returned by itself.
        auto first = co_await (updater.background_update_task() || second_warning());
        co_return first.index() == 0;
    }());
    EXPECT_FALSE(ran);  // it never ends by itself
    std::lock_guard lock(h.mutex);
    // Each cycle checked anew and warned again; none downloaded.
    EXPECT_GE(h.notices.size(), 2u);
    EXPECT_TRUE(h.server.requests_for(kPackagePath).empty());
}

// A build that names no update line has nothing to check: one information
// line, no cycle, and no warning that reads like a network fault.
TEST(BackgroundUpdate, WithoutUpdateLinesTheTaskSaysSoOnceAndRunsNoCycle) {
    InstallHarness h;
    auto settings = h.server.settings();
    // The harness settings name the test server as a line; clearing the list makes them look like
    // a build without line addresses.
    settings.builtin_lines.clear();
    settings.timings.first_cycle = std::chrono::milliseconds(0);
    settings.timings.cycle_pause = std::chrono::milliseconds(10);
    settings.timings.cycle_jitter = std::chrono::milliseconds(0);
    Updater updater(settings, h.hooks());
    // Must exist before the task runs, since its only visible result is a log record.
    logging::RecordCapture capture;
    // It ends at once; a task that went on to cycles would run into the limit.
    auto ran = run(runtime::with_timeout(updater.background_update_task(), std::chrono::seconds(10)));
    EXPECT_TRUE(ran.has_value());
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
        // Less severe levels have the greater values, so this refuses warnings and errors from any
        // source, while the list below is limited to the updater's own messages.
        EXPECT_GT(r.level, logging::Level::Warn) << r.message;
        if (r.message.find("Silent updater") != std::string::npos) lines.push_back(r.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[System] Silent updater: updates are not configured in this build"}));
}

TEST(BackgroundUpdate, StartupOfferInstallsTheCachedPackage) {
    InstallHarness h;
    std::string installer = read_file(NORVANE_STUB_INSTALLER);
    h.server.publish({.package = installer});
    Updater updater(h.server.settings(), h.hooks());
    // Fills the cache that both updaters below start from. It accounts for the only package
    // request counted at the end.
    ASSERT_TRUE(run(updater.download_update_in_background()));

    // An installation that cannot start closes the splash and keeps the package.
    auto splash = std::make_shared<FakeSplash>();
    auto broken = h.hooks();
    broken.splash = splash;
    broken.installer_parent = h.server.home() / "a-file";  // no folder can be made in it
    std::ofstream(broken.installer_parent) << "not a folder";
    Updater failing_start(h.server.settings(), broken);
    // The callback answers the question whether to install; true accepts. The result is false
    // because the installation failed, not because the offer was declined.
    EXPECT_FALSE(run(failing_start.offer_cached_update([](const std::string&) { return true; })));
    EXPECT_EQ(splash->calls, (std::vector<std::string>{"show 2.6.0", "close"}));
    // The pending record must survive the failure, or the second start below would have nothing to
    // offer.
    EXPECT_TRUE(read_pending_update_meta());

    auto hooks = h.hooks();
    hooks.splash = std::make_shared<FakeSplash>();
    Updater next_start(h.server.settings(), hooks);
    std::string asked;
    bool started = run(next_start.offer_cached_update([&](const std::string& v) {
        asked = v;
        return true;
    }));
    EXPECT_TRUE(started);
    EXPECT_EQ(asked, "2.6.0");
    // No "close" this time: the splash stays up until the program exits for the installer.
    EXPECT_EQ(std::static_pointer_cast<FakeSplash>(hooks.splash)->calls,
              std::vector<std::string>{"show 2.6.0"});
    EXPECT_EQ(wait_for_record(h.record), "after-cleanup\n--install-mode=passive\n/LANG=1049\n");
    // The package came from the cache.
    EXPECT_EQ(h.server.requests_for(kPackagePath).size(), 1u);
}

// The start-up offer's time limit ends its wait even while the installation
// job still runs (held here in the exit clean-up); the job ends on its own.
TEST(BackgroundUpdate, StartupOfferStopsWaitingAtItsLimit) {
    InstallHarness h;
    h.server.publish({.package = read_file(NORVANE_STUB_INSTALLER)});
    Updater fetcher(h.server.settings(), h.hooks());
    ASSERT_TRUE(run(fetcher.download_update_in_background()));

    std::promise<void> release;
    // A shared future can be copied together with the hook that captures it, which a plain
    // std::future does not allow.
    std::shared_future<void> released = release.get_future().share();
    auto hooks = h.hooks();
    // Keeps the recording clean-up so that the held version can still run it after the release;
    // the final list of calls depends on that.
    auto cleanup = hooks.exit_cleanup;
    hooks.exit_cleanup = [cleanup, released] {
        released.wait();
        cleanup();
    };
    auto splash = std::make_shared<FakeSplash>();
    hooks.splash = splash;
    auto settings = h.server.settings();
    settings.timings.startup_install_wait = std::chrono::milliseconds(100);
    Updater updater(settings, hooks);
    // The offer blocks its thread until it has an answer, so it gets a thread of its own and this
    // one can measure the wait and release the clean-up.
    auto offer = std::async(std::launch::async, [&] {
        return run(updater.offer_cached_update([](const std::string&) { return true; }));
    });
    // The clean-up is released only after this: an answer shows that the
    // limit ended the wait. Bounded, so that a wait that does not end fails
    // instead of hanging, and below the default limit (30 s).
    bool answered = offer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before the assertion. If that failed first, the test would leave with the clean-up
    // still held, and the destructor of `offer` would wait for its thread, perhaps forever.
    release.set_value();
    ASSERT_TRUE(answered);
    // False says only that the wait ended without a result. The splash is closed at that moment
    // although the job goes on.
    EXPECT_FALSE(offer.get());
    EXPECT_EQ(splash->calls, (std::vector<std::string>{"show 2.6.0", "close"}));

    EXPECT_EQ(wait_for_record(h.record), "after-cleanup\n--install-mode=passive\n/LANG=1049\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the "exit" of the job that outlived the offer. Its hooks still use the harness, so
    // the test must not return before the job has made its last recorded call.
    while (std::chrono::steady_clock::now() < until) {
        {
            // The inner block releases the mutex before the sleep; the exit hook needs the same
            // mutex to add its call.
            std::lock_guard lock(h.mutex);
            if (!h.calls.empty() && h.calls.back() == "exit") break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(h.mutex);
    // The job ran to its normal end after the release: one clean-up, no undo, then the exit.
    EXPECT_EQ(h.calls, (std::vector<std::string>{"cleanup", "exit"}));
}

}  // namespace
}  // namespace norvane::updater
