/*
 * Turns an optional JSON file into a set of endpoint strings. The reader starts from the struct's
 * default values, walks the file's members and looks each key up in a table of pointers to
 * members, so one loop serves every field. The first mistake ends the read and drops the
 * half-filled struct, so a caller gets either a complete set or an error.
 */
#include "libs/media-unlock/endpoints.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

namespace norvane::media_unlock {

namespace {

using Member = std::string UnlockEndpoints::*;

// A new field needs a row here and the count raised with it: without a row the file cannot set it,
// and a count above the rows leaves an empty name with a null member pointer.
constexpr std::array<std::pair<std::string_view, Member>, 21> kKeys = {{
    {"bilibili-api", &UnlockEndpoints::bilibili_api},
    {"chatgpt-web", &UnlockEndpoints::chatgpt_web},
    {"chatgpt-api", &UnlockEndpoints::chatgpt_api},
    {"claude-web", &UnlockEndpoints::claude_web},
    {"gemini-web", &UnlockEndpoints::gemini_web},
    {"cdn-provider-web", &UnlockEndpoints::cdn_provider_web},
    {"muse-web", &UnlockEndpoints::muse_web},
    {"muse-auth", &UnlockEndpoints::muse_auth},
    {"social-static", &UnlockEndpoints::social_static},
    {"youtube-web", &UnlockEndpoints::youtube_web},
    {"prime-video-web", &UnlockEndpoints::prime_video_web},
    {"spotify-web", &UnlockEndpoints::spotify_web},
    {"bahamut-web", &UnlockEndpoints::bahamut_web},
    {"netflix-web", &UnlockEndpoints::netflix_web},
    {"speedtest-api", &UnlockEndpoints::speedtest_api},
    {"speedtest-name", &UnlockEndpoints::speedtest_name},
    {"speedtest-token", &UnlockEndpoints::speedtest_token},
    {"disney-api", &UnlockEndpoints::disney_api},
    {"disney-web", &UnlockEndpoints::disney_web},
    {"disney-client-token", &UnlockEndpoints::disney_client_token},
    {"tiktok-web", &UnlockEndpoints::tiktok_web},
}};

}  // namespace

Result<UnlockEndpoints> read_unlock_endpoints(const std::filesystem::path& file) {
    UnlockEndpoints endpoints;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return endpoints;
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read {}", file.string()));
    std::stringstream text;
    text << in.rdbuf();
    // The false turns exceptions off: broken text gives a discarded value, which the next test
    // refuses together with valid JSON of another kind, such as [1].
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return fail(fmt::format("{} is not a JSON object", file.string()));
    for (const auto& [key, value] : doc.items()) {
        auto it = std::find_if(kKeys.begin(), kKeys.end(), [&](const auto& k) { return k.first == key; });
        if (it == kKeys.end()) return fail(fmt::format("{}: unknown key \"{}\"", file.string(), key));
        if (!value.is_string()) return fail(fmt::format("{}: \"{}\" must be a text", file.string(), key));
        // The table's second half picks the field, so "netflix-web" writes endpoints.netflix_web.
        // An empty text is stored too and replaces the default.
        endpoints.*(it->second) = value.get<std::string>();
    }
    return endpoints;
}

}  // namespace norvane::media_unlock
