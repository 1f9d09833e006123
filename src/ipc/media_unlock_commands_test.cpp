// The media unlock commands through the shell: their names, argument keys,
// results, channel messages and plain-text failures. The core's mixed port
// comes from the settings of a temporary home, and nothing listens there, so
// every check fails on loopback without leaving the machine.
#include "src/ipc/media_unlock_commands.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "libs/shell/headless.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// A loopback port bound but never listened on: connections to it are refused.
class RefusingPort {
public:
    // The socket stays open for the object's lifetime, which keeps the port reserved so that no
    // other program can start listening on it.
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class MediaUnlockCommands : public ::testing::Test {
protected:
    // The function-level statics keep the directory and the port alive until the process ends, so
    // they serve every test. The two files name different ports, which shows which one is read:
    // the refusing port must win over 7000.
    static void SetUpTestSuite() {
        static TempDir data;
        static RefusingPort refusing;
        port_ = refusing.port();
        auto home = data.path() / "com.norvane.pallow";
        std::filesystem::create_directories(home);
        std::ofstream(home / "pallow.yaml") << "pallow_mixed_port: " << port_ << "\n";
        std::ofstream(home / "config.yaml") << "mixed-port: 7000\n";
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", data.path().c_str(), 1);
    }

    // Each test gets its own headless page, so channel messages from one test do not show up in
    // another.
    void SetUp() override {
        auto page = shell::build_headless_page(&dispatch_app_command);
        ASSERT_TRUE(page) << page.error().render();
        app_ = page->app;
        backend_ = page->backend;
    }

    // Returns whether the command succeeded, with its parsed reply. No answer within 20 s also
    // counts as not ok, with "no answer" as the text.
    std::pair<bool, json> call(std::string_view command, const json& args = json::object()) {
        auto answer = backend_->call("main", command, args, 20s);
        if (!answer) return {false, "no answer"};
        return {answer->reply.ok, json::parse(answer->reply.json)};
    }

    // Static because SetUpTestSuite, which fills it, runs without a fixture object.
    static std::uint16_t port_;
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

std::uint16_t MediaUnlockCommands::port_ = 0;

TEST_F(MediaUnlockCommands, PendingList) {
    auto [ok, items] = call("get_unlock_items");
    ASSERT_TRUE(ok) << items;
    // Region and check time stay null until a check has run.
    ASSERT_EQ(items.size(), 13u);
    EXPECT_EQ(items[0],
              json::parse(R"({"name":"哔哩哔哩大陆","status":"Pending","region":null,"check_time":null})"));
    EXPECT_EQ(items[12]["name"], "TikTok");
}

TEST_F(MediaUnlockCommands, MixedPortFromTheFallbackThenTheSettings) {
    auto& rt = runtime::global();
    // block_on drives the coroutine to its end on the calling thread's behalf, so the test can
    // compare plain values.
    EXPECT_EQ(rt.block_on(config::configured_mixed_port()), port_);
    config::set_mixed_port_override(7301);
    EXPECT_EQ(rt.block_on(config::configured_mixed_port()), 7301);
    // The override is not tied to the fixture, so it is set back to 0 to leave the file's port in
    // force for other tests.
    config::set_mixed_port_override(0);
}

TEST_F(MediaUnlockCommands, OneItemByItsExactName) {
    // One name differs in case and the other by a leading space, so neither folding nor trimming
    // is allowed. The failure text repeats the name as given.
    for (std::string wrong : {"netflix", " Netflix"}) {
        auto [ok, text] = call("check_media_unlock_item", {{"name", wrong}});
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, "未知的流媒体检测项目: " + wrong);
    }
    // A refused connection is a result, not a command failure: the call succeeds and the item says
    // "Failed", with a check time but no region.
    auto [ok, item] = call("check_media_unlock_item", {{"name", "Claude"}});
    ASSERT_TRUE(ok) << item;
    EXPECT_EQ(item["name"], "Claude");
    EXPECT_EQ(item["status"], "Failed");
    EXPECT_TRUE(item["region"].is_null());
    EXPECT_TRUE(item["check_time"].is_string());
    // The single check answers through its reply alone and sends nothing on a channel.
    EXPECT_TRUE(backend_->window("main")->channel_messages().empty());

    // Leaving out the name argument must fail the command.
    auto [missing_ok, missing] = call("check_media_unlock_item");
    EXPECT_FALSE(missing_ok);
}

TEST_F(MediaUnlockCommands, FullRunSendsEachItemOnTheChannel) {
    // The number after the colon is the channel id, which each message must carry back as 5.
    auto [ok, items] = call("check_media_unlock", {{"onComplete", "__CHANNEL__:5"}});
    ASSERT_TRUE(ok) << items;
    ASSERT_EQ(items.size(), 13u);
    auto messages = backend_->window("main")->channel_messages();
    ASSERT_EQ(messages.size(), 13u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].channel, 5u);
        EXPECT_EQ(json::parse(messages[i].message_json), items[i]);
        // A prefix match, so a status with more text after "Failed" also passes.
        EXPECT_TRUE(items[i]["status"].get<std::string>().starts_with("Failed")) << items[i];
    }
}

}  // namespace
}  // namespace norvane::ipc
