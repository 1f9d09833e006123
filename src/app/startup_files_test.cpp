#include "src/app/startup_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "libs/logging/capture.hpp"
#include "src/platform/testing/stamped_process.hpp"
#include "src/platform/testing/temp_home.hpp"
#include "tests/support/test-isolation/fresh_process.hpp"

namespace norvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::testing;

bool logged(const logging::RecordCapture& capture, std::string_view text) {
    for (const auto& r : capture.records()) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(StartupScript, RunsInItsFolderWithThePathAsItsOnlyArgument) {
    TempDir dir;
    // A name a shell would split or expand: it must reach the script as one argument.
    fs::path script = dir.path() / "start $(id) x.sh";
    write_file(script, "echo \"$0|$PWD\" > seen.txt\necho oops >&2\nexit 1\n");
    ASSERT_TRUE(run(run_startup_script_at(script.string())));
    EXPECT_EQ(read_file(dir.path() / "seen.txt"), script.string() + "|" + dir.path().string() + "\n");
}

TEST(StartupScript, RefusesWhatItCannotRunSafely) {
    TempDir dir;
    write_file(dir.path() / "folder.sh" / "inside", "");
    struct Case {
        std::optional<std::string> path;
        std::string failure;  // empty: success without running anything
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"/scripts/start.BAT", "unsupported script extension: /scripts/start.BAT"},
        {"/missing/start.txt", "unsupported script extension: /missing/start.txt"},
        {(dir.path() / "absent.sh").string(), "script not found: " + (dir.path() / "absent.sh").string()},
        {"relative/start.sh", "startup script must be an absolute path: relative/start.sh"},
        {(dir.path() / "folder.sh").string(),
         "startup script is not a file: " + (dir.path() / "folder.sh").string()},
    };
    for (const Case& c : cases) {
        Status result = run(run_startup_script_at(c.path));
        if (c.failure.empty()) {
            EXPECT_TRUE(result) << c.path.value_or("(absent)");
        } else {
            ASSERT_FALSE(result) << c.failure;
            EXPECT_EQ(result.error().render(), c.failure);
        }
    }
}

// PowerShell reads anything after its options as command text unless -File
// comes first; a batch file would have its name run as commands.
TEST(StartupScript, ABatchFileIsRefusedAndNeverHandedToPowerShell) {
    TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path seen = dir.path() / "powershell-args.txt";
    write_file(bin / "powershell", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + seen.string() + "'\n");
    fs::permissions(bin / "powershell", fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    platform::testing::ScopedEnv path_env("PATH", bin.string() + ":" + (old_path ? old_path : ""));
    logging::RecordCapture capture;

    for (std::string name : {"start; touch pwned.bat", "start $(touch pwned).bat", "plain.bat"}) {
        fs::path script = dir.path() / name;
        write_file(script, "echo hi\r\n");
        Status result = run(run_startup_script_at(script.string()));
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().render(),
                  "batch startup scripts are not run on this platform: " + script.string());
    }
    EXPECT_FALSE(fs::exists(seen)) << read_file(seen);
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
    // The start logs the returned failure: one refusal is one line.
    EXPECT_FALSE(logged(capture, "batch"));
}

// The script's own process is what the limit bounds: at the limit it is
// ended with what is still in its process group, and the failure names the
// script and says where a long-running helper belongs. What left the group
// for a session of its own is the user's and runs on.
TEST(StartupScript, AScriptStillRunningAtTheLimitIsEndedWithItsGroup) {
    TempDir dir;
    fs::path script = dir.path() / "start.sh";
    write_file(script, std::string(kStampFunction) +
                           "stamp $$ script\n"
                           "sleep 30 &\nstamp $! groupmate\n"
                           "setsid -f sh -c '" +
                           kStampFunction +
                           "stamp $$ session; exec sleep 30'\n"
                           "until [ -e session ]; do sleep 0.01; done\n"
                           "sleep 30\n");
    logging::RecordCapture capture;
    Status result = run(run_startup_script_at(script.string(), 2s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "startup script \"" + script.string() +
                  "\": its process did not end within 2000 ms and was ended with its process group; start a "
                  "long-running helper in the background (\"helper &\") so that the script can end");
    // The start logs the returned failure; the script's run adds no line of its own.
    EXPECT_FALSE(logged(capture, script.string()));
    auto self = StampedProcess::from_file(dir.path() / "script");
    auto groupmate = StampedProcess::from_file(dir.path() / "groupmate");
    auto session = StampedProcess::from_file(dir.path() / "session");
    ASSERT_TRUE(self && groupmate && session) << "the script had not started all within the limit";
    EXPECT_TRUE(self->wait_ended(10s));
    EXPECT_TRUE(groupmate->wait_ended(10s));
    EXPECT_FALSE(session->wait_ended(200ms)) << "the helper in its own session was ended with the script";
}

// The forms users write to start a helper from their start-up script: the
// step is over as soon as the script's own process is, long before the
// limit, and every helper runs on.
TEST(StartupScript, TheStepEndsWithTheScriptsOwnProcessAndItsHelpersRunOn) {
    TempDir dir;
    write_file(dir.path() / "helper",
               std::string("#!/bin/sh\n") + kStampFunction + "stamp $$ \"$1\"\nexec sleep 30\n");
    fs::permissions(dir.path() / "helper", fs::perms::owner_all);
    struct Case {
        const char* name;  // also the helper's stamp file
        std::string line;
    } cases[] = {
        {"nohup", "nohup ./helper nohup &"},
        {"background", "./helper background &"},
        {"session", "setsid -f ./helper session"},
        // Forked twice, in a session of its own, keeping the streams it was given.
        {"daemon", "( setsid ./helper daemon & )"},
        {"elsewhere", "./helper elsewhere >/dev/null 2>&1 &"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = dir.path() / "start.sh";
        write_file(script, c.line + "\necho started; echo done >&2\n");
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(run(run_startup_script_at(script.string(), 120s)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        std::optional<StampedProcess> helper;
        for (auto until = std::chrono::steady_clock::now() + 30s;
             !(helper = StampedProcess::from_file(dir.path() / c.name)) &&
             std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(helper) << "the helper never started";
        EXPECT_FALSE(helper->wait_ended(200ms)) << "the helper was ended with the script";
    }
}

// The check that nothing is logged as an error sees every record of the
// process: it runs in a fresh one, away from the background work that other
// tests of the program's start leave running.
TEST(GeoResources, CopiesMissingAndOlderFilesOnly) {
    isolation::expect_in_fresh_process([] {
        TempDir resources;
        TempDir home;
        auto now = fs::file_time_type::clock::now();
        write_file(resources.path() / "Country.mmdb", "carried country");
        write_file(resources.path() / "ASN.mmdb", "carried asn");
        write_file(resources.path() / "geoip.dat", "carried geoip");
        // geosite.dat is not carried but the home folder has one.
        write_file(home.path() / "ASN.mmdb", "updated asn");
        write_file(home.path() / "geoip.dat", "old geoip");
        write_file(home.path() / "geosite.dat", "home geosite");
        fs::last_write_time(resources.path() / "ASN.mmdb", now - 1h);
        fs::last_write_time(home.path() / "ASN.mmdb", now);
        fs::last_write_time(resources.path() / "geoip.dat", now);
        fs::last_write_time(home.path() / "geoip.dat", now - 1h);

        logging::RecordCapture capture;
        run(copy_geo_resources(resources.path(), home.path()));
        EXPECT_EQ(read_file(home.path() / "Country.mmdb"), "carried country");
        EXPECT_EQ(read_file(home.path() / "ASN.mmdb"), "updated asn");
        EXPECT_EQ(read_file(home.path() / "geoip.dat"), "carried geoip");
        EXPECT_EQ(read_file(home.path() / "geosite.dat"), "home geosite");
        // Copies are the user's alone, like every file the program writes.
        for (const char* copied : {"Country.mmdb", "geoip.dat"})
            EXPECT_EQ(fs::status(home.path() / copied).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write)
                << copied;
        // A database the build does not ship is normal: one information line, no error.
        EXPECT_TRUE(logged(capture, "the resources folder holds no geosite.dat"));
        for (const auto& r : capture.records()) EXPECT_NE(r.level, logging::Level::Error) << r.message;
        // No temporary copy is left beside the databases.
        int entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.path())) ++entries;
        EXPECT_EQ(entries, 4);
    });
}

// An empty resources folder (a build without databases) is one information
// line; a database that is shipped but cannot be copied is still an error.
TEST(GeoResources, NothingShippedIsOneInformationLineAndAFailedCopyAnError) {
    {
        TempDir resources;
        TempDir home;
        logging::RecordCapture capture;
        run(copy_geo_resources(resources.path(), home.path()));
        std::vector<std::string> lines;
        for (const auto& r : capture.records()) {
            EXPECT_NE(r.level, logging::Level::Error) << r.message;
            if (r.level == logging::Level::Info) lines.push_back(r.message);
        }
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"[Setup] the resources folder holds no Country.mmdb, ASN.mmdb, "
                                            "geoip.dat, geosite.dat; nothing copied for them"}));
    }
    {
        TempDir resources;
        TempDir home;
        write_file(resources.path() / "Country.mmdb", "carried country");
        // A folder in the database's place cannot be replaced by a file.
        fs::create_directories(home.path() / "Country.mmdb" / "inside");
        fs::last_write_time(home.path() / "Country.mmdb", fs::file_time_type::clock::now() - 1h);
        logging::RecordCapture capture;
        run(copy_geo_resources(resources.path(), home.path()));
        EXPECT_TRUE(
            logged(capture, "failed to copy resource " + (resources.path() / "Country.mmdb").string()));
    }
}

}  // namespace
}  // namespace norvane::app
