// TikTok: the CDN trace page, then the home page when that gives no region.
#include <array>

#include "libs/codec/ascii.hpp"
#include "libs/media-unlock/checks.hpp"
#include "libs/media-unlock/utils.hpp"

namespace norvane::media_unlock {

namespace {

// The entries are in lower case because tiktok_status searches a lowercased copy of the page; one
// with a capital letter would never match.
constexpr std::array<std::string_view, 3> kRefused = {"access denied", "not available in your region",
                                                      "tiktok is not available"};

struct Probe {
    std::string status;
    std::optional<std::string> region;
};

// A failed request and an unreadable body both give "Failed" without a region. Otherwise status
// and region are judged separately, so a refused page can still carry a region.
runtime::Task<Probe> probe_tiktok(const CheckEnv& env, std::string url) {
    auto response = co_await env.http().get(std::move(url));
    if (!response) co_return Probe{"Failed", std::nullopt};
    auto body = response->body_text();
    if (!body) co_return Probe{"Failed", std::nullopt};
    co_return Probe{tiktok_status(response->status, *body), tiktok_region_from_page(*body)};
}

}  // namespace

std::string tiktok_status(std::uint16_t status, std::string_view body) {
    if (status == 403 || status == 451) return "No";
    // A 2xx answer may still be a refusal page, so the text is searched before "Yes" is given.
    if (status >= 200 && status <= 299) {
        std::string lower = codec::ascii_lower(body);
        for (auto phrase : kRefused)
            if (lower.find(phrase) != std::string::npos) return "No";
        return "Yes";
    }
    return "Failed";
}

std::optional<std::string> tiktok_region_from_page(std::string_view body) {
    auto value = extract_after_marker(body, "region");
    if (!value) return std::nullopt;
    // Keeps what precedes the first hyphen: "us-east" gives "us", shown as the flag and "US".
    // Without a hyphen the whole value is used.
    std::string_view code = value->substr(0, value->find('-'));
    if (code.empty()) return std::nullopt;
    return format_region(codec::ascii_upper(code));
}

Check check_tiktok(const CheckEnv& env) {
    const auto& host = env.endpoints.tiktok_web;
    auto first = co_await probe_tiktok(env, CheckEnv::url(host, "/cdn-cgi/trace"));
    if (first.region && first.status != "Failed")
        co_return make_unlock_item("TikTok", first.status, std::move(first.region));
    auto second = co_await probe_tiktok(env, CheckEnv::url(host, "/"));
    // A refusal on the first page stands whatever the home page says; in the other cases the home
    // page's status decides.
    std::string status = first.status == "No" ? "No" : second.status;
    auto region = first.region ? std::move(first.region) : std::move(second.region);
    co_return make_unlock_item("TikTok", status, std::move(region));
}

}  // namespace norvane::media_unlock
