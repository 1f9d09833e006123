/*
 * Checks the menu, the tooltip and the icon against given states, and the way clicks travel from a
 * headless tray to the actions. The first tests call the building functions directly with
 * hand-made input. The rest use a fixture that installs a tray, put a menu or icon on it, click,
 * and wait for the tasks to report back. Actions and the click clock are process-wide and often
 * capture a test's locals by reference, so they are reset before those locals are reused
 * elsewhere. Settings edited as a draft already reach menu and icon; what an icon click does needs
 * a commit.
 */
#include "src/core/tray/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "libs/i18n/i18n.hpp"
#include "libs/shell/headless_services.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/core/notify/headless_fixture.hpp"
#include "src/core/tray/icon.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/icons/icons.hpp"

namespace norvane::tray {
namespace {

// Two workers, so that two menu builds can be under way at once.
const bool kTwoWorkers =
    runtime::register_runtime(std::make_shared<runtime::Runtime>(runtime::RuntimeSettings{2, 2})).has_value();

using namespace std::chrono_literals;

// A proxy with a member list, which is what the menu treats as a group; `now` stays unset unless
// the test cares which node is selected.
controller::Proxy group(std::vector<std::string> members, std::optional<std::string> now = std::nullopt,
                        bool hidden = false) {
    controller::Proxy p;
    p.all = controller::TextList(members);
    if (now) p.now = *now;
    p.hidden = hidden;
    return p;
}

// A proxy with delay measurements in the order given and no members; the time text "t" is only
// filler.
controller::Proxy node(std::vector<std::uint16_t> delays) {
    controller::Proxy p;
    for (auto d : delays) p.history.push_back({"t", d});
    return p;
}

// Each entry covers one rule. "hk_1" has an underscore in its name and a failed measurement before
// a good one, and the 10000 of "jp" counts as no usable delay. "Hidden" and "Empty" must not show
// up, and "GLOBAL" may appear only in global mode.
controller::Proxies sample_proxies() {
    controller::Proxies proxies;
    proxies.proxies.insert_or_assign("A", group({"hk_1", "jp"}, "jp"));
    proxies.proxies.insert_or_assign("B", group({"hk_1"}));
    proxies.proxies.insert_or_assign("C", group({"jp"}));
    proxies.proxies.insert_or_assign("GLOBAL", group({"A", "B"}, "A"));
    proxies.proxies.insert_or_assign("Hidden", group({"jp"}, std::nullopt, true));
    proxies.proxies.insert_or_assign("Empty", group({}));
    proxies.proxies.insert_or_assign("hk_1", node({0, 120}));
    proxies.proxies.insert_or_assign("jp", node({10000}));
    return proxies;
}

// Ids of the top level, with the ids of the one submenu named.
std::vector<std::string> ids(const std::vector<shell::MenuEntry>& entries) {
    // Lists just the level passed in, with "-" for a separator; for a submenu, pass its own
    // entries.
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.separator ? "-" : e.id);
    return out;
}

// Searches depth first, an entry before its submenu, and returns the first match. The pointer
// leads into the vector passed in, so that vector has to outlive its use.
const shell::MenuEntry* find(const std::vector<shell::MenuEntry>& entries, std::string_view id) {
    for (const auto& e : entries) {
        if (e.id == id) return &e;
        if (auto inner = find(e.submenu, id)) return inner;
    }
    return nullptr;
}

TEST(TrayMenu, GroupsFollowTheDisplayModeTheCoreModeAndTheConfigurationOrder) {
    i18n::set_current_locale("en");
    auto proxies = sample_proxies();
    TrayMenuInput in;
    in.mode = "rule";
    in.proxies = &proxies;
    // "C" is left out on purpose: a group without a position comes after those that have one,
    // giving B, A, C.
    in.group_order = std::map<std::string, std::size_t>{{"B", 0}, {"A", 1}};

    auto menu = build_tray_menu(in);
    const auto* section = find(menu.entries, "tray_proxies");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(ids(section->submenu),
              (std::vector<std::string>{"proxy_group_B", "proxy_group_A", "proxy_group_C"}));
    const auto* a = find(menu.entries, "proxy_group_A");
    ASSERT_EQ(a->submenu.size(), 2u);
    // The history of "hk_1" is 0 and then 120; the later value is shown.
    EXPECT_EQ(a->submenu[0].text, "hk_1   | 120ms");
    EXPECT_EQ(a->submenu[0].checked, false);
    // 10000 is shown as "-ms", yet the node is still listed and checked, since "jp" is the group's
    // `now`.
    EXPECT_EQ(a->submenu[1].text, "jp   | -ms");
    EXPECT_EQ(a->submenu[1].checked, true);
    // A node name with "_" is resolved by the table, not by splitting the id.
    EXPECT_EQ(menu.proxy_items.at("proxy_A_hk_1"), (std::pair<std::string, std::string>{"A", "hk_1"}));

    // In global mode the section holds GLOBAL alone, although the same proxies are passed in.
    in.mode = "global";
    EXPECT_EQ(ids(find(build_tray_menu(in).entries, "tray_proxies")->submenu),
              std::vector<std::string>{"proxy_group_GLOBAL"});

    in.mode = "rule";
    in.proxy_groups_display_mode = "inline";
    auto inline_ids = ids(build_tray_menu(in).entries);
    auto profiles = std::find(inline_ids.begin(), inline_ids.end(), "tray_profiles");
    ASSERT_NE(profiles, inline_ids.end());
    // Inline, the groups stand at the top level right behind the profiles, in the same order as in
    // the submenu and closed by a separator.
    EXPECT_EQ(std::vector<std::string>(profiles + 1, profiles + 5),
              (std::vector<std::string>{"proxy_group_B", "proxy_group_A", "proxy_group_C", "-"}));

    // A mode the builder does not know hides the groups just as "disable" does, rather than
    // falling back to the default.
    for (const char* mode : {"disable", "foo"}) {
        in.proxy_groups_display_mode = mode;
        auto built = build_tray_menu(in);
        EXPECT_EQ(find(built.entries, "tray_proxies"), nullptr) << mode;
        EXPECT_EQ(find(built.entries, "proxy_group_A"), nullptr) << mode;
    }
}

TEST(TrayMenu, ModesProfilesTogglesAndAccelerators) {
    i18n::set_current_locale("en");
    TrayMenuInput in;
    in.mode = "direct";
    // Usable and enabled are set against each other here: the item has to be greyed out and still
    // show its check mark.
    in.tun_usable = false;
    in.tun = true;
    in.profiles = {{"u2", "Second", false}, {"u1", "First & <b>", true}};
    // Covers the odd forms of the list: a function given twice, where the later shortcut wins; a
    // key that yields no accelerator; and an entry without a comma, which is ignored.
    in.hotkeys = std::vector<std::string>{"clash_mode_rule,Ctrl+1", "clash_mode_rule,Ctrl+2", "quit,Ctrl+Q",
                                          "toggle_tun_mode,NumPad1", "open_or_close_dashboard"};
    in.version = "2.5.10";
    auto menu = build_tray_menu(in);
    EXPECT_EQ(ids(menu.entries), (std::vector<std::string>{"tray_dashboard", "-", "tray_outbound_modes", "-",
                                                           "tray_profiles", "-", "tray_system_proxy",
                                                           "tray_tun_mode", "-", "tray_lightweight_mode",
                                                           "tray_open_dir", "tray_more", "-", "tray_exit"}));
    EXPECT_EQ(find(menu.entries, "tray_outbound_modes")->text, "Outbound Modes (Direct)");
    EXPECT_EQ(find(menu.entries, "tray_direct_mode")->checked, true);
    EXPECT_EQ(find(menu.entries, "tray_rule_mode")->checked, false);
    EXPECT_EQ(find(menu.entries, "tray_rule_mode")->accelerator, "Ctrl+2");
    EXPECT_EQ(find(menu.entries, "tray_exit")->accelerator, "Ctrl+Q");
    EXPECT_EQ(find(menu.entries, "tray_tun_mode")->accelerator, "");
    EXPECT_EQ(find(menu.entries, "tray_dashboard")->accelerator, "");
    EXPECT_FALSE(find(menu.entries, "tray_tun_mode")->enabled);
    EXPECT_EQ(find(menu.entries, "tray_tun_mode")->checked, true);
    // Names from profiles are labels as they stand.
    EXPECT_EQ(ids(find(menu.entries, "tray_profiles")->submenu),
              (std::vector<std::string>{"profiles_u2", "profiles_u1"}));
    EXPECT_EQ(find(menu.entries, "profiles_u1")->text, "First & <b>");
    EXPECT_EQ(find(menu.entries, "tray_pallow_version")->text, "Pallow Version 2.5.10");

    // With inline modes the three items replace the submenu at the top level, also when the core's
    // mode is unknown.
    in.inline_outbound_modes = true;
    in.mode = "";
    auto flat = ids(build_tray_menu(in).entries);
    EXPECT_EQ(std::vector<std::string>(flat.begin(), flat.begin() + 5),
              (std::vector<std::string>{"tray_dashboard", "-", "tray_rule_mode", "tray_global_mode",
                                        "tray_direct_mode"}));
}

TEST(TrayTooltip, VersionSwitchesAndProfile) {
    // The locale is process-wide, so each test that compares labels sets it first.
    i18n::set_current_locale("en");
    // The build suffix after "+" is dropped from the version.
    EXPECT_EQ(tray_tooltip_text("2.5.10+build.7", true, false, std::string("Work")),
              "Norvane 2.5.10\nSystem Proxy: on\nTUN: off\nProfile: Work");
    EXPECT_EQ(tray_tooltip_text("2.5.10", false, true, std::nullopt),
              "Norvane 2.5.10\nSystem Proxy: off\nTUN: on\nProfile: None");
    // The core's start, as a fifth line: under way, or why it failed (the
    // cause one line, whatever it quotes).
    using Note = TrayCoreNote;
    EXPECT_EQ(tray_tooltip_text("2.5.10", false, false, std::nullopt, Note{Note::Kind::Starting, {}}),
              "Norvane 2.5.10\nSystem Proxy: off\nTUN: off\nProfile: None\nCore: starting");
    // The line end in the cause has to come out as the two characters \n; otherwise the cause
    // could add what looks like a second profile line.
    EXPECT_EQ(tray_tooltip_text("2.5.10", false, false, std::nullopt,
                                Note{Note::Kind::Failed, "no core executable at /x\nProfile: Work"}),
              "Norvane 2.5.10\nSystem Proxy: off\nTUN: off\nProfile: None\nCore did not start: no core "
              "executable at /x\\nProfile: Work");
    i18n::set_current_locale("zh");
    EXPECT_EQ(tray_tooltip_text("2.5.10", false, false, std::nullopt, Note{Note::Kind::Starting, {}}),
              "Norvane 2.5.10\n系统代理: off\nTUN: off\n订阅: None\n内核：正在启动");
    // Back to English, since the next expectation and later tests read English labels.
    i18n::set_current_locale("en");
    // A subscription names its profile: a line end or a direction override
    // in the name shows as an escape, not as a line or a reversed text.
    EXPECT_EQ(tray_tooltip_text("2.5.10", false, false, std::string("Work\nTUN: on \xe2\x80\xae\xc2\x9b")),
              "Norvane 2.5.10\nSystem Proxy: off\nTUN: off\nProfile: Work\\nTUN: on \\u{202e}\\u{9b}");
}

TEST(TrayMenu, GroupOrderFromTheRuntimeConfiguration) {
    // Positions count only entries with a name: the 5 is passed over, so B is 0, A is 1 and the
    // second B is 2. The later position of a repeated name wins, hence B at 2.
    auto doc = values::parse_yaml_value("proxy-groups:\n- name: B\n- 5\n- name: A\n- name: B\n").value();
    auto order = proxy_group_order(doc.as_mapping().find("proxy-groups"));
    EXPECT_EQ(order, (std::map<std::string, std::size_t>{{"A", 1}, {"B", 2}}));
    EXPECT_TRUE(proxy_group_order(nullptr).empty());
}

// A free coroutine keeps the reference in its own frame, so it needs no closure to stay alive.
// `runs` itself must outlive the task.
runtime::Task<void> count_run(std::atomic<int>& runs) {
    ++runs;
    co_return;
}

// Passes the build's result to a thread that waits on the future. The promise is taken by
// reference and has to live until the build has finished.
runtime::Task<void> build_menu_into(std::promise<Status>& done) {
    done.set_value(co_await update_tray_menu(false));
}

// Puts a headless tray into the headless app and loads the configuration once, so that updates and
// clicks run without a desktop.
class Tray : public notify::testing::HeadlessApp {
protected:
    void SetUp() override {
        HeadlessApp::SetUp();
        tray_ = std::make_shared<shell::HeadlessTray>();
        // Menu clicks go straight to the handler, past the gate, so a test can click several items
        // in a row. Activation of the icon does pass the gate.
        tray_->set_menu_handler([](std::string id) { handle_tray_menu_event(id); });
        tray_->set_activate_handler([] { on_tray_icon_event(); });
        app()->set_tray(tray_);
        (void)runtime::global().block_on(config::global_config());
    }
    void TearDown() override {
        // The actions capture locals of the finished test by reference, so they are taken out
        // before another test can reach them.
        set_tray_actions({});
        HeadlessApp::TearDown();
    }
    // Must stay declared before home_, whose initializer asks it for the path. Members are
    // destroyed in reverse order, so the environment variable is dealt with while the directory
    // object still exists.
    platform::testing::TempDir data_;
    platform::testing::ScopedEnv home_{"XDG_DATA_HOME", data_.path().string()};
    std::shared_ptr<shell::HeadlessTray> tray_;
};

TEST_F(Tray, ClicksReachTheirActions) {
    std::vector<std::string> calls;
    std::mutex mutex;
    auto record = [&](std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    };
    TrayActions actions;
    actions.change_clash_mode = [&](std::string mode) -> runtime::Task<void> {
        record("mode " + mode);
        co_return;
    };
    actions.quit = [&]() -> runtime::Task<void> {
        record("quit");
        co_return;
    };
    set_tray_actions(actions);
    // The tray finds only items that are on it, so a menu has to be built before the first click.
    // Passing false leaves out the request to a core.
    ASSERT_TRUE(runtime::global().block_on(update_tray_menu(false)));
    ASSERT_TRUE(tray_->find("tray_exit"));
    ASSERT_TRUE(tray_->click("tray_global_mode"));
    ASSERT_TRUE(tray_->click("tray_exit"));
    // No proxies were queried, so no such item is on the menu and the click reports that it hit
    // nothing.
    EXPECT_FALSE(tray_->click("proxy_A_hk_1"));
    auto limit = std::chrono::steady_clock::now() + 10s;
    // The clicks only spawn tasks, so the test polls for both calls and gives up after ten seconds
    // instead of hanging.
    while (std::chrono::steady_clock::now() < limit) {
        std::lock_guard lock(mutex);
        if (calls.size() == 2) break;
    }
    std::lock_guard lock(mutex);
    // The two tasks may finish in either order on the two workers, so the calls are sorted before
    // they are compared.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"mode global", "quit"}));
}

// Clicks of the shell pass the gate: one per 300 ms, a clock set back admits.
TEST_F(Tray, ClicksCloserThan300MsApartAreDropped) {
    std::atomic<int> runs{0};
    TrayActions actions;
    // The action's task outlives the copy of the closure that made it.
    actions.copy_env = [&runs] { return count_run(runs); };
    set_tray_actions(actions);
    ASSERT_TRUE(runtime::global().block_on(update_tray_menu(false)));
    // Replaces the fixture's handler with the one that passes the gate, which is what is under
    // test here.
    tray_->set_menu_handler([](std::string id) { on_tray_menu_event(id); });
    std::uint64_t now = 0;
    set_tray_click_clock([&] { return now; });
    struct Step {
        std::uint64_t at;
        int runs_after;
    };
    // 10000 passes, as the reset last click is 0. 10200 and 10299 are too close to it, and 10300
    // is exactly 300 later and passes. 9000 lies before the last click and is admitted as a clock
    // set back; it becomes the new mark, so 9100 is refused.
    const Step steps[] = {{10'000, 1}, {10'200, 1}, {10'299, 1}, {10'300, 2}, {9'000, 3}, {9'100, 3}};
    for (const Step& step : steps) {
        now = step.at;
        // click reports only that the item was found; whether the gate let it through shows in the
        // counter.
        ASSERT_TRUE(tray_->click("tray_copy_env"));
        auto limit = std::chrono::steady_clock::now() + 10s;
        while (runs.load() < step.runs_after && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(runs.load(), step.runs_after) << "click at " << step.at;
    }
    // The clock reads the local `now` by reference, so it has to go before this test returns.
    set_tray_click_clock({});
}

// Two builds overlap: the one started first finishes last and is dropped.
TEST_F(Tray, AnOlderMenuBuildNeverReplacesANewerOne) {
    std::promise<void> newer_shown;
    auto newer_done = newer_shown.get_future().share();
    std::atomic<int> builds{0};
    TrayActions actions;
    // The first build reports lightweight mode on and waits until the second,
    // which reports it off, has put its menu on the tray.
    actions.lightweight = [&] {
        // The counter tells the builds apart and also signals to the test thread that the first
        // one has got this far.
        if (builds.fetch_add(1) == 0) {
            // Blocks the thread that runs the first build, which is why the runtime at the top is
            // given two workers.
            newer_done.wait();
            return true;
        }
        return false;
    };
    set_tray_actions(actions);
    std::promise<Status> older;
    auto older_done = older.get_future();
    runtime::spawn(build_menu_into(older));
    while (builds.load() == 0) std::this_thread::sleep_for(1ms);
    // Starts only after the first build has called `lightweight`. That call comes after a build
    // has taken its number, so this one surely gets the higher number.
    ASSERT_TRUE(runtime::global().block_on(update_tray_menu(false)));
    newer_shown.set_value();
    ASSERT_EQ(older_done.wait_for(10s), std::future_status::ready);
    // A build dropped as outdated still reports success; only the tray's contents show which one
    // won.
    EXPECT_TRUE(older_done.get());
    auto item = tray_->find("tray_lightweight_mode");
    ASSERT_TRUE(item);
    // Off is the newer build's answer; on would mean that the older build had replaced it.
    EXPECT_EQ(item->checked, std::optional<bool>(false));
}

// The icon follows the state; a custom icon is used only when the settings
// ask for it, and an image the desktop cannot show keeps the old icon.
TEST_F(Tray, TheIconShowsTheStateAndFallsBackToTheBuiltInImage) {
    bool usable = true;
    bool in_force = true;
    TrayActions actions;
    actions.tun_usable = [&] { return usable; };
    actions.system_proxy_in_force = [&] { return in_force; };
    set_tray_actions(actions);
    // Edits the draft without committing, which is enough because the icon is chosen from the
    // latest settings.
    auto set_settings = [](auto change) {
        auto settings = runtime::global().block_on(config::Config::pallow());
        settings.edit_draft([&](config::IPallow& p) { change(p); });
    };
    auto builtin = [](TrayIconState state) {
        auto b = builtin_tray_icon(state);
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    // Also expects the update to succeed, so it is not used for the broken image further down.
    auto shown = [&] {
        EXPECT_TRUE(runtime::global().block_on(update_tray_icon()));
        return tray_->icon();
    };
    // If two states shared an image, the comparisons below could pass with the wrong state.
    EXPECT_NE(builtin(TrayIconState::Common), builtin(TrayIconState::Sysproxy));
    EXPECT_NE(builtin(TrayIconState::Sysproxy), builtin(TrayIconState::Tun));
    struct Case {
        const char* name;
        bool proxy, in_force, tun, tun_usable;
        TrayIconState state;
    };
    // TUN goes before the system proxy, but only while it can work; the fifth case turns TUN
    // unusable and falls back to the proxy's icon. The third has the proxy asked for but not in
    // force, which counts as off.
    const Case cases[] = {
        {"neither", false, false, false, true, TrayIconState::Common},
        {"system proxy", true, true, false, true, TrayIconState::Sysproxy},
        {"system proxy the desktop did not take", true, false, false, true, TrayIconState::Common},
        {"tun wins", true, true, true, true, TrayIconState::Tun},
        {"tun that cannot work", true, true, true, false, TrayIconState::Sysproxy},
        {"only unusable tun", false, false, true, false, TrayIconState::Common},
    };
    for (const Case& c : cases) {
        set_settings([&](config::IPallow& p) {
            p.enable_system_proxy = c.proxy;
            p.enable_tun_mode = c.tun;
        });
        usable = c.tun_usable;
        in_force = c.in_force;
        EXPECT_EQ(shown(), builtin(c.state)) << c.name;
    }

    // A custom icon: asked for and present, asked for and missing, present but broken.
    in_force = true;
    set_settings([](config::IPallow& p) {
        p.enable_system_proxy = true;
        p.enable_tun_mode = false;
        p.sysproxy_tray_icon = true;
    });
    // A custom icon is asked for but no file is there yet, so the built-in image is used and the
    // update still succeeds.
    EXPECT_EQ(shown(), builtin(TrayIconState::Sysproxy));
    auto icons = icons::icons_dir().value();
    std::filesystem::create_directories(icons);
    // The TUN image serves as the custom one because it is valid and differs from the built-in
    // image of the state being shown.
    auto mine = builtin(TrayIconState::Tun);
    std::ofstream(icons / "sysproxy-mine.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(mine.data()), static_cast<std::streamsize>(mine.size()));
    EXPECT_EQ(shown(), mine);
    std::ofstream(icons / "sysproxy-mine.png", std::ios::binary | std::ios::trunc)
        << "<html>not an image</html>";
    // A broken custom file is reported as a failure and not replaced by the built-in image; the
    // tray keeps the last good icon.
    EXPECT_FALSE(runtime::global().block_on(update_tray_icon()));
    EXPECT_EQ(tray_->icon(), mine);
    // The configuration is shared by the whole process, so the settings go back to their defaults.
    set_settings([](config::IPallow& p) { p = config::IPallow{}; });
}

// The system proxy item is checked only while the settings ask for the
// proxy and it is in force: one the desktop did not take shows off. A click
// asks for what the item shows it would do: on while it shows off, also
// where the settings store "on".
TEST_F(Tray, TheSystemProxyItemIsCheckedOnlyWhileTheProxyIsInForce) {
    bool in_force = false;
    std::promise<bool> asked;
    TrayActions actions;
    actions.system_proxy_in_force = [&] { return in_force; };
    actions.set_system_proxy = [&](bool on) -> runtime::Task<void> {
        asked.set_value(on);
        co_return;
    };
    set_tray_actions(actions);
    struct Case {
        bool asked, in_force, checked;
    };
    // Only the second case, asked for and in force, is checked. In the first the settings already
    // say on, but as the item shows off the click has to ask for on.
    const Case cases[] = {
        {true, false, false}, {true, true, true}, {false, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        auto settings = runtime::global().block_on(config::Config::pallow());
        settings.edit_draft([&](config::IPallow& p) { p.enable_system_proxy = c.asked; });
        in_force = c.in_force;
        ASSERT_TRUE(runtime::global().block_on(update_tray_menu(false)));
        auto item = tray_->find("tray_system_proxy");
        ASSERT_TRUE(item);
        EXPECT_EQ(item->checked, std::optional<bool>(c.checked)) << c.asked << " " << c.in_force;
        // A promise can be fulfilled only once, so each case gets a new one. Its future is taken
        // before the click, as the task may answer at once on another thread.
        asked = {};
        auto click = asked.get_future();
        ASSERT_TRUE(tray_->click("tray_system_proxy"));
        ASSERT_EQ(click.wait_for(10s), std::future_status::ready) << c.asked << " " << c.in_force;
        // The value asked for is the opposite of the check mark, whatever the settings store.
        EXPECT_EQ(click.get(), !c.checked) << c.asked << " " << c.in_force;
    }
    // Without anyone to say what is in force, nothing is.
    set_tray_actions({});
    ASSERT_TRUE(runtime::global().block_on(update_tray_menu(false)));
    EXPECT_EQ(tray_->find("tray_system_proxy")->checked, std::optional<bool>(false));
    auto settings = runtime::global().block_on(config::Config::pallow());
    settings.edit_draft([](config::IPallow& p) { p = config::IPallow{}; });
}

// A left click on the icon does what `tray_event` says; it shares the click
// gate with the menu.
TEST_F(Tray, ALeftClickOnTheIconRunsTheTrayEventAction) {
    std::vector<std::string> ran;
    std::mutex mutex;
    // Makes an action that notes its own name; `what` is captured by value because the returned
    // closure outlives this call.
    auto record = [&](std::string what) {
        return [&, what]() -> runtime::Task<void> {
            std::lock_guard lock(mutex);
            ran.push_back(what);
            co_return;
        };
    };
    // Returns what has run so far and empties the list, so each check sees only its own clicks.
    auto taken = [&] {
        std::lock_guard lock(mutex);
        auto out = ran;
        ran.clear();
        return out;
    };
    TrayActions actions;
    actions.toggle_main_window = record("show window");
    actions.set_system_proxy = [&](bool on) -> runtime::Task<void> {
        std::lock_guard lock(mutex);
        ran.push_back(on ? "system proxy on" : "system proxy off");
        co_return;
    };
    actions.toggle_tun_mode = record("tun");
    set_tray_actions(actions);
    auto set_event = [](std::optional<std::string> event) {
        auto settings = runtime::global().block_on(config::Config::pallow());
        settings.edit_draft([&](config::IPallow& p) { p.tray_event = event; });
        // The commit is needed: a click on the icon reads the committed settings, so a draft alone
        // would leave the earlier event in effect.
        settings.commit();
    };
    struct Case {
        std::optional<std::string> event;
        std::vector<std::string> ran;
    };
    // No callback says that a proxy is in force, so the tray shows it off and "system_proxy" asks
    // for on each time. "tray_menu" runs nothing by design, and "Main_Window" nothing because case
    // matters.
    const Case cases[] = {
        {std::nullopt, {"show window"}},
        {"main_window", {"show window"}},
        {"system_proxy", {"system proxy on"}},
        {"tun_mode", {"tun"}},
        {"tray_menu", {}},
        {"Main_Window", {}},
    };
    for (const Case& c : cases) {
        set_event(c.event);
        // Called directly, past the gate, so the cases need no time between them; block_on returns
        // when the action has ended.
        runtime::global().block_on(handle_tray_icon_click());
        EXPECT_EQ(taken(), c.ran) << c.event.value_or("unset");
    }

    // Through the gate: an icon click 100 ms after an admitted one is dropped,
    // and so is a menu click 100 ms after an admitted icon click.
    set_event("system_proxy");
    std::uint64_t now = 1'000'000;
    set_tray_click_clock([&] { return now; });
    // Waits until `count` calls have come in, then a little longer, so that a surplus call is seen
    // as well. With 0 the loop ends at once and the 20 ms are the whole wait.
    auto settled = [&](std::size_t count) {
        auto limit = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < limit) {
            {
                std::lock_guard lock(mutex);
                if (ran.size() >= count) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(20ms);
        return taken();
    };
    ASSERT_TRUE(tray_->activate());
    EXPECT_EQ(settled(1), std::vector<std::string>{"system proxy on"});
    // 100 ms after the admitted click at 1000000, so both the icon click and the menu click are
    // refused. Neither moves the mark.
    now += 100;
    on_tray_icon_event();
    on_tray_menu_event("tray_system_proxy");
    EXPECT_EQ(settled(0), std::vector<std::string>{});
    // Now at 1000400, 400 ms after the last admitted click, so this one passes.
    now += 300;
    on_tray_icon_event();
    EXPECT_EQ(settled(1), std::vector<std::string>{"system proxy on"});
    set_tray_click_clock({});
    // Unset again, so a later test finds the default event.
    set_event(std::nullopt);
}

TEST_F(Tray, AFailingTrayKeepsItsMenuAndReportsTheFailure) {
    tray_->set_failing(true);
    // The tray's refusal comes back as the result of the update, and since no menu was set before,
    // the tray stays empty.
    EXPECT_FALSE(runtime::global().block_on(update_tray_menu(false)));
    EXPECT_TRUE(tray_->menu().empty());
}

}  // namespace
}  // namespace norvane::tray
