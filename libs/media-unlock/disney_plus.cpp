// Disney+: device registration, token exchange and the refresh-token
// mutation, as the service's browser client does them.
#include <fmt/format.h>

#include "libs/codec/text.hpp"
#include "libs/media-unlock/checks.hpp"
#include "libs/media-unlock/json_read.hpp"
#include "libs/media-unlock/utils.hpp"

namespace norvane::media_unlock {

namespace {

constexpr std::string_view kName = "Disney+";
constexpr std::string_view kDeviceBody =
    R"({"applicationRuntime":"chrome","attributes":{},"deviceFamily":"browser","deviceProfile":"windows"})";
// The token travels as the $input variable, so this text stays constant and needs no escaping.
constexpr std::string_view kRefreshMutation =
    "mutation refreshToken($input: RefreshTokenInput!) { refreshToken(refreshToken: $input) { activeSession "
    "{ "
    "sessionId } } }";

UnlockItem item(std::string_view status, std::optional<std::string> region = std::nullopt) {
    return make_unlock_item(kName, status, std::move(region));
}

// Only builds the request; the caller sends it and must name the content type that fits the body.
// The authorization header carries the same client token at each step, while tokens obtained on
// the way go into the body.
UnlockRequest api_post(const CheckEnv& env, std::string_view path, std::string_view content_type,
                       std::string body) {
    UnlockRequest request;
    request.method = "POST";
    request.url = CheckEnv::url(env.endpoints.disney_api, path);
    request.headers = {"authorization: Bearer " + env.endpoints.disney_client_token,
                       "content-type: " + std::string(content_type)};
    request.body = std::move(body);
    return request;
}

std::string token_form(std::string_view assertion) {
    std::string out;
    // Puts "&" before each pair but the first. Name and value are both encoded, so an "&" or "="
    // inside the assertion cannot split a pair.
    auto pair = [&](std::string_view name, std::string_view value) {
        if (!out.empty()) out += '&';
        out += codec::form_urlencode(name);
        out += '=';
        out += codec::form_urlencode(value);
    };
    pair("grant_type", "urn:ietf:params:oauth:grant-type:token-exchange");
    pair("latitude", "0");
    pair("longitude", "0");
    pair("platform", "browser");
    pair("subject_token", assertion);
    pair("subject_token_type", "urn:bamtech:params:oauth:token-type:device");
    return out;
}

std::string graphql_body(const std::string& refresh_token) {
    // Braced lists of name and value pairs become objects, so the variables read
    // {"input":{"refreshToken":"..."}}.
    nlohmann::json body = {{"query", kRefreshMutation},
                           {"variables", {{"input", {{"refreshToken", refresh_token}}}}}};
    // With the default handler dump throws on invalid UTF-8; here a bad byte in the token is
    // replaced instead. The -1 keeps the output on one line.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first value under `key` that `accept` takes, depth first, members in
// key order. Deeper than kMaxJsonDepth counts as not found.
template <class Accept>
const nlohmann::json* find_member(const nlohmann::json& node, std::string_view key, Accept accept,
                                  int depth) {
    // Bounds the recursion, so a deeply nested answer cannot exhaust the stack.
    if (depth > kMaxJsonDepth) return nullptr;
    if (node.is_object()) {
        auto it = node.find(std::string(key));
        // A value of the wrong kind does not end the search. Looking for a string in
        // {"a":{"countryCode":"DE"},"countryCode":5} passes over the 5 and finds "DE". A fitting
        // member of this object wins over deeper ones.
        if (it != node.end() && accept(*it)) return &*it;
        for (const auto& [name, value] : node.items()) {
            if (const auto* found = find_member(value, key, accept, depth + 1)) return found;
        }
    } else if (node.is_array()) {
        for (const auto& element : node) {
            if (const auto* found = find_member(element, key, accept, depth + 1)) return found;
        }
    }
    return nullptr;
}

// The fallback when the GraphQL step yields no country. An empty result means the page gave no
// region either, and the caller then reports its own status.
runtime::Task<std::optional<UnlockItem>> disney_region_from_main_page(const CheckEnv& env) {
    auto response = co_await env.http().get(CheckEnv::url("www." + env.endpoints.disney_web, "/"));
    if (!response) co_return std::nullopt;
    auto body = response->body_text();
    if (!body) co_return std::nullopt;
    auto region = extract_after_marker(*body, "region");
    if (!region) co_return std::nullopt;
    co_return item("Yes", format_region(*region) + " (from main page)");
}

}  // namespace

std::optional<std::string> find_json_string(const nlohmann::json& doc, std::string_view key) {
    const auto* found = find_member(
        doc, key, [](const nlohmann::json& v) { return v.is_string(); }, 0);
    if (!found) return std::nullopt;
    // Copies the text out, since found points into doc and would dangle once that is gone.
    return found->get<std::string>();
}

std::optional<bool> find_json_bool(const nlohmann::json& doc, std::string_view key) {
    const auto* found = find_member(
        doc, key, [](const nlohmann::json& v) { return v.is_boolean(); }, 0);
    if (!found) return std::nullopt;
    return found->get<bool>();
}

// Each step feeds the next: the device answer gives an assertion, the token exchange turns it into
// a refresh token, and the mutation's answer holds the country. A missing link ends the check with
// a status naming the step or the network.
Check check_disney_plus(const CheckEnv& env) {
    const auto& http = env.http();

    auto device = co_await http.send(api_post(env, "/devices", "application/json", std::string(kDeviceBody)));
    if (!device) co_return item("Failed (Network Connection)");
    if (device->status == 403) co_return item("No (IP Banned By Disney+)");
    std::optional<std::string> assertion;
    if (device->raw_body) assertion = record_text(*device->raw_body, "assertion");
    if (!assertion) co_return item("Failed (Cannot extract assertion)");

    auto token = co_await http.send(
        api_post(env, "/token", "application/x-www-form-urlencoded", token_form(*assertion)));
    if (!token) co_return item("Failed (Network Connection)");
    auto token_text = token->body_text();
    if (!token_text) co_return item("Failed (Cannot read token response)");
    // The body is searched as well as the status, so a block page sent with another code still
    // counts as a ban.
    if (token->status == 403 || token_text->find("forbidden-location") != std::string::npos ||
        token_text->find("403 ERROR") != std::string::npos)
        co_return item("No (IP Banned By Disney+)");
    auto refresh_token = record_text(*token_text, "refresh_token");
    if (!refresh_token)
        co_return item(
            fmt::format("Failed (Cannot extract refresh token: {})", status_display(token->status)));

    // Starts as true, so a site that gives no answer counts as unavailable. That alone does not
    // end the check; it matters only once a country is known.
    bool unavailable = true;
    if (auto site = co_await http.get(CheckEnv::url(env.endpoints.disney_web, ""))) {
        // Redirects were followed, so this looks at where the home page finally led.
        unavailable = site->final_url.find("preview") != std::string::npos ||
                      site->final_url.find("unavailable") != std::string::npos;
    }

    auto graph = co_await http.send(
        api_post(env, "/graph/v1/device/graphql", "application/json", graphql_body(*refresh_token)));
    if (!graph) co_return item("Failed (Network Connection)");
    std::string graph_text = graph->body_text().value_or("");
    // An unreadable body became empty text above, so it takes this path too, even with a 200. The
    // main page is tried before giving up.
    if (graph->status < 200 || graph->status > 299 || graph_text.empty()) {
        if (auto fallback = co_await disney_region_from_main_page(env)) co_return *fallback;
        co_return item(fmt::format("Failed (GraphQL: {})", status_display(graph->status)));
    }
    auto doc = parse_json_document(graph_text);
    if (!doc) {
        if (auto fallback = co_await disney_region_from_main_page(env)) co_return *fallback;
        co_return item("Failed (Invalid GraphQL Response)");
    }
    auto country = find_json_string(*doc, "countryCode");
    // Valid JSON without a country string means "No" rather than "Failed", unless the main page
    // names a region.
    if (!country) {
        if (auto fallback = co_await disney_region_from_main_page(env)) co_return *fallback;
        co_return item("No");
    }
    // Decided before the two tests below, so for JP neither the home page result nor
    // inSupportedLocation matters.
    if (*country == "JP") co_return item("Yes", format_region(*country));
    if (unavailable) co_return item("No");
    // Three outcomes remain: no boolean is a failure naming the country, true is "Yes", and false
    // falls through to "Soon".
    auto supported = find_json_bool(*doc, "inSupportedLocation");
    if (!supported) co_return item(fmt::format("Failed (Unknown region status for {})", *country));
    if (*supported) co_return item("Yes", format_region(*country));
    co_return item("Soon", format_region(*country) + "（即将上线）");
}

}  // namespace norvane::media_unlock
