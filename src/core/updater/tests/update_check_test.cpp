/*
 * Runs whole update checks against a loopback HTTPS server and looks at three results: the offer
 * returned, the requests the server saw and the preferences left on disk. A test publishes a
 * release or a line list on an UpdateServer, builds an Updater from that server's settings and
 * blocks on its tasks with run. The server points XDG_DATA_HOME at a temporary folder, so it has
 * to exist before preferences are read or written. Updaters made in one test share those
 * preferences but not their in-memory caches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "libs/logging/capture.hpp"

#include "src/core/updater/prefs.hpp"
#include "src/core/updater/tests/update_fixture.hpp"

namespace norvane::updater {
namespace {

using testing::Route;
using testing::run;
using testing::UpdateServer;

// Supplies fixed settings, automatic checks on and language "en", so that results do not depend on
// the settings of the machine.
UpdaterHooks quiet_hooks() {
    UpdaterHooks hooks;
    hooks.settings = []() -> runtime::Task<UpdateSettingsView> { co_return UpdateSettingsView{true, "en"}; };
    return hooks;
}

// Holds the preferences lock during the write, as the updater may use the same file. The fatal
// assertion only leaves this helper, so the calling test carries on after a failed save.
void save_prefs(const UpdatePrefs& prefs) {
    std::lock_guard lock(update_prefs_lock());
    ASSERT_TRUE(save_update_prefs_file(prefs));
}

TEST(UpdateCheck, FindsASignedNewerReleaseThroughARandomHostLabel) {
    UpdateServer server;
    server.publish({.package = "package-bytes"});
    Updater updater(server.settings("2.5.10"), quiet_hooks());

    auto found = run(updater.run_update_check());
    ASSERT_TRUE(found) << found.error().render();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->offer.version, "2.6.0");
    EXPECT_EQ((*found)->payload.pub_date, "2026-12-01");
    // The argument follows from the language "en" given by quiet_hooks.
    EXPECT_EQ((*found)->offer.installer_args, std::vector<std::string>{"/LANG=1033"});

    auto seen = server.requests_for("/app-update/norvane/stable/desktop.json");
    ASSERT_EQ(seen.size(), 1u);
    // The configured base has the host label "smart", yet the request must arrive with ten hex
    // digits in its place. The wildcard name in the test certificate covers such a label.
    std::regex host("[0-9a-f]{10}\\.norvane-test\\.localhost:[0-9]+");
    EXPECT_TRUE(std::regex_match(seen[0].header("host"), host)) << seen[0].header("host");
    EXPECT_EQ(read_update_prefs().last_pub_date, "2026-12-01");

    // A second check within the cache's lifetime asks nobody.
    auto again = run(updater.run_update_check());
    ASSERT_TRUE(again && again->has_value());
    // The count is still one, so the second answer came from the updater's memory and not from the
    // server.
    EXPECT_EQ(server.requests_for("/app-update/norvane/stable/desktop.json").size(), 1u);
}

TEST(UpdateCheck, OffersNothingForTheRunningOrAnOlderVersion) {
    UpdateServer server;
    server.publish({.version = "2.6.0", .package = "p"});
    // The published version is 2.6.0. The first three spellings all equal it, with a leading v or
    // a fourth part of zero making no difference, and 2.7 is newer although it has only two parts.
    for (std::string running : {"2.6.0", "v2.6.0", "2.6.0.0", "2.7"}) {
        Updater updater(server.settings(running), quiet_hooks());
        auto found = run(updater.run_update_check());
        // Finding nothing newer is a success that holds an empty optional, not an error.
        ASSERT_TRUE(found) << running << ": " << found.error().render();
        EXPECT_FALSE(found->has_value()) << running;
    }
}

TEST(UpdateCheck, RefusesAManifestOlderThanTheLastAcceptedOne) {
    UpdateServer server;
    server.publish({.pub_date = "2026-12-01", .package = "p"});
    // The stored date is four days after the manifest's, as if a later manifest had been accepted
    // before. It must be saved before the check runs.
    save_prefs(UpdatePrefs{.last_pub_date = "2026-12-05"});
    Updater updater(server.settings(), quiet_hooks());
    auto found = run(updater.run_update_check());
    ASSERT_FALSE(found);
    // The server did answer, but with its only line refused the check ends in the same error as if
    // no line had been reached.
    EXPECT_EQ(found.error().render(), "no update line reachable");
    // A refused manifest must not move the stored date back, or the same manifest would pass the
    // next time.
    EXPECT_EQ(read_update_prefs().last_pub_date, "2026-12-05");
}

TEST(UpdateCheck, RolloutGateAndMinimumVersion) {
    struct Case {
        std::uint32_t percent;
        std::string min_supported;
        bool offered;
    };
    // With 0 percent nobody is offered the release and with 100 everybody is. A minimum of 2.5.11
    // is above the running 2.5.10, so the update is offered in spite of 0 percent. The word
    // "latest" is no version and therefore does not lift the gate.
    for (const Case& c :
         {Case{0, "", false}, Case{100, "", true}, Case{0, "2.5.11", true}, Case{0, "latest", false}}) {
        // A new server for each case brings a new data home, so a device identity made in one case
        // cannot satisfy the next.
        UpdateServer server;
        server.publish({.min_supported = c.min_supported, .percent = c.percent, .package = "p"});
        Updater updater(server.settings("2.5.10"), quiet_hooks());
        auto found = run(updater.run_update_check());
        ASSERT_TRUE(found) << found.error().render();
        EXPECT_EQ(found->has_value(), c.offered) << c.percent << " " << c.min_supported;
        // A decision inside 0..99 made and kept the device identity.
        auto id = read_update_prefs().device_id;
        // This picks the two cases that the percentage alone decides at 0 percent. For the others
        // the test claims nothing about the identity.
        if (c.percent < 100 && c.min_supported != "2.5.11") {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(id->size(), 32u);
        }
    }
}

TEST(UpdateCheck, RejectsAManifestSignedWithAnotherKey) {
    UpdateServer server;
    server.publish({.package = "p"});
    auto settings = server.settings();
    UpdateServer other;  // its own key
    // The second server has also moved XDG_DATA_HOME to its own folder, so the variable is set
    // back to the first server's home before the updater is made.
    settings.pubkey = other.key().public_text();
    ::setenv("XDG_DATA_HOME", server.home().c_str(), 1);
    Updater updater(settings, quiet_hooks());
    auto found = run(updater.run_update_check());
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().render().starts_with("signature mismatch")) << found.error().render();
}

TEST(UpdateCheck, StoresARefreshedSignedLineListForLaterChecks) {
    UpdateServer server;
    server.publish({.package = "p"});
    std::vector<nlohmann::json> lines;
    // This entry has an https base on the test server and is the one expected to survive.
    lines.push_back(
        {{"id", "mirror"}, {"name_zh", "镜像"}, {"name_en", "Mirror"}, {"base", server.base("mirror")}});
    // The plain http base makes this entry unacceptable. It is dropped by itself, without spoiling
    // the rest of the list.
    lines.push_back({{"id", "plain"}, {"name_zh", "x"}, {"name_en", "x"}, {"base", "http://127.0.0.1:1/x"}});
    nlohmann::json list{{"schema", 1}, {"product", "norvane"}, {"issued", "2026-12-10"}, {"lines", lines}};
    server.set("/app-update/norvane/lines.json", Route{200, server.envelope(list.dump()).dump()});

    Updater updater(server.settings(), quiet_hooks());
    ASSERT_TRUE(run(updater.run_update_check()));
    // The preferences are read straight after the check, so the refresh has to be finished by the
    // time the check returns.
    auto prefs = read_update_prefs();
    ASSERT_TRUE(prefs.lines.has_value());
    ASSERT_EQ(prefs.lines->size(), 1u);
    EXPECT_EQ((*prefs.lines)[0].id, "mirror");
    EXPECT_EQ(prefs.lines_issued, "2026-12-10");
    auto known = updater.builtin_update_lines();
    // The built-in "smart" line stays first and the stored "mirror" line follows it.
    ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known[1].id, "mirror");

    // An older list is ignored.
    list["issued"] = "2026-12-09";
    // The list is validly signed but issued one day earlier, so the date alone must keep it out.
    list["lines"] = nlohmann::json::array();
    server.set("/app-update/norvane/lines.json", Route{200, server.envelope(list.dump()).dump()});
    // A new updater is needed because the first one would answer from its check cache and never
    // ask for the list. The preferences on disk carry over.
    Updater later(server.settings(), quiet_hooks());
    ASSERT_TRUE(run(later.run_update_check()));
    EXPECT_EQ(read_update_prefs().lines_issued, "2026-12-10");
}

// A damaged line list is passed over, and the log says what is wrong with it.
TEST(UpdateCheck, LogsWhyADamagedLineListWasNotTaken) {
    UpdateServer server;
    server.publish({.package = "p"});
    const std::string whole =
        server.envelope(R"({"schema":1,"product":"norvane","issued":"i","lines":[]})").dump();
    // The columns count from 1, and input that ends early is reported one past its last character:
    // the first body has 33 characters and fails at column 34. The third body needs an explicit
    // length because its first added byte is a NUL, which is also the first trailing character. In
    // the last case the envelope is well formed and signed, and its 31-character payload breaks
    // off, giving column 32.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"payload": "e30=", "signature": )", "EOF while parsing a value at line 1 column 34"},
        {whole.substr(0, 20), "EOF while parsing a string at line 1 column 21"},
        {whole + std::string("\0{}", 3),
         "trailing characters at line 1 column " + std::to_string(whole.size() + 1)},
        {server.envelope(R"({"schema":1,"product":"norvane")").dump(),
         "EOF while parsing an object at line 1 column 32"},
    };
    for (const auto& [body, reason] : cases) {
        SCOPED_TRACE(body);
        server.set("/app-update/norvane/lines.json", Route{200, body});
        // The capture has to exist before the check runs, since it is what collects the debug
        // message looked for below.
        logging::RecordCapture capture;
        Updater updater(server.settings(), quiet_hooks());
        auto found = run(updater.run_update_check());
        // A bad line list must not cost the user the update itself.
        ASSERT_TRUE(found && found->has_value());
        auto debug = capture.messages(logging::Level::Debug);
        EXPECT_NE(std::find(debug.begin(), debug.end(),
                            "[System] Update lines from smart not refreshed: " + reason),
                  debug.end())
            << ::testing::PrintToString(debug);
        // As no case stores a date, the cases can share one server and one data home.
        EXPECT_FALSE(read_update_prefs().lines_issued.has_value());
    }
}

TEST(UpdateCheck, LineChoiceAndProbes) {
    UpdateServer server;
    server.publish({.package = "p"});
    auto settings = server.settings();
    // The second line reaches the same server by its IP address, which the certificate also names,
    // and has no random label. Both lines therefore hit the same ping route.
    settings.builtin_lines.push_back(
        UpdateLine{"telecom", "电信线路", "China Telecom line",
                   "https://127.0.0.1:" + std::to_string(server.port()) + "/app-update", false});
    Updater updater(settings, quiet_hooks());
    auto statuses = run(updater.probe_update_lines(false));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(statuses[0].latency_ms.has_value());
    EXPECT_TRUE(statuses[1].latency_ms.has_value());
    // Without a stored choice the line with the random label comes first, whatever the two
    // latencies are.
    EXPECT_EQ(run(updater.order_update_lines())[0].id, "smart");

    // Ids are compared with their case, so "Smart" does not match "smart".
    EXPECT_EQ(updater.store_update_line_choice("Smart").error().render(), "unknown update line Smart");
    ASSERT_TRUE(updater.store_update_line_choice("telecom"));
    EXPECT_EQ(read_selected_update_line(), "telecom");
    // The count is taken after the choice is stored, so any later ping belongs to the ordering on
    // the next line.
    auto pings_before = server.requests_for("/app-update/ping.txt").size();
    EXPECT_EQ(run(updater.order_update_lines())[0].id, "telecom");
    // The stored choice emptied the probe cache.
    EXPECT_GT(server.requests_for("/app-update/ping.txt").size(), pings_before);
}

}  // namespace
}  // namespace norvane::updater
