/*
 * Checks how a fallback reason is turned into a notice and how stored notices are handed out. Both
 * the repair flag and the reason outlive the call that sets them, so taking one empties it, and
 * the tests end with their own notice taken. The classification test needs none of that state: it
 * goes from text straight to JSON.
 */
#include "src/ipc/service_notices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/ipc/results.hpp"

namespace norvane::ipc {
namespace {

TEST(ServiceFallbackNotice, ClassifiedByTheFirstRuleThatApplies) {
    const std::string sentence(kNotAutoStartedSentence);
    struct Case {
        std::string text;
        std::string json;
    };
    // The rejection prefix wins when a text holds both it and the sentence, and the reason is then
    // kept whole. The sentence may stand inside a longer text but has to be complete: its first 63
    // characters alone give unavailable. The prefix is case-sensitive.
    const Case cases[] = {
        {"approved core was rejected: digest mismatch",
         R"({"kind":"coreRejected","reason":"approved core was rejected: digest mismatch"})"},
        {"approved core was rejected: " + sentence,
         R"({"kind":"coreRejected","reason":"approved core was rejected: )" + sentence + "\"}"},
        {sentence, R"({"kind":"notAutoStarted"})"},
        {"probe failed: " + sentence + ".", R"({"kind":"notAutoStarted"})"},
        {sentence.substr(0, 63), R"({"kind":"unavailable"})"},
        {"approved core was rejected:", R"({"kind":"unavailable"})"},
        {"Approved core was rejected: x", R"({"kind":"unavailable"})"},
        {"", R"({"kind":"unavailable"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_json_text(classify_service_fallback_reason(c.text)), c.json);
    }
}

TEST(ServiceNotices, OfManyTakersAtMostOneSeesTheRepairFlag) {
    set_service_repair_pending(true);
    std::atomic<int> seen{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 8; ++i) takers.emplace_back([&] { seen += take_service_repair_notice() ? 1 : 0; });
    for (auto& t : takers) t.join();
    EXPECT_EQ(seen.load(), 1);
    EXPECT_FALSE(take_service_repair_notice());
}

TEST(ServiceNotices, AClearedReasonIsNotDelivered) {
    store_service_fallback_reason("service unreachable");
    clear_service_fallback_reason();
    EXPECT_EQ(take_service_fallback_notice(), std::nullopt);
    store_service_fallback_reason("service unreachable");
    EXPECT_EQ(take_service_fallback_notice(),
              (ServiceFallbackNotice{ServiceFallbackNotice::Kind::Unavailable, ""}));
    EXPECT_EQ(take_service_fallback_notice(), std::nullopt);
}

}  // namespace
}  // namespace norvane::ipc
