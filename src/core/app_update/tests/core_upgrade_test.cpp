/*
 * Checks the core upgrade end to end against a local update server, with shell scripts playing the
 * mihomo core, so a core's version is whatever its script prints. A Harness owns the server, a
 * folder with v1.19.13 installed and the hooks that record restarts and refreshes. A test sets the
 * Harness fields, publishes a version text and a package, then runs an upgrader built from them.
 * Results are read back by running the core now in place and listing what else lies in its folder.
 * The staging tests call the unpack and swap steps directly, without an upgrader.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "src/core/app_update/core_staging.hpp"
#include "src/core/app_update/core_upgrade.hpp"
#include "src/core/updater/tests/update_fixture.hpp"

namespace norvane::app_update {
namespace {

using updater::testing::Route;
using updater::testing::run;
using updater::testing::UpdateServer;

// read_core_version takes the third word of the output, which in "Mihomo Meta v1.19.14 linux
// amd64" is the version. The script ignores its arguments, so -v needs no handling.
std::string stand_in_core(std::string_view version) {
    return "#!/bin/sh\necho \"Mihomo Meta " + std::string(version) + " linux amd64\"\n";
}

// Builds the archive in memory: libzip writes into a buffer source, which is then reopened and
// read back as bytes. The entry source does not copy first_entry, so that text must stay alive
// until zip_close, which is when it is compressed and written.
std::string zip_of(const std::string& first_entry) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close drops the archive's reference to its source, so a second one is taken here;
    // without it the buffer would be gone before it is read back. The zip_source_free at the end
    // releases it.
    zip_source_keep(out);
    zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    zip_source_t* entry = zip_source_buffer(z, first_entry.data(), first_entry.size(), 0);
    zip_file_add(z, "mihomo", entry, ZIP_FL_OVERWRITE);
    zip_close(z);
    zip_source_open(out);
    // Seeking to the end gives the archive's length; the seek back to 0 lets the read start at its
    // first byte.
    zip_source_seek(out, 0, SEEK_END);
    auto size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    zip_source_read(out, bytes.data(), bytes.size());
    zip_source_close(out);
    zip_source_free(out);
    return bytes;
}

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// the mode is set. Linux refuses to run a file that is still open for writing, so the script could
// not be started otherwise.
void write_core(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0755));
}

// Members are initialised in the order they stand: dir needs the server's home and core needs dir,
// so server must stay first. Tests change mode, settings and restart_result before they use
// upgrader().
struct Harness {
    UpdateServer server;
    std::filesystem::path dir = server.home() / "bin";
    std::filesystem::path core = dir / "pallow-mihomo";
    runstate::RunningMode mode = runstate::RunningMode::Sidecar;
    CoreUpgradeSettings settings;
    Status restart_result;
    std::vector<std::string> restarted_versions;
    int refreshes = 0;

    Harness() {
        std::filesystem::create_directories(dir);
        write_core(core, stand_in_core("v1.19.13"));
    }
    std::string releases() const {
        return server.base("releases").substr(0, server.base("releases").size() - 11) + "/releases";
    }
    // version_file is served as it stands, whitespace included, while version goes into the
    // package path: v1.19.14 gives /releases/download/v1.19.14/mihomo-linux-amd64-v2-v1.19.14.zip.
    // The default build is the x86_64 one, so with settings.machine empty the route fits only such
    // a machine.
    void publish(const std::string& version_file, const std::string& package, const std::string& version,
                 const std::string& build = "mihomo-linux-amd64-v2") {
        server.set("/releases/latest/download/version.txt", Route{200, version_file});
        server.set("/releases/download/" + version + "/" + build + "-" + version + ".zip", Route{200, package});
    }
    // Hands over a copy of the settings, so later changes to them reach only the next upgrader.
    // The hooks hold a pointer to this Harness, which must outlive the upgrader, and read mode and
    // restart_result at the time they are called.
    CoreUpgrader upgrader() {
        settings.releases_url = releases();
        settings.core_dir = dir;
        settings.roots_file = server.roots_file();
        CoreUpgradeHooks hooks;
        hooks.core_name = []() -> runtime::Task<std::optional<std::string>> { co_return std::nullopt; };
        hooks.running_mode = [this] { return mode; };
        hooks.restart_core = [this]() -> runtime::Task<Status> {
            // The stand-in manager starts whatever core is in place now.
            auto v = read_core_version(core, std::chrono::seconds(5));
            // Recording the version in place at this moment proves the order of steps: a restart
            // before the swap would record the old one. A core that cannot be read records its
            // error text, which then shows up in the failed comparison.
            restarted_versions.push_back(v ? *v : v.error().render());
            co_return restart_result;
        };
        hooks.announce_refresh = [this] { ++refreshes; };
        return CoreUpgrader(settings, hooks);
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.path() != core) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST(CoreUpgrade, SwapsInTheNewCoreAndRestartsIt) {
    Harness h;
    h.publish("v1.19.14\n", zip_of(stand_in_core("v1.19.14")), "v1.19.14");
    // The temporary upgrader lives to the end of this full expression, so it outlasts the task
    // that run() drives to its result.
    auto report = run(h.upgrader().upgrade(false));
    ASSERT_TRUE(report) << report.error().render();
    EXPECT_TRUE(report->upgraded);
    EXPECT_EQ(h.restarted_versions, std::vector<std::string>{"v1.19.14"});
    EXPECT_EQ(*read_core_version(h.core, std::chrono::seconds(5)), "v1.19.14");
    EXPECT_TRUE(h.leftovers().empty());
    EXPECT_EQ(h.refreshes, 1);
}

TEST(CoreUpgrade, SameVersionIsLeftAloneUnlessForced) {
    Harness h;
    // The spaces and the line end must be trimmed before the version is compared with the
    // installed one or put into a path.
    h.publish("  v1.19.13\r\n", zip_of(stand_in_core("v1.19.13")), "v1.19.13");
    auto report = run(h.upgrader().upgrade(false));
    ASSERT_TRUE(report) << report.error().render();
    EXPECT_FALSE(report->upgraded);
    // No request for the package proves that the versions are compared before anything is
    // downloaded.
    EXPECT_TRUE(
        h.server.requests_for("/releases/download/v1.19.13/mihomo-linux-amd64-v2-v1.19.13.zip").empty());
    auto forced = run(h.upgrader().upgrade(true));
    ASSERT_TRUE(forced) << forced.error().render();
    EXPECT_TRUE(forced->upgraded);
}

TEST(CoreUpgrade, FailuresLeaveTheOldCoreInPlace) {
    struct Case {
        const char* name;
        std::string package;
        std::string version_file;
        bool restart_fails;
        // The text the error must begin with. Empty means that it contains the server's address,
        // known only once a Harness exists, so the loop builds it.
        std::string error_start;
        std::uint64_t size_limit = 67108864;
    };
    // The sizes are picked to hit one limit each. 67108865 bytes is one more than the download
    // cap. In the 8000 byte row the 20000 newlines compress to far less than the cap, so the
    // package itself is accepted and only the unpacked core is too large.
    const Case cases[] = {
        {"hangs on -v", zip_of("#!/bin/sh\nexec sleep 30\n"), "v1.19.14", false,
         "the staged core is not runnable"},
        {"package over the cap", std::string(67108865, 'x'), "v1.19.14", false, "failed to download"},
        {"core over the cap", zip_of(stand_in_core("v1.19.14") + std::string(20000, '\n')), "v1.19.14", false,
         "failed to unpack the core package for v1.19.14: failed to extract the core: the core is larger than "
         "8000 bytes",
         8000},
        {"not a program", zip_of("plain text, not a program"), "v1.19.14", false,
         "the staged core is not runnable"},
        {"other version", zip_of(stand_in_core("v1.19.15")), "v1.19.14", false,
         "the staged core reports v1.19.15, expected v1.19.14"},
        {"empty archive", "PK\x05\x06" + std::string(18, '\0'), "v1.19.14", false,
         "failed to unpack the core package for v1.19.14"},
        {"restart refused", zip_of(stand_in_core("v1.19.14")), "v1.19.14", true,
         "core replaced but failed to restart"},
        {"unusable version file", "", "<html>", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // The restart hook is expected to be called in this mode too, since the row with the
        // refused restart gets its error from it.
        h.mode = runstate::RunningMode::NotRunning;
        h.settings.size_limit = c.size_limit;
        // No core here hangs: the limit only has to let a loaded machine run them.
        h.settings.version_run_limit = std::chrono::seconds(10);
        if (c.restart_fails) h.restart_result = fail("core did not become ready after restart");
        h.publish(c.version_file, c.package, c.version_file);
        auto report = run(h.upgrader().upgrade(false));
        ASSERT_FALSE(report);
        std::string expected =
            c.error_start.empty() ? h.releases() + "/latest/download/version.txt returned an unusable version"
                                  : c.error_start;
        EXPECT_TRUE(report.error().render().starts_with(expected)) << report.error().render();
        // The outer context comes first in the rendered text and the cause last, so the start
        // names the step and the end names the limit that stopped it.
        if (expected == "failed to download")
            EXPECT_TRUE(report.error().render().ends_with("response exceeded the 67108864 byte limit"))
                << report.error().render();
        // For the refused restart the new core was already in place, so reading v1.19.13 here
        // proves that the old one was put back.
        EXPECT_EQ(*read_core_version(h.core, std::chrono::seconds(5)), "v1.19.13");
        EXPECT_TRUE(h.leftovers().empty());
    }
}

TEST(CoreUpgrade, AHangingInstalledCoreIsStoppedAndReplaced) {
    Harness h;
    // With exec, sleep takes over the shell's process, so killing that one process ends it and no
    // child is left holding the output open.
    write_core(h.core, "#!/bin/sh\nexec sleep 30\n");
    h.settings.version_run_limit = std::chrono::seconds(1);
    h.publish("v1.19.14", zip_of(stand_in_core("v1.19.14")), "v1.19.14");
    auto started = std::chrono::steady_clock::now();
    auto report = run(h.upgrader().upgrade(false));
    ASSERT_TRUE(report) << report.error().render();
    EXPECT_TRUE(report->upgraded);
    // The script sleeps for 30 seconds, so finishing in under 20 means it was killed and not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(*read_core_version(h.core, std::chrono::seconds(5)), "v1.19.14");
}

TEST(CoreUpgrade, ThePackageFollowsTheMachine) {
    struct Case {
        const char* machine;
        const char* build;  // empty: no build
    };
    for (const Case& c : {Case{"x86_64", "mihomo-linux-amd64-v2"}, Case{"aarch64", "mihomo-linux-arm64"},
                          Case{"armv7l", "mihomo-linux-armv7"}, Case{"i686", "mihomo-linux-386"},
                          Case{"riscv64", "mihomo-linux-riscv64"}, Case{"sparc64", ""}}) {
        SCOPED_TRACE(c.machine);
        auto build = core_package_build(c.machine);
        // Tests the first character: an empty build marks a machine without one. The fixed message
        // below works because sparc64 is the only such row.
        if (*c.build) {
            ASSERT_TRUE(build);
            EXPECT_EQ(*build, c.build);
        } else {
            ASSERT_FALSE(build);
            EXPECT_EQ(build.error().render(), "no core build for the machine sparc64");
        }
    }
    Harness h;
    // A shell script does not depend on the processor, so the package for aarch64 still yields a
    // core that starts here.
    h.settings.machine = "aarch64";
    h.publish("v1.19.14", zip_of(stand_in_core("v1.19.14")), "v1.19.14", "mihomo-linux-arm64");
    auto report = run(h.upgrader().upgrade(false));
    ASSERT_TRUE(report) << report.error().render();
    EXPECT_EQ(h.server.requests_for("/releases/download/v1.19.14/mihomo-linux-arm64-v1.19.14.zip").size(), 1u);
}

TEST(CoreStaging, AnUnpackedCoreOverTheDownloadCapIsRefused) {
    Harness h;
    const std::uint64_t cap = CoreUpgradeSettings{}.size_limit;
    // The cap + 1 zero bytes compress to a small package, so only counting the unpacked bytes can
    // catch them.
    auto staged = unpack_core_package(h.core, zip_of(std::string(cap + 1, '\0')), "v1.19.14",
                                      std::chrono::seconds(2), cap);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().render(),
              "failed to unpack the core package for v1.19.14: failed to extract the core: the core is larger "
              "than 67108864 bytes");
    EXPECT_TRUE(h.leftovers().empty());
}

// A core that cannot be replaced in place (here: a folder stands at its path)
// is moved aside first; when the new core then cannot be published, the old
// one is put back.
TEST(CoreStaging, SwapMovesTheOldCoreAsideAndPutsItBackOnFailure) {
    Harness h;
    auto staged_path = h.dir / ".pallow-mihomo.1.0.tmp";
    write_core(staged_path, stand_in_core("v1.19.14"));
    std::filesystem::remove(h.core);
    std::filesystem::create_directory(h.core);
    // A file cannot be renamed onto a folder, and a plain remove refuses a folder that is not
    // empty, which forces the way over the aside path. The busy file also shows where the old core
    // is afterwards.
    write_core(h.core / "busy", "held");
    ASSERT_TRUE(move_running_core_aside(StagedCore(staged_path), h.core));
    EXPECT_EQ(*read_core_version(h.core, std::chrono::seconds(5)), "v1.19.14");
    EXPECT_FALSE(std::filesystem::exists(staged_path));
    // The aside copy stays while it cannot be removed (a running core).
    EXPECT_TRUE(std::filesystem::exists(aside_path(h.core) / "busy"));

    // Publishing fails (the staged file is gone): the old core returns.
    std::filesystem::remove_all(aside_path(h.core));
    std::filesystem::remove(h.core);
    std::filesystem::create_directory(h.core);
    write_core(h.core / "busy", "held");
    // This staged file was never created, so the old core can be moved aside but the new one
    // cannot be published.
    auto swapped = move_running_core_aside(StagedCore(h.dir / ".pallow-mihomo.1.1.tmp"), h.core);
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().render().starts_with("failed to publish the core to " + h.core.string() + ": "))
        << swapped.error().render();
    EXPECT_TRUE(std::filesystem::exists(h.core / "busy"));
    EXPECT_FALSE(std::filesystem::exists(aside_path(h.core)));
}

TEST(CoreUpgrade, AllVersionLookupsFailingNamesTheLastStatus) {
    Harness h;
    // Nothing was published, so the version request is answered with a 404.
    auto report = run(h.upgrader().upgrade(false));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().render(),
              h.releases() + "/latest/download/version.txt returned status 404 Not Found");
}

}  // namespace
}  // namespace norvane::app_update
