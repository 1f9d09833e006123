/*
 * Exercises the parts of subscription and profile handling that work on plain values, with no
 * network, home folder or running app. The tests follow an import in outline: response headers
 * become a name and usage figures, an option becomes request settings, a downloaded item is folded
 * into the stored one, and a failure becomes the text shown to the user. The last test removes a
 * profile from an in-memory document. Each test builds its own inputs and shares no state with the
 * others, so their order does not matter.
 */
#include "src/feat/subscription.hpp"

#include <gtest/gtest.h>

#include "src/feat/profile_actions.hpp"
#include "src/feat/profile_refresh.hpp"

namespace norvane::feat {
namespace {

net::HeaderMap headers(std::vector<std::pair<std::string, std::string>> fields) {
    net::HeaderMap out;
    for (auto& [name, value] : fields) out.append(name, value);
    return out;
}

TEST(SubscriptionHeaders, NameFromTheResponse) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string url;
        // An empty name and no name are different answers. A header without either parameter gives
        // nothing and does not fall back to the address, while an address ending in a slash gives
        // an empty string.
        std::optional<std::string> name;
    };
    // The bytes FF FE are not valid UTF-8, so that name comes out empty although the parameter is
    // present. Without a header, "my%20list?token=1" loses its query and is percent-decoded to "my
    // list".
    std::vector<Case> cases{
        {{{"Content-Disposition", "attachment; filename*=UTF-8''my%20sub.yaml"}},
         "http://h/x",
         "my sub.yaml"},
        {{{"Content-Disposition", "attachment; filename=\"plain.yaml\""}}, "http://h/x", "plain.yaml"},
        {{{"Content-Disposition", "attachment; filename=a; filename*=UTF-8''b"}}, "http://h/x", "b"},
        {{{"Content-Disposition", "attachment; filename*=%FF%FE"}}, "http://h/x", ""},
        {{{"Content-Disposition", "inline"}}, "http://h/x", std::nullopt},
        {{}, "http://h/dir/my%20list?token=1", "my list"},
        {{}, "http://h/dir/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_from_response(headers(c.fields), c.url), c.name) << c.url;
    }
}

TEST(SubscriptionHeaders, UsageFromTheFirstUserinfoHeader) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::optional<config::PrfExtra> extra;
    };
    // A prefixed header counts only if a hyphen joins the prefix, so "xsubscription-userinfo" is
    // ignored. Within a value, "+5" reads as 5, but a space before the equals sign or a negative
    // number leaves that figure at 0. One non-ASCII byte costs the whole header its figures, even
    // the valid "upload=1", yet the result is still present.
    std::vector<Case> cases{
        {{{"subscription-userinfo", "upload=1024; download=2048; total=1073741824; expire=1700000000"}},
         config::PrfExtra{1024, 2048, 1073741824, 1700000000}},
        {{{"X-Subscription-Userinfo", "upload=+5; download = 7; total=-3"}}, config::PrfExtra{5, 0, 0, 0}},
        {{{"xsubscription-userinfo", "upload=1"}}, std::nullopt},
        {{{"subscription-userinfo", "upload=1; total=\xC3\xA9"}}, config::PrfExtra{}},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_from_headers(headers(c.fields)), c.extra);
}

TEST(SubscriptionRequest, OptionDecidesRouteAndLimits) {
    config::PrfOption both;
    both.self_proxy = true;
    both.with_proxy = true;
    // Zero means the default here, not "no limit": the check below expects 20 seconds.
    both.timeout_seconds = 0;
    auto options = subscription_request_options(both);
    EXPECT_EQ(options.proxy, net::ProxyChoice::Localhost);
    EXPECT_EQ(options.timeout, std::chrono::milliseconds(std::chrono::seconds(20)));
    EXPECT_EQ(options.max_body_bytes, kMaxSubscriptionBytes);

    config::PrfOption system;
    system.with_proxy = true;
    system.timeout_seconds = 3;
    system.user_agent = "agent/1";
    options = subscription_request_options(system);
    EXPECT_EQ(options.proxy, net::ProxyChoice::System);
    EXPECT_EQ(options.timeout, std::chrono::milliseconds(3000));
    EXPECT_EQ(options.user_agent, "agent/1");
}

TEST(SubscriptionRefresh, FoldKeepsTheStoredFetchSettings) {
    config::PrfItem stored;
    stored.option = config::PrfOption{};
    stored.option->user_agent = "mine";
    stored.option->update_interval = 60;
    stored.option->rules = "r1";
    stored.extra = config::PrfExtra{1, 2, 3, 4};
    stored.home = "http://old";

    config::PrfItem downloaded;
    downloaded.option = config::PrfOption{};
    // These are settings a refresh strategy may have used for one attempt; they must not replace
    // what the user stored.
    downloaded.option->user_agent = "strategy";
    downloaded.option->self_proxy = true;
    downloaded.option->update_interval = 60;
    downloaded.option->allow_auto_update = true;
    downloaded.option->rules = "r2";
    downloaded.updated = 99;
    downloaded.file = "Rnew.yaml";

    fold_downloaded_item(stored, downloaded);
    // The fetch settings stay as stored, so an absent self_proxy stays absent, while the chain
    // link moves from "r1" to "r2". Usage and home page follow the download even when it has none,
    // which clears the old values.
    EXPECT_EQ(stored.option->user_agent, "mine");
    EXPECT_EQ(stored.option->self_proxy, std::nullopt);
    EXPECT_EQ(stored.option->rules, "r2");
    EXPECT_EQ(stored.extra, std::nullopt);
    EXPECT_EQ(stored.home, std::nullopt);
    EXPECT_EQ(stored.updated, 99u);
    EXPECT_EQ(stored.file, "Rnew.yaml");

    // The Clash strategy has to create an option when the item has none, and it sets with_proxy to
    // false explicitly. The Configured strategy passes a missing option through as missing.
    auto clash = option_for_strategy(std::nullopt, RefreshStrategy::Clash);
    EXPECT_EQ(clash->self_proxy, true);
    EXPECT_EQ(clash->with_proxy, false);
    EXPECT_EQ(option_for_strategy(std::nullopt, RefreshStrategy::Configured), std::nullopt);
}

TEST(SubscriptionImport, FailureText) {
    Failure legacy =
        Failure("protocol version")
            .context("Request failed")
            .context(
                "Subscription server uses legacy TLS; only TLS 1.2/1.3 is supported. TLS 1.0/1.1 "
                "is insecure")
            .context("failed to fetch remote profile");
    // The legacy TLS hint is found beneath the outer context and shown alone, without prefix or
    // cause.
    EXPECT_EQ(import_failure_text(legacy),
              "Subscription server uses legacy TLS; only TLS 1.2/1.3 is supported. TLS 1.0/1.1 is insecure");
    // For other failures the outermost context and the root cause are joined, and the address
    // keeps its host but has its path masked.
    Failure other = Failure("refused").context("failed to fetch https://h/abcdefghijklmnopqrstu now");
    EXPECT_EQ(import_failure_text(other), "导入订阅失败: failed to fetch https://h/*** now: refused");
}

TEST(ProfileDeletion, RemovesTheItemWithItsChainAndPicksANewCurrent) {
    config::IProfiles doc;
    doc.current = "R1";
    config::PrfItem merge{.uid = "m1", .itype = "merge", .file = "m1.yaml"};
    config::PrfItem local{.uid = "L1", .itype = "local", .file = "L1.yaml"};
    config::PrfItem remote{.uid = "R1", .itype = "remote", .file = "R1.yaml"};
    remote.option = config::PrfOption{};
    remote.option->merge = "m1";
    // This uid matches no item. Deletion passes over such a link instead of failing, and lists no
    // file for it.
    remote.option->script = "gone";
    doc.items = std::vector<config::PrfItem>{merge, local, remote};

    auto deleted = delete_profile_item(doc, "R1");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->was_current);
    // The profile's own file comes first, then those of its chain.
    EXPECT_EQ(deleted->files, (std::vector<std::string>{"R1.yaml", "m1.yaml"}));
    // With R1 and its merge item m1 both gone, L1 is the one item left to become current.
    EXPECT_EQ(doc.current, "L1");
    EXPECT_EQ(doc.items->size(), 1u);

    auto missing = delete_profile_item(doc, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to get the profile item \"uid:nope\"");
}

}  // namespace
}  // namespace norvane::feat
