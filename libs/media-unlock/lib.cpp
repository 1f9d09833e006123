/*
 * Runs the service checks as coroutines and gathers their items. A single check passes through
 * settle, which turns a throw into a value, and then through the time-out. The full run keeps a
 * few checks going at once; each posts its result to a channel, and one loop receives it, reports
 * it and starts the next. The counters and the list belong to that one coroutine, so they need no
 * lock.
 */
#include "libs/media-unlock/lib.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "libs/logging/log.hpp"

namespace norvane::media_unlock {

namespace asio = boost::asio;

namespace {

// The pointer must hold an exception, since rethrowing a null one is undefined.
std::string fault_text(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The check's end, normal or not: a check that throws must not look like
// one that is still running, which the time-out would wait for.
runtime::Task<std::expected<UnlockItem, std::exception_ptr>> settle(runtime::Task<UnlockItem> check) {
    try {
        co_return co_await std::move(check);
    } catch (...) {
        co_return std::unexpected(std::current_exception());
    }
}

UnlockItem abnormal_end(UnlockCheckKind kind, const std::exception_ptr& fault) {
    NV_LOG_ERROR(Network, "任务执行失败: {}", fault_text(fault));
    // The page still gets an answer for this service.
    return make_unlock_item(display_name(kind), "Failed", std::nullopt);
}

}  // namespace

// There is no default label, so a compiler that warns about unhandled enumerators can point at a
// newly added kind.
runtime::Task<UnlockItem> check_unlock_service(const CheckEnv& env, UnlockCheckKind kind) {
    switch (kind) {
        case UnlockCheckKind::BilibiliMainland:
            co_return co_await check_bilibili_mainland(env);
        case UnlockCheckKind::BilibiliHkMoTw:
            co_return co_await check_bilibili_hk_mo_tw(env);
        case UnlockCheckKind::ChatGptWeb:
            co_return co_await check_chatgpt_web(env);
        case UnlockCheckKind::Claude:
            co_return co_await check_claude(env);
        case UnlockCheckKind::Gemini:
            co_return co_await check_gemini(env);
        case UnlockCheckKind::MuseAi:
            co_return co_await check_muse_ai(env);
        case UnlockCheckKind::YoutubePremium:
            co_return co_await check_youtube_premium(env);
        case UnlockCheckKind::BahamutAnime:
            co_return co_await check_bahamut_anime(env);
        case UnlockCheckKind::Netflix:
            co_return co_await check_netflix(env);
        case UnlockCheckKind::DisneyPlus:
            co_return co_await check_disney_plus(env);
        case UnlockCheckKind::PrimeVideo:
            co_return co_await check_prime_video(env);
        case UnlockCheckKind::Spotify:
            co_return co_await check_spotify(env);
        case UnlockCheckKind::TikTok:
            co_return co_await check_tiktok(env);
    }
    co_return make_unlock_item(display_name(kind), "Failed", std::nullopt);
}

runtime::Task<UnlockItem> run_unlock_check(std::shared_ptr<const CheckEnv> env, UnlockCheckKind kind,
                                           RunnerOptions options) {
    // The outer result is empty when time ran out; the inner one holds the item or the exception.
    // env and options live in this coroutine's frame, which keeps the reference and the function
    // given to the check valid while it waits.
    auto outcome = co_await runtime::with_timeout(settle(options.check(*env, kind)), options.check_timeout);
    if (!outcome) co_return make_unlock_item(display_name(kind), "Failed", std::nullopt);
    if (!*outcome) co_return abnormal_end(kind, outcome->error());
    co_return std::move(**outcome);
}

runtime::Task<std::vector<UnlockItem>> check_all_unlock_items(std::shared_ptr<const CheckEnv> env,
                                                              std::function<void(const UnlockItem&)> on_item,
                                                              RunnerOptions options) {
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t,
                                                             std::exception_ptr, UnlockItem)>;
    auto executor = co_await asio::this_coro::executor;
    // Has room for one message from every kind, so try_send finds a place each time; a lost
    // message would leave the loop below waiting for ever. The handlers share ownership, so the
    // channel outlives this frame if it goes first.
    auto done = std::make_shared<Done>(executor, kUnlockCheckKinds.size());
    std::size_t next = 0;
    std::size_t running = 0;
    auto start_next = [&] {
        std::size_t index = next++;
        ++running;
        // env and options are copied into each check, so none depends on another's lifetime.
        asio::co_spawn(executor, run_unlock_check(env, kUnlockCheckKinds[index], options),
                       [done, index](std::exception_ptr fault, UnlockItem item) {
                           // After a throw the item is only default-built, so the index goes along
                           // to tell which kind failed.
                           done->try_send(boost::system::error_code{}, index, fault, std::move(item));
                       });
    };
    while (next < kUnlockCheckKinds.size() && running < kMaxRunningChecks) start_next();

    std::vector<UnlockItem> items;
    // running counts started checks whose message is not yet taken. With thirteen kinds and four
    // places, four start at once and each of the next nine takes a freed place.
    while (running > 0) {
        auto [index, fault, item] = co_await done->async_receive(asio::use_awaitable);
        --running;
        // Catches what settle cannot, such as options.check throwing before it returns a task.
        if (fault) item = abnormal_end(kUnlockCheckKinds[index], fault);
        // Has to come before the move below, which empties the item.
        if (on_item) on_item(item);
        items.push_back(std::move(item));
        if (next < kUnlockCheckKinds.size()) start_next();
    }
    co_return items;
}

runtime::Task<std::expected<UnlockItem, std::string>> check_unlock_item_by_name(
    std::shared_ptr<const CheckEnv> env, std::string name, RunnerOptions options) {
    auto kind = kind_by_name(name);
    if (!kind) co_return std::unexpected(fmt::format("未知的流媒体检测项目: {}", name));
    co_return co_await run_unlock_check(std::move(env), *kind, std::move(options));
}

}  // namespace norvane::media_unlock
