/*
 * Drives the two listener port commands from JSON arguments to the answer text, through a real
 * dispatcher and a headless page. Each test is a table of argument shapes, so it pins both what
 * the argument readers accept and the exact words of a refusal. The inputs are chosen to be
 * refused before a port is saved, which keeps the machine's own settings out of the result.
 */
#include "src/ipc/sysproxy_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "libs/shell/headless.hpp"
#include "src/ipc/dispatcher.hpp"

namespace norvane::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::vector<CommandEntry> sysproxy_commands() {
    std::vector<CommandEntry> commands;
    add_sysproxy_commands(commands);
    return commands;
}

class SysproxyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto page =
            shell::build_headless_page([this](shell::CommandRequest& r) { return dispatcher_.dispatch(r); });
        ASSERT_TRUE(page) << page.error().render();
        app_ = page->app;
        backend_ = page->backend;
    }

    std::string call(std::string_view command, const json& args) {
        return backend_->call_text("main", command, args, 10s);
    }

    // The page's handler captures this and calls the dispatcher, so it is declared before app_:
    // members are destroyed in reverse order, and the dispatcher is still there while the app
    // goes.
    Dispatcher dispatcher_{sysproxy_commands()};
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

json listener(bool enabled, int port) {
    return {{"enabled", enabled}, {"port", port}};
}

TEST_F(SysproxyCommands, SaveProxyPortsDecodesItsSettings) {
    // A mixed port of 0 passes the decoding and is refused by the transaction
    // before anything is touched, so each accepted form answers that failure.
    const std::string refused = R"(err {"detail":"mixed proxy port must be between 1 and 65535"})";
    json object = {{"mixedPort", 0},
                   {"socks", listener(false, 7898)},
                   {"http", listener(false, 7899)},
                   {"redir", listener(false, 7895)},
                   {"tproxy", listener(false, 7896)},
                   {"other", "ignored"}};
    // The array form is read by position: mixed port, socks, http, redir, tproxy. The socks entry
    // is itself an array of switch and port, so both levels are covered in one value.
    json array = json::array(
        {0, json::array({true, 7898}), listener(false, 7899), listener(false, 7895), listener(false, 7896)});
    // Works on a copy, so the rows stay independent. With both socks and tproxy erased the answer
    // names socks, because fields are looked up in their declared order and the first gap ends the
    // reading.
    auto without = [&](std::initializer_list<const char*> keys) {
        json copy = object;
        for (const char* k : keys) copy.erase(k);
        return copy;
    };
    json socks_without_enabled = object;
    socks_without_enabled["socks"] = {{"port", 7898}};
    json too_big = object;
    too_big["mixedPort"] = 70000;
    json negative = object;
    negative["mixedPort"] = -1;
    // An unreadable argument arrives as the command's CommandFailure.
    const std::string prefix =
        "err {\"detail\":\"invalid argument `settings` of command `save_proxy_ports`: ";
    struct Case {
        json settings;
        std::string answer;
    };
    const Case cases[] = {
        {object, refused},
        {array, refused},
        {without({"tproxy"}), prefix + "missing field `tproxy`\"}"},
        {without({"socks", "tproxy"}), prefix + "missing field `socks`\"}"},
        {socks_without_enabled, prefix + "missing field `enabled`\"}"},
        {too_big, prefix + "invalid value: integer `70000`, expected u16\"}"},
        {negative, prefix + "invalid value: integer `-1`, expected u16\"}"},
        {json::array({0}), prefix + "invalid length 1, expected struct ProxyPortSettings with 5 elements\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("save_proxy_ports", {{"settings", c.settings}}), c.answer) << c.settings;
}

TEST_F(SysproxyCommands, ProbeListenerAnswersEveryOutcomeAsSuccess) {
    EXPECT_EQ(call("probe_listener", {{"request", {{"address", "127.0.0.1"}, {"transports", {"tcp"}}}}}),
              R"(ok {"status":"invalid","message":"listener address must include a port"})");
    // The request may also be an array of exactly address and transports. An empty transport list
    // decodes well and is turned down by the probe itself, hence ok with an invalid status.
    EXPECT_EQ(call("probe_listener", {{"request", json::array({"127.0.0.1:7897", json::array()})}}),
              R"(ok {"status":"invalid","message":"listener transport list cannot be empty"})");
    // A transport may be written as an object with one key and a null value, so {"udp": null}
    // reads as udp. The call gets past decoding and fails on the host.
    EXPECT_EQ(
        call("probe_listener", {{"request", {{"address", "x:1"}, {"transports", {{{"udp", nullptr}}}}}}}),
        R"(ok {"status":"invalid","message":"invalid listener host x"})");
    EXPECT_EQ(
        call("probe_listener", {{"request", {{"address", "x:1"}, {"transports", {"sctp"}}}}}),
        "err {\"detail\":\"invalid argument `request` of command `probe_listener`: unknown variant `sctp`, "
        "expected `tcp` or `udp`\"}");
}

}  // namespace
}  // namespace norvane::ipc
