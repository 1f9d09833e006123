/*
 * Drives the program's plugins through a headless backend, calling them by "plugin:name|command"
 * keys as the page would and comparing the text of the answers. The fixture builds an app from the
 * registered plugins, opens the window labelled "main" and replaces the desktop's facilities with
 * lambdas that write into fixture members. A test then checks both the answer and what reached
 * those members. The facilities and the start links outlive a single test, so the fixture clears
 * them before it lets the app go.
 */
#include "src/app/stock_plugins.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/headless.hpp"
#include "src/app/app_context.hpp"
#include "src/app/plugins.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Reads in binary so the comparison sees the exact bytes. A file that cannot be opened gives an
// empty string, not an error, so a missing file shows up as a failed comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares the whole list at once, so a plugin that is added, dropped, renamed or moved fails
// here. No app is built; the builder alone holds the list.
TEST(PluginRegistration, ThirteenPluginsInTheirOrder) {
    shell::Builder builder = register_plugins(shell::Builder());
    std::vector<std::string> names;
    for (const auto& plugin : builder.plugins()) names.push_back(plugin.name);
    EXPECT_EQ(names, (std::vector<std::string>{"quorvel_sysinfo", "notification", "updater",
                                               "clipboard-manager", "process", "global-shortcut", "fs",
                                               "dialog", "shell", "opener", "deep-link", "http", "mihomo"}));
}

// The page of the program's main window, with the program's plugins and
// grants, and the desktop's facilities played by the test.
class StockPlugins : public ::testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<shell::HeadlessBackend>();
        // The raw pointer is taken before ownership moves into build(). The fixture does not own
        // the backend and may use it only while the app is alive.
        backend_ = owned.get();
        auto built = register_plugins(shell::Builder()).build(std::move(owned), create_app_context());
        // A fatal assertion in SetUp keeps the test body from running, so the tests may use app_
        // and backend_ without checking them.
        ASSERT_TRUE(built) << built.error().render();
        app_ = *built;
        shell::WindowSettings main;
        main.label = "main";
        ASSERT_TRUE(app_->create_window(main));
        ASSERT_TRUE(handle::set_app_handle(app_));

        DesktopFacilities f;
        f.read_clipboard = [this]() -> Result<std::string> { return clipboard_; };
        f.write_clipboard = [this](const std::string& text) -> Status {
            clipboard_ = text;
            return {};
        };
        f.message = [this](const std::string& title, const std::string& message) {
            seen_.push_back("message " + title + ": " + message);
        };
        f.ask = [this](const std::string&, const std::string& message) {
            seen_.push_back("ask " + message);
            return true;
        };
        // Plays both outcomes of a file dialog: opening yields a path, saving yields nothing, as
        // when the user cancels. The table below expects that path for "open" and null for "save".
        f.pick_file = [](const std::string&, bool save) -> std::optional<fs::path> {
            if (save) return std::nullopt;
            return fs::path("/picked/file.yaml");
        };
        f.open_url = [this](const std::string& url) -> Status {
            seen_.push_back("url " + url);
            return {};
        };
        f.open_path = [this](const fs::path& path) -> Status {
            seen_.push_back("path " + path.string());
            return {};
        };
        // Counts the request instead of ending the process, so the test survives its own "exit"
        // call. The restart below is played the same way.
        f.exit = [this](int) -> runtime::Task<void> {
            ++exits_;
            co_return;
        };
        f.restart = [this]() -> runtime::Task<void> {
            ++restarts_;
            co_return;
        };
        set_desktop_facilities(std::move(f));
    }
    void TearDown() override {
        // The lambdas hold `this`, so they must be dropped before the fixture is destroyed.
        set_desktop_facilities({});
        set_start_deep_links({});
        // After app_ is reset, the weak pointer tells when the last other owner has let go.
        // TearDown yields for up to 10 s until then, which keeps this app from overlapping with
        // the next test's; when the time runs out it goes on without failing.
        std::weak_ptr<shell::App> weak = app_;
        app_.reset();
        auto limit = std::chrono::steady_clock::now() + 10s;
        while (!weak.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    }

    // Calls on behalf of the "main" window and waits up to 10 s. The answer is one string, "ok" or
    // "err" followed by the JSON of the value or error, such as `ok null`.
    std::string call(std::string_view key, const json& args) {
        return backend_->call_text("main", key, args, 10s);
    }
    fs::path home() const { return dirs::app_home_dir().value(); }

    // Must stay declared before home_env_, whose initialiser reads its path. Destruction runs the
    // other way round, so the variable's guard goes first and the directory after it.
    platform::testing::TempDir data_;
    platform::testing::ScopedEnv home_env_{"XDG_DATA_HOME", data_.path().string()};
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
    std::string clipboard_ = "on the clipboard";
    std::vector<std::string> seen_;
    std::atomic<int> exits_{0};
    std::atomic<int> restarts_{0};
};

// Sets up one file inside the data folder, one just outside it, and a link inside that points to
// the outer one. The outer file can then be tried by three routes: a ".." path, an absolute path
// and the link.
TEST_F(StockPlugins, EachAnswersThePageWithinItsReach) {
    fs::create_directories(home());
    std::ofstream(home() / "note.txt") << "kept text";
    const std::string outside = (data_.path() / "outside.txt").string();
    std::ofstream(outside) << "secret";
    fs::create_symlink(outside, home() / "link.txt");
    set_start_deep_links({"quorvel://install-config?url=https%3A%2F%2Fexample.com%2Fsub"});

    struct Case {
        std::string key;
        json args;
        // Compared as a prefix: a bare "err" accepts any error text, while a longer entry also
        // pins the wording.
        std::string answer;
    };
    // The rows run in order against one fixture, and some depend on it: the clipboard is read
    // before "copied" replaces its first text. The write without `text` comes after that and must
    // leave "copied" in place.
    const Case cases[] = {
        {"plugin:clipboard-manager|read_text", json::object(), "ok \"on the clipboard\""},
        {"plugin:clipboard-manager|write_text", {{"text", "copied"}}, "ok null"},
        {"plugin:clipboard-manager|write_text", json::object(), "err \"missing field `text`\""},
        {"plugin:process|restart", json::object(), "ok null"},
        {"plugin:process|exit", {{"code", 0}}, "ok null"},
        {"plugin:fs|read_text_file", {{"path", "note.txt"}}, "ok \"kept text\""},
        {"plugin:fs|write_text_file", {{"path", "new.txt"}, {"contents", "written"}}, "ok null"},
        {"plugin:fs|read_text_file", {{"path", "../outside.txt"}}, "err"},
        {"plugin:fs|read_text_file", {{"path", outside}}, "err"},
        {"plugin:fs|read_text_file", {{"path", "link.txt"}}, "err"},
        {"plugin:fs|write_text_file", {{"path", "/etc/passwd"}, {"contents", "x"}}, "err"},
        {"plugin:dialog|message", {{"title", "T"}, {"message", "M"}}, "ok null"},
        {"plugin:dialog|ask", {{"message", "Sure?"}}, "ok true"},
        {"plugin:dialog|open", json::object(), "ok \"/picked/file.yaml\""},
        {"plugin:dialog|save", json::object(), "ok null"},
        {"plugin:shell|open_url", {{"url", "https://example.com/"}}, "ok null"},
        {"plugin:opener|open_url", {{"url", "mailto:help@example.com"}}, "ok null"},
        {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "err \"url not allowed: file\""},
        {"plugin:opener|open_path", {{"path", home().string()}}, "ok null"},
        {"plugin:opener|open_path", {{"path", "/etc"}}, "err"},
        {"plugin:deep-link|get_current", json::object(),
         "ok [\"quorvel://install-config?url=https%3A%2F%2Fexample.com%2Fsub\"]"},
        // The same reach as `http_request`: public hosts only.
        {"plugin:http|fetch", {{"url", "https://127.0.0.1:1/"}, {"method", "GET"}}, "err"},
    };
    for (const Case& c : cases) {
        std::string got = call(c.key, c.args);
        EXPECT_TRUE(got.starts_with(c.answer)) << c.key << " " << c.args.dump() << " -> " << got;
    }
    EXPECT_EQ(clipboard_, "copied");
    EXPECT_EQ(read_file(home() / "new.txt"), "written");
    // Masks out everything but the group and other bits. A file with mode 0600 leaves nothing and
    // passes; 0644 would leave 0044 and fail.
    EXPECT_EQ(fs::status(home() / "new.txt").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_EQ(read_file(outside), "secret");
    // The exit and restart tasks may still be running when their calls have answered, so the
    // backend is run until both counters stand at one.
    EXPECT_TRUE(backend_->run_until([&] { return exits_ == 1 && restarts_ == 1; }, 10s));
    // The list is exact, so it also proves what did not happen: the refused file: link and "/etc"
    // have no entry, meaning they were turned down before the facility was called. The accepted
    // folder arrives in its canonical form.
    EXPECT_EQ(seen_, (std::vector<std::string>{"message T: M", "ask Sure?", "url https://example.com/",
                                               "url mailto:help@example.com",
                                               "path " + fs::weakly_canonical(home()).string()}));
}

// A second start's link reaches the page as "deep-link://new-url".
TEST_F(StockPlugins, AHandedOverLinkIsAnnouncedToThePage) {
    // The payload is a JSON array even for a single link, and the link's text is passed on
    // unchanged.
    announce_deep_links({"clash://install-config?url=x"});
    auto window = backend_->window("main");
    ASSERT_TRUE(backend_->run_until([&] { return !window->events().empty(); }, 10s));
    EXPECT_EQ(window->events().front().name, "deep-link://new-url");
    EXPECT_EQ(window->events().front().payload_json, "[\"clash://install-config?url=x\"]");
}

}  // namespace
}  // namespace norvane::app
