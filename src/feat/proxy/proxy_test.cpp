/*
 * Checks the proxy command text, the choice of host, the clipboard copy and the change of outbound
 * mode against real configuration files in a temporary home. A global environment sets the
 * directories up before the first test, and the helpers run coroutines to their end on the global
 * runtime. Clipboard writer and controller calls are process-wide, so each test that installs them
 * takes them out again at its end, because the lambdas refer to its local variables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/config/config.hpp"
#include "src/feat/proxy/clash_mode.hpp"
#include "src/feat/proxy/proxy_env.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::feat {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using namespace std::chrono_literals;

// Points the XDG directories at a temporary folder and creates the application's data folder in
// it, so that the tests read and save their configuration there and not in the user's home.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
        fs::create_directories(tmp_.path() / "data" / "com.norvane.pallow");
    }

private:
    // Held as a member so that the folder stays for as long as the environment does, which spans
    // all tests.
    platform::testing::TempDir tmp_;
};
// Registered during static initialization, before the tests start; googletest takes ownership of
// the object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Blocks the calling thread until the task has ended and passes its result on, so that a plain
// test body can use coroutines.
template <class T>
T block(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

// Reads the whole file as text. A file that cannot be opened gives an empty string, so a
// before-and-after comparison also works when nothing has been saved yet.
std::string config_file() {
    std::ifstream in(dirs::app_home_dir().value() / "config.yaml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts from default settings each time, so nothing set by an earlier test carries over. The
// temporary closure that owns `edit` lives until the end of the full expression, and block()
// returns within it, so the coroutine can use its capture throughout.
void set_settings(std::function<void(config::IPallow&)> edit) {
    block([edit]() -> runtime::Task<void> {
        auto draft = co_await config::Config::pallow();
        draft.edit_draft([&](config::IPallow& s) {
            s = config::IPallow{};
            edit(s);
        });
        draft.commit();
    }());
}

TEST(ProxyEnvironmentText, OneFormPerShell) {
    struct Case {
        std::optional<std::string_view> type;
        std::string host;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, "10.0.0.2",
         R"($env:HTTP_PROXY="http://10.0.0.2:7897"; $env:HTTPS_PROXY="http://10.0.0.2:7897")"},
        {"bash", "127.0.0.1",
         "export https_proxy=http://127.0.0.1:7897 http_proxy=http://127.0.0.1:7897 "
         "all_proxy=socks5://127.0.0.1:7897"},
        {"cmd", "h", "set http_proxy=http://h:7897\r\nset https_proxy=http://h:7897"},
        {"nushell", "h", R"(load-env { http_proxy: "http://h:7897", https_proxy: "http://h:7897" })"},
        {"fish", "::1", "set -x http_proxy http://[::1]:7897; set -x https_proxy http://[::1]:7897"},
    };
    // The same port goes into each row; the row without a type must give the PowerShell form, and
    // the "::1" row must come out with brackets.
    for (const auto& c : cases) EXPECT_EQ(proxy_env_text(c.type, c.host, 7897).value(), c.text);
    // The capital letter matters: shell names are matched exactly, and the failure repeats the
    // name as it was given.
    auto wrong = proxy_env_text("Bash", "h", 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().render(), "Invalid environment variable format: Bash");
}

TEST(ProxyEnvironmentText, HostComesFromTheReverseIpThenTheSettingAndMustBeAHost) {
    {
        ScopedEnv reverse("QUORVEL_REV_IP", "10.0.0.2");
        EXPECT_EQ(proxy_env_host("proxy.lan").value(), "10.0.0.2");
    }
    {
        ScopedEnv reverse("QUORVEL_REV_IP", std::nullopt);
        EXPECT_EQ(proxy_env_host("proxy.lan").value(), "proxy.lan");
        EXPECT_EQ(proxy_env_host(std::nullopt).value(), "127.0.0.1");
        // Brackets around an IPv6 literal are accepted and taken off, since the formatting step
        // adds its own.
        EXPECT_EQ(proxy_env_host("[::1]").value(), "::1");
        // Text with shell syntax, a space or nothing at all is refused, and the message quotes it
        // unchanged.
        for (std::string bad : {"h; rm -rf ~", "$(id)", "a b", ""})
            EXPECT_EQ(proxy_env_host(bad).error().render(), "invalid proxy host `" + bad + "`") << bad;
    }
    // An empty variable counts as set: it hides the valid setting and then fails validation.
    ScopedEnv empty("QUORVEL_REV_IP", "");
    EXPECT_FALSE(proxy_env_host("proxy.lan"));
}

TEST(ProxyEnvironmentText, CopiesThroughTheClipboardWriter) {
    // With the variable removed and no `proxy_host` in the settings, the host must be the default
    // 127.0.0.1.
    ScopedEnv reverse("QUORVEL_REV_IP", std::nullopt);
    set_settings([](config::IPallow& s) {
        s.env_type = "fish";
        s.pallow_mixed_port = 7899;
    });
    std::string copied;
    set_clipboard_writer([&](std::string text) -> runtime::Task<Status> {
        copied = std::move(text);
        co_return Status{};
    });
    ASSERT_TRUE(block(copy_proxy_env_to_clipboard()));
    EXPECT_EQ(copied, "set -x http_proxy http://127.0.0.1:7899; set -x https_proxy http://127.0.0.1:7899");
    // A failing writer shows that its own message is kept behind the added context.
    set_clipboard_writer([](std::string) -> runtime::Task<Status> { co_return fail("no display"); });
    EXPECT_EQ(block(copy_proxy_env_to_clipboard()).error().render(),
              "Failed to write proxy environment variables to clipboard: no display");
    set_clipboard_writer(nullptr);
}

TEST(ClashMode, OnlyAModeTheCoreAcceptedIsWritten) {
    // Records each patch before the answer is chosen, so refused modes are in the list too.
    std::vector<std::string> patches;
    std::atomic<int> closes{0};
    bool refuse = true;
    set_mode_controller_calls({[&](values::JsonValue patch) -> runtime::Task<Status> {
                                   patches.push_back(patch.dump());
                                   if (refuse) co_return fail("Failed Response, mode not supported");
                                   co_return Status{};
                               },
                               [&]() -> runtime::Task<Status> {
                                   ++closes;
                                   co_return Status{};
                               }});
    set_settings([](config::IPallow&) {});
    std::string before = config_file();
    auto refused = block(change_clash_mode("nonsense"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed Response, mode not supported");
    // After a refusal the file must have the same content as before.
    EXPECT_EQ(config_file(), before);

    refuse = false;
    ASSERT_TRUE(block(change_clash_mode("global")));
    EXPECT_NE(config_file().find("mode: global"), std::string::npos);
    // `auto_close_connection` is not set in these settings, so the accepted change must leave
    // connections alone.
    EXPECT_EQ(closes, 0);

    set_settings([](config::IPallow& s) { s.auto_close_connection = true; });
    ASSERT_TRUE(block(change_clash_mode("global")));
    // The close may come after change_clash_mode has returned, so the test polls for it, for five
    // seconds at most.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (closes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(patches, (std::vector<std::string>{R"({"mode":"nonsense"})", R"({"mode":"global"})",
                                                 R"({"mode":"global"})"}));

    // A file that cannot be written does not undo a mode the core runs.
    fs::path file = dirs::app_home_dir().value() / "config.yaml";
    // A directory in the file's place makes the save fail, while the controller still accepts the
    // mode.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_TRUE(block(change_clash_mode("direct")));
    fs::remove(file);

    // A file kept elsewhere through a link that no save can write through
    // (its folder not there): refused before the core is asked, naming the
    // link, so that no mode runs that the next start forgets.
    const fs::path missing = file.parent_path() / "not-mounted";
    fs::create_symlink(missing / "config.yaml", file);
    auto kept_out = block(change_clash_mode("rule"));
    ASSERT_FALSE(kept_out);
    EXPECT_TRUE(kept_out.error().starts_with(
        fmt::format("\"{}\" is a link that leads to {}", file.string(), (missing / "config.yaml").string())))
        << kept_out.error();
    // Four patches reached the controller: "nonsense", "global" twice and "direct". "rule" was
    // stopped before the call.
    EXPECT_EQ(patches.size(), 4u);
    // The committed configuration still holds "direct", the last accepted mode, although its save
    // had failed.
    EXPECT_EQ(*block(config::Config::clash()).committed()->find("mode"), values::YamlValue("direct"));
    // The link itself must still be there, not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
    fs::remove(file);
    set_mode_controller_calls({});
}

}  // namespace
}  // namespace norvane::feat
