// YouTube Premium, Prime Video, Spotify and Bahamut Anime.
#include <array>

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"
#include "libs/media-unlock/checks.hpp"
#include "libs/media-unlock/json_read.hpp"
#include "libs/media-unlock/utils.hpp"

namespace norvane::media_unlock {

namespace {

constexpr std::array<std::string_view, 3> kYoutubeRefused = {
    "youtube premium is not available in your country", "premium is not available in your country",
    "premium is not available in your region"};
// Compared with a lowercased page, which is why even the JSON key and its value are in lower case
// here.
constexpr std::array<std::string_view, 3> kYoutubeOffered = {"youtube premium", "ad-free",
                                                             "\"browseid\":\"spunlimited\""};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    for (auto p : phrases)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

}  // namespace

// Tries the quoted keys in the order given and takes the first that yields a value, then falls
// back to the text of the element whose id is country-code. The code comes back in upper case
// without a flag, which check_youtube_premium adds.
std::optional<std::string> youtube_region_from_page(std::string_view body) {
    for (std::string_view key : {"GL", "countryCode", "country_code"}) {
        if (auto value = extract_after_marker(body, key)) return codec::ascii_upper(*value);
    }
    auto at = body.find("id=\"country-code\"");
    // Both spellings of the attribute, with double or single quotes, are 17 characters long, so
    // one size serves for either.
    std::size_t marker_size = 17;
    if (at == std::string_view::npos) {
        at = body.find("id='country-code'");
        if (at == std::string_view::npos) return std::nullopt;
    }
    // The text runs from the end of the opening tag to the next '<': id="country-code"> jp </span>
    // gives "JP".
    auto open = body.find('>', at + marker_size);
    if (open == std::string_view::npos) return std::nullopt;
    auto close = body.find('<', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view code = codec::trim_unicode_space(body.substr(open + 1, close - open - 1));
    if (code.empty()) return std::nullopt;
    return codec::ascii_upper(code);
}

std::string youtube_premium_status(std::uint16_t status, std::string_view body) {
    std::string lower = codec::ascii_lower(body);
    // Refusals are tested first and whatever the HTTP status. The first refusal phrase contains
    // "youtube premium", which is also an offered phrase, so the other order would turn a refusal
    // with a 2xx status into "Yes".
    if (contains_any(lower, kYoutubeRefused)) return "No";
    if (is_success(status) && contains_any(lower, kYoutubeOffered)) return "Yes";
    return "Failed";
}

Check check_youtube_premium(const CheckEnv& env) {
    auto response = co_await env.http().get(CheckEnv::url(env.endpoints.youtube_web, "/premium?hl=en"));
    if (!response) co_return make_unlock_item("YouTube Premium", "Failed", std::nullopt);
    auto body = response->body_text();
    if (!body) co_return make_unlock_item("YouTube Premium", "Failed", std::nullopt);
    std::optional<std::string> region;
    if (auto code = youtube_region_from_page(*body)) region = format_region(*code);
    co_return make_unlock_item("YouTube Premium", youtube_premium_status(response->status, *body),
                               std::move(region));
}

// Judges by the page text alone, without looking at the HTTP status. The order matters: the
// restriction mark wins even when the page also names a territory, and a page with neither is
// reported as a page error.
Check check_prime_video(const CheckEnv& env) {
    auto response = co_await env.http().get(CheckEnv::url(env.endpoints.prime_video_web, ""));
    if (!response) co_return make_unlock_item("Prime Video", "Failed (Network Connection)", std::nullopt);
    auto body = response->body_text();
    if (!body) co_return make_unlock_item("Prime Video", "Failed (Cannot Read Response)", std::nullopt);
    if (body->find("isServiceRestricted") != std::string::npos)
        co_return make_unlock_item("Prime Video", "No (Service Not Available)", std::nullopt);
    if (auto territory = value_after(*body, "\"currentTerritory\":\""))
        co_return make_unlock_item("Prime Video", "Yes", format_region(*territory));
    co_return make_unlock_item("Prime Video", "Failed (PAGE ERROR)", std::nullopt);
}

// Reads the region from the first path segment: a path of /hk-en/home?x=1 gives segment "hk-en",
// then "HK" behind its flag.
std::optional<std::string> region_from_url_path(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    auto slash = rest.find_first_of("/?#");
    // When '?' or '#' comes before any slash the address has no path, and a slash further on
    // belongs to the query or fragment.
    if (slash == std::string_view::npos || rest[slash] != '/') return std::nullopt;
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    // The segment starts after the leading slash, so its length is the position of the next slash
    // less one: in /hk-en/home that slash is at 6 and the length is 5. Without a second slash the
    // rest of the path is taken.
    std::string_view segment = path.substr(
        1, path.find('/', 1) == std::string_view::npos ? std::string_view::npos : path.find('/', 1) - 1);
    // The address check_spotify requests itself starts with /api, so that segment says nothing
    // about a country.
    if (segment.empty() || segment == "api") return std::nullopt;
    return format_region(codec::ascii_upper(segment.substr(0, segment.find('-'))));
}

std::optional<std::string> region_from_country_code_field(std::string_view body) {
    auto value = value_after(body, "\"countryCode\":\"");
    if (!value || value->empty()) return std::nullopt;
    return format_region(codec::ascii_upper(*value));
}

// A 2xx page counts as "Yes" unless it holds the refusal phrase. 403 and 451 mean "No", and other
// statuses are failures, not refusals.
std::string spotify_status(std::uint16_t status, std::string_view body) {
    if (is_success(status))
        return codec::ascii_lower(body).find("not available in your country") != std::string::npos ? "No"
                                                                                                   : "Yes";
    if (status == 403 || status == 451) return "No";
    return "Failed";
}

Check check_spotify(const CheckEnv& env) {
    auto response = co_await env.http().get(CheckEnv::url(
        env.endpoints.spotify_web, "/api/content/v1/country-selector?platform=web&format=json"));
    if (!response) co_return make_unlock_item("Spotify", "Failed", std::nullopt);
    // An unreadable body becomes empty text, so the status then rests on the HTTP code and the
    // region on the address.
    std::string body = response->body_text().value_or("");
    auto region = region_from_url_path(response->final_url);
    // The body's countryCode is consulted only when the address names no region.
    if (!region) region = region_from_country_code_field(body);
    co_return make_unlock_item("Spotify", spotify_status(response->status, body), std::move(region));
}

// Three requests in a fixed order: the device id, then a token request that carries it, then the
// home page for the region. A missing device id ends the check as "Failed", because the second
// request cannot be built without it.
Check check_bahamut_anime(const CheckEnv& env) {
    const auto& host = env.endpoints.bahamut_web;
    const auto& http = env.http();
    auto device = co_await http.send(browser_user_agent(CheckEnv::url(host, "/ajax/getdeviceid.php")));
    if (!device || !device->raw_body) co_return make_unlock_item("Bahamut Anime", "Failed", std::nullopt);
    auto device_id = record_text(*device->raw_body, "deviceid");
    if (!device_id) co_return make_unlock_item("Bahamut Anime", "Failed", std::nullopt);

    // The id is the service's own text: encoded so that it cannot add
    // parameters or change the address.
    auto token = co_await http.send(browser_user_agent(
        CheckEnv::url(host, "/ajax/token.php?adID=89422&sn=37783&device=" +
                                codec::percent_encode(*device_id, codec::kUrlUnreserved))));
    std::optional<std::string> token_text = token ? token->body_text() : std::nullopt;
    // The token answer decides the result. A failed request, an unreadable body and a text without
    // animeSn all count as "No".
    if (!token_text || token_text->find("animeSn") == std::string::npos)
        co_return make_unlock_item("Bahamut Anime", "No", std::nullopt);

    // From here on the status is "Yes"; the home page can only add the region, so its failure
    // leaves that absent.
    auto home = co_await http.send(browser_user_agent(CheckEnv::url(host, "/")));
    std::optional<std::string> home_text = home ? home->body_text() : std::nullopt;
    if (!home_text) co_return make_unlock_item("Bahamut Anime", "Yes", std::nullopt);
    if (auto geo = value_after(*home_text, "data-geo=\""))
        co_return make_unlock_item("Bahamut Anime", "Yes", format_region(*geo));
    co_return make_unlock_item("Bahamut Anime", "Yes", std::nullopt);
}

}  // namespace norvane::media_unlock
