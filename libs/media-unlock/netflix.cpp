// Netflix: the speed-test API first, then the title pages.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libs/logging/log.hpp"
#include "libs/media-unlock/checks.hpp"
#include "libs/media-unlock/json_read.hpp"
#include "libs/media-unlock/utils.hpp"

namespace norvane::media_unlock {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModule = "quorvel_media_unlock::netflix";
// Longer than the runner's default limit of 15 seconds for a whole check, so under the runner that
// limit is met first.
constexpr std::chrono::milliseconds kRequestTimeout = 30s;

void log_network_error(const std::string& text) {
    // Only the failure's description goes out: the address carries the API token.
    logging::log_tagged(logging::Level::Error, logging::LogType::Network, kModule, __FILE__, __LINE__, text);
}

UnlockRequest netflix_get(std::string url) {
    UnlockRequest request;
    request.url = std::move(url);
    request.timeout = kRequestTimeout;
    return request;
}

// The country of the first target, "" for no targets, nothing when the answer
// is not a FastResponse.
std::optional<std::optional<std::string>> first_target_country(std::string_view body) {
    // The result has two layers: the outer one is empty when the answer has another form, the
    // inner one when the target list is empty. The caller reports the first as a failure and the
    // second as "Unknown".
    auto doc = parse_json_document(body, {"targets", "location", "country"});
    if (!doc) return std::nullopt;
    const nlohmann::json* targets = record_member(*doc, "targets");
    if (!targets || !targets->is_array()) return std::nullopt;
    std::optional<std::string> first;
    // Goes on past the first target on purpose of form alone: a later entry without a text country
    // refuses the whole answer, while only the first country is kept.
    for (const auto& target : *targets) {
        const nlohmann::json* location = record_member(target, "location");
        if (!location) return std::nullopt;
        const nlohmann::json* country = record_member(*location, "country");
        if (!country || !country->is_string()) return std::nullopt;
        if (!first) first = country->get<std::string>();
    }
    return first;
}

runtime::Task<UnlockItem> check_netflix_cdn(const CheckEnv& env) {
    const auto& e = env.endpoints;
    auto response = co_await env.http().send(netflix_get(CheckEnv::url(
        e.speedtest_api, "/netflix/speedtest/v2?https=true&token=" + e.speedtest_token + "&urlCount=5")));
    if (!response) {
        log_network_error(fmt::format("{} API 请求失败: {}", e.speedtest_name, response.error().render()));
        co_return make_unlock_item("Netflix", "Failed (CDN API)", std::nullopt);
    }
    // Tested before the body, since a ban is an answer in itself. Other statuses are not looked
    // at; their bodies must pass the JSON reading like any other.
    if (response->status == 403)
        co_return make_unlock_item("Netflix", "No (IP Banned By Netflix)", std::nullopt);
    std::optional<std::optional<std::string>> country;
    if (response->raw_body) country = first_target_country(*response->raw_body);
    if (!country) {
        log_network_error(fmt::format("解析 {} API 响应失败: {}", e.speedtest_name,
                                      response->raw_body ? "the answer is not a list of test servers"
                                                         : "the answer's body could not be read"));
        co_return make_unlock_item("Netflix", "Failed (解析错误)", std::nullopt);
    }
    if (!*country) co_return make_unlock_item("Netflix", "Unknown", std::nullopt);
    // The first star opens the "answer was readable" layer, the second the "there was a target"
    // layer; both were tested above.
    co_return make_unlock_item("Netflix", "Yes", format_region(**country));
}

// Gives the bare status, or nothing when the request itself failed, so the caller can tell "no
// answer" from an answer such as 404.
runtime::Task<std::optional<std::uint16_t>> probe_netflix_title(const CheckEnv& env, std::string_view title) {
    auto response = co_await env.http().send(
        netflix_get(CheckEnv::url(env.endpoints.netflix_web, "/title/" + std::string(title))));
    if (!response) co_return std::nullopt;
    co_return response->status;
}

runtime::Task<UnlockItem> fetch_netflix_region(const CheckEnv& env) {
    // Not followed: the region is in the redirect's own "location".
    auto request = netflix_get(CheckEnv::url(env.endpoints.netflix_web, "/title/80018499"));
    request.follow_redirects = false;
    auto response = co_await env.http().send(std::move(request));
    if (!response) {
        log_network_error(fmt::format("获取 Netflix 区域信息失败: {}", response.error().render()));
        // The title pages have already answered by now, so a failure here costs only the region
        // and the status still begins with "Yes".
        co_return make_unlock_item("Netflix", "Yes (但无法获取区域)", std::nullopt);
    }
    co_return make_unlock_item("Netflix", "Yes",
                               format_region(netflix_region_code(response->header("location"))));
}

}  // namespace

std::string netflix_region_code(const std::optional<std::string>& location) {
    const std::string fallback = "us";
    if (!location) return fallback;
    for (char c : *location) {
        auto u = static_cast<unsigned char>(c);
        // One byte outside printable ASCII, tabs apart, discards the whole address, even when it
        // stands after the region.
        if (c != '\t' && (u < 32 || u > 126)) return fallback;
    }
    std::string_view rest = *location;
    for (int i = 0; i < 3; ++i) {
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return fallback;
        rest.remove_prefix(slash + 1);
    }
    // Without a further slash or dash, find gives npos and substr keeps the whole rest, so an
    // address ending in "/gb" works too.
    std::string_view piece = rest.substr(0, rest.find('/'));
    piece = piece.substr(0, piece.find('-'));
    if (piece.empty()) return fallback;
    return std::string(piece);
}

// Works in two stages. The speed-test API may settle the matter alone; if it fails or names no
// country, two title pages are asked and their pair of statuses decides. Only a pair that shows an
// open page leads to the third request, for the region.
Check check_netflix(const CheckEnv& env) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await check_netflix_cdn(env);
    // The prefix also covers "No (IP Banned By Netflix)". "Unknown" and the "Failed" texts do not
    // match and go on to the title pages.
    if (first.status == "Yes" || first.status.starts_with("No")) co_return first;

    // Both requests run at the same time and both are waited for. A failed request comes back as
    // an empty value, not a throw, so it does not cancel the other.
    auto [s1, s2] = co_await (probe_netflix_title(env, "81280792") && probe_netflix_title(env, "70143836"));
    if (!s1 || !s2) co_return make_unlock_item("Netflix", "Failed", std::nullopt);
    if (*s1 == 403) co_return make_unlock_item("Netflix", "No", std::nullopt);
    // The order of these tests matters. 404 with 404 means "Originals Only", 404 with 403 falls
    // through to "No", and 404 with 200 goes on to the region. A 403 on either page wins over a
    // 200 on the other.
    if (*s1 == 404 && *s2 == 404) co_return make_unlock_item("Netflix", "Originals Only", std::nullopt);
    if (*s2 == 403) co_return make_unlock_item("Netflix", "No", std::nullopt);
    if (*s1 == 200 || *s1 == 301 || *s2 == 200 || *s2 == 301) co_return co_await fetch_netflix_region(env);
    // Keeps both statuses in the text: 502 twice gives "Failed (状态码: 502 Bad Gateway_502 Bad
    // Gateway)".
    co_return make_unlock_item(
        "Netflix", fmt::format("Failed (状态码: {}_{})", status_display(*s1), status_display(*s2)),
        std::nullopt);
}

}  // namespace norvane::media_unlock
