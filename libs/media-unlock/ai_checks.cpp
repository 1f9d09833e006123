// ChatGPT Web, Claude, Gemini and Muse AI.
#include <array>

#include "libs/codec/ascii.hpp"
#include "libs/media-unlock/checks.hpp"
#include "libs/media-unlock/utils.hpp"

namespace norvane::media_unlock {

namespace {

// Two-letter codes, compared with the region from the trace; the Gemini list below uses three
// letters because that page gives its region so.
constexpr std::array<std::string_view, 10> kClaudeRefused = {"AF", "BY", "CN", "CU", "HK",
                                                             "IR", "KP", "MO", "RU", "SY"};
constexpr std::array<std::string_view, 9> kGeminiRefused = {"CHN", "RUS", "BLR", "CUB", "IRN",
                                                            "PRK", "SYR", "HKG", "MAC"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

std::string host_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return codec::ascii_lower(rest);
}

}  // namespace

// The path is joined as given, so it must bring its own leading slash; an empty one leaves the
// bare host.
std::string CheckEnv::url(std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + std::string(path);
}

// Region and status come from separate requests, so a failed trace only leaves the region null and
// the status is still decided.
Check check_chatgpt_web(const CheckEnv& env) {
    const auto& e = env.endpoints;
    std::optional<std::string> region;
    if (auto loc = co_await fetch_trace_region(env.http(), CheckEnv::url(e.chatgpt_web, "/cdn-cgi/trace")))
        region = format_region(*loc);
    auto body =
        co_await fetch_page_text(env.http(), CheckEnv::url(e.chatgpt_api, "/compliance/cookie_requirements"));
    // The body is lower-cased first, so the marker matches in any casing. Readable text without it
    // counts as "Yes".
    std::string status = !body ? "Failed"
                         : codec::ascii_lower(*body).find("unsupported_country") != std::string::npos
                             ? "Unsupported Country/Region"
                             : "Yes";
    co_return make_unlock_item("ChatGPT Web", status, std::move(region));
}

// The trace region is the only evidence here, so without it there is no verdict beyond "Failed".
Check check_claude(const CheckEnv& env) {
    auto loc =
        co_await fetch_trace_region(env.http(), CheckEnv::url(env.endpoints.claude_web, "/cdn-cgi/trace"));
    if (!loc) co_return make_unlock_item("Claude", "Failed", std::nullopt);
    std::string code = codec::ascii_upper(codec::trim_unicode_space(*loc));
    // Upper-casing comes first, so a trace value of "hk" is found as "HK" and gives "No".
    std::string_view status = code.size() == 2 && listed(kClaudeRefused, code) ? "No" : "Yes";
    co_return make_unlock_item("Claude", status, format_region(code));
}

Check check_gemini(const CheckEnv& env) {
    auto response = co_await env.http().get(CheckEnv::url(env.endpoints.gemini_web, ""));
    if (!response) co_return make_unlock_item("Gemini", "Failed", std::nullopt);
    auto body = response->body_text();
    if (!body) co_return make_unlock_item("Gemini", "Failed", std::nullopt);
    constexpr std::string_view kMarker = ",2,1,200,\"";
    auto at = body->find(kMarker);
    // Three characters must follow the 10-character marker: found at 50, it needs a body of at
    // least 63 bytes. Otherwise substr would return a shortened code.
    if (at == std::string::npos || body->size() < at + kMarker.size() + 3)
        co_return make_unlock_item("Gemini", "Failed", std::nullopt);
    std::string code = body->substr(at + kMarker.size(), 3);
    // Anything but three capitals is not taken as a region, so it ends in "Failed" instead of
    // passing the refusal list as "Yes".
    for (char c : code)
        if (c < 'A' || c > 'Z') co_return make_unlock_item("Gemini", "Failed", std::nullopt);
    co_return make_unlock_item("Gemini", listed(kGeminiRefused, code) ? "No" : "Yes", format_region(code));
}

Check check_muse_ai(const CheckEnv& env) {
    const auto& e = env.endpoints;
    std::optional<std::string> region;
    if (auto loc =
            co_await fetch_trace_region(env.http(), CheckEnv::url(e.cdn_provider_web, "/cdn-cgi/trace")))
        region = format_region(codec::ascii_upper(codec::trim_unicode_space(*loc)));
    auto response = co_await env.http().get(CheckEnv::url(e.muse_web, ""));
    // The region was found by an earlier request, so it is still reported when this one gets no
    // answer.
    if (!response) co_return make_unlock_item("Muse AI", "Failed (Network Connection)", std::move(region));
    bool at_sign_in = host_of(response->final_url) == codec::ascii_lower(e.muse_auth);
    // An unreadable body becomes empty text, leaving the final host and the status code to decide.
    std::string body = response->body_text().value_or("");
    std::string status;
    // These tests come before the status code, so a 200 answer that landed on the sign-in host or
    // shows the error text is "Risky", not "Yes".
    if (at_sign_in || body.find("Sorry, something went wrong") != std::string::npos ||
        body.find(e.social_static + "/images/logos") != std::string::npos) {
        status = "Risky";
    } else if (response->status >= 200 && response->status <= 299) {
        status = "Yes";
    } else if (response->status == 403 || response->status == 451) {
        status = "No";
    } else {
        status = "Failed";
    }
    co_return make_unlock_item("Muse AI", status, std::move(region));
}

}  // namespace norvane::media_unlock
