// The runner: four slots, a time-out per check counted from its own start,
// items in finish order, and what a refused proxy port or a broken check gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "libs/logging/capture.hpp"
#include "libs/media-unlock/lib.hpp"
#include "tests/media-unlock/player.hpp"

namespace norvane::media_unlock::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An environment whose client is never used by the injected checks.
std::shared_ptr<const CheckEnv> offline_env(std::uint16_t port = 9) {
    auto client = build_unlock_client({port, std::nullopt});
    EXPECT_TRUE(client);
    return std::make_shared<const CheckEnv>(CheckEnv{std::move(*client), UnlockEndpoints{}});
}

runtime::Task<UnlockItem> hang_forever(const CheckEnv&, UnlockCheckKind) {
    co_await runtime::sleep_for(1h);
    co_return make_unlock_item("never", "Yes", std::nullopt);
}

struct Run {
    std::vector<UnlockItem> sent;
    std::vector<UnlockItem> items;
    Clock::duration took{};
};

Run run_all(std::shared_ptr<const CheckEnv> env, RunnerOptions options) {
    Run run;
    auto start = Clock::now();
    run.items = runtime::global().block_on(check_all_unlock_items(
        std::move(env), [&](const UnlockItem& item) { run.sent.push_back(item); }, std::move(options)));
    run.took = Clock::now() - start;
    return run;
}

std::set<std::string> names_of(const std::vector<UnlockItem>& items) {
    std::set<std::string> names;
    for (const auto& i : items) names.insert(i.name);
    return names;
}

TEST(Runner, EveryCheckHangingEndsInFourWaves) {
    constexpr auto kLimit = 100ms;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto check = [&](const CheckEnv& env, UnlockCheckKind kind) -> runtime::Task<UnlockItem> {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{running};
        co_return co_await hang_forever(env, kind);
    };
    auto run = run_all(offline_env(), {kLimit, check});
    ASSERT_EQ(run.items.size(), 13u);
    EXPECT_EQ(run.sent, run.items);
    EXPECT_EQ(names_of(run.items).size(), 13u);
    for (const auto& item : run.items) {
        EXPECT_EQ(item.status, "Failed");
        EXPECT_FALSE(item.region);
        EXPECT_TRUE(item.check_time);
    }
    // Thirteen checks in four slots: four time-outs one after another, not
    // one (all at once) and not thirteen (one at a time), counted as the
    // runner fills its slots rather than by a clock a loaded machine slows.
    EXPECT_GE(run.took, 4 * kLimit);
    EXPECT_EQ(most.load(), 4);
}

TEST(Runner, OneHangingCheckLeavesItsSlotToNoOther) {
    constexpr auto kLimit = 300ms;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto check = [&](const CheckEnv& env, UnlockCheckKind kind) -> runtime::Task<UnlockItem> {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{running};
        if (kind == UnlockCheckKind::Netflix) co_return co_await hang_forever(env, kind);
        co_await runtime::sleep_for(5ms);
        co_return make_unlock_item(display_name(kind), "Yes", std::nullopt);
    };
    auto run = run_all(offline_env(), {kLimit, check});
    ASSERT_EQ(run.items.size(), 13u);
    EXPECT_EQ(run.sent, run.items);
    EXPECT_LE(most.load(), 4);
    // The hanging check finishes last, by its own time-out; the others used the free slots meanwhile.
    EXPECT_EQ(run.items.back().name, "Netflix");
    EXPECT_EQ(run.items.back().status, "Failed");
    for (std::size_t i = 0; i + 1 < run.items.size(); ++i) EXPECT_EQ(run.items[i].status, "Yes");
    EXPECT_GE(run.took, kLimit);
    EXPECT_LT(run.took, 2 * kLimit);
}

TEST(Runner, BrokenCheckIsReportedAsFailedAndLogged) {
    logging::RecordCapture capture;
    auto check = [](const CheckEnv&, UnlockCheckKind kind) -> runtime::Task<UnlockItem> {
        if (kind == UnlockCheckKind::Claude) throw std::runtime_error("parser blew up");
        co_return make_unlock_item(display_name(kind), "Yes", std::nullopt);
    };
    auto run = run_all(offline_env(), {1s, check});
    ASSERT_EQ(run.items.size(), 13u);
    auto claude =
        std::find_if(run.items.begin(), run.items.end(), [](auto& i) { return i.name == "Claude"; });
    ASSERT_NE(claude, run.items.end());
    EXPECT_EQ(claude->status, "Failed");
    EXPECT_FALSE(claude->region);
    int lines = 0;
    for (const auto& r : capture.records())
        if (r.level == logging::Level::Error && r.message == "[Network] 任务执行失败: parser blew up")
            ++lines;
    EXPECT_EQ(lines, 1);
}

TEST(Runner, RefusedProxyPortFailsEveryCheckFast) {
    // Nothing listens on a port that was free a moment ago.
    auto port = static_cast<std::uint16_t>(stub_core::testing::free_port());
    auto run = run_all(offline_env(port), {10s, check_unlock_service});
    ASSERT_EQ(run.items.size(), 13u);
    EXPECT_EQ(names_of(run.items).size(), 13u);
    for (const auto& item : run.items) {
        EXPECT_TRUE(item.status.starts_with("Failed")) << item.name << ": " << item.status;
        EXPECT_FALSE(item.region) << item.name;
    }
    EXPECT_LT(run.took, 5s);
}

TEST(Runner, ClientNeedsAPort) {
    auto client = build_unlock_client({0, std::nullopt});
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().render().starts_with("创建代理失败: ")) << client.error().render();
}

TEST(Runner, SingleCheckByExactName) {
    auto check = [](const CheckEnv&, UnlockCheckKind kind) -> runtime::Task<UnlockItem> {
        co_return make_unlock_item(display_name(kind), "Yes", std::nullopt);
    };
    auto by_name = [&](std::string name) {
        return runtime::global().block_on(
            check_unlock_item_by_name(offline_env(), std::move(name), {1s, check}));
    };
    auto netflix = by_name("Netflix");
    ASSERT_TRUE(netflix);
    EXPECT_EQ(netflix->name, "Netflix");
    for (std::string wrong : {"netflix", " Netflix", ""}) {
        auto refused = by_name(wrong);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "未知的流媒体检测项目: " + wrong);
    }
}

TEST(Runner, AllThirteenAgainstThePlayerShareOneCookieStore) {
    Player player;
    // The first check's answer sets a cookie; the last check of the run, which
    // starts only after nine others finished, asks the same host and carries it.
    auto endpoints = player.endpoints();
    endpoints.bilibili_api = player.at("tiktok.test");
    player.on(
        "tiktok.test",
        "/pgc/player/web/playurl?avid=82846771&qn=0&type=&otype=json&ep_id=307247&fourk=1&fnver=0&fnval=16&"
        "module=bangumi",
        {200, R"({"code":0})", {"Set-Cookie: run=one; Path=/"}});
    auto run = run_all(player.env(endpoints), {5s, check_unlock_service});
    ASSERT_EQ(run.items.size(), 13u);
    EXPECT_EQ(run.sent, run.items);
    EXPECT_EQ(names_of(run.items).size(), 13u);
    bool carried = false;
    for (const auto& s : player.requests_to("tiktok.test"))
        if (s.target == "/cdn-cgi/trace" && s.request.header("Cookie") == "run=one") carried = true;
    EXPECT_TRUE(carried);

    // A new run has a store of its own.
    player.reset();
    run_all(player.env(endpoints), {5s, check_unlock_service});
    for (const auto& s : player.requests())
        EXPECT_EQ(s.request.header("Cookie").find("run=one"), std::string::npos);
}

}  // namespace
}  // namespace norvane::media_unlock::testing
