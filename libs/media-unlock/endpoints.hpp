#pragma once
// Where the checks send their requests, told by role, and the two tokens the
// checks present. Read once at start from "media-unlock.json" among the
// program's resources; every key is optional and falls back to the value
// below. A host may carry a port ("host:port").

#include <filesystem>
#include <string>

#include "libs/runtime/failure.hpp"

namespace norvane::media_unlock {

inline constexpr std::string_view kEndpointsFileName = "media-unlock.json";

struct UnlockEndpoints {
    std::string bilibili_api = "api.bilibili.com";
    std::string chatgpt_web = "chatgpt.com";
    std::string chatgpt_api = "api.openai.com";
    std::string claude_web = "claude.ai";
    std::string gemini_web = "gemini.google.com";
    std::string cdn_provider_web = "www.cloudflare.com";
    std::string muse_web = "muse.ai";
    std::string muse_auth = "auth.muse.ai";
    std::string social_static = "static.xx.fbcdn.net";
    std::string youtube_web = "www.youtube.com";
    std::string prime_video_web = "www.primevideo.com";
    std::string spotify_web = "www.spotify.com";
    std::string bahamut_web = "ani.gamer.com.tw";
    std::string netflix_web = "www.netflix.com";
    std::string speedtest_api = "api.fast.com";
    std::string speedtest_name = "Fast.com";
    std::string speedtest_token = "Qm7Vt2Lx9Rb4Hc8Wk1Pz6Ns3Jd5Gf0Ty";
    std::string disney_api = "disney.api.edge.bamgrid.com";
    // The bare web domain; the home page is its "www." subdomain.
    std::string disney_web = "disneyplus.com";
    // The browser client's token for the device API; it has no built-in value.
    std::string disney_client_token;
    std::string tiktok_web = "www.tiktok.com";
};

// Reads a JSON object of the keys above written with dashes
// ("chatgpt-web"); a missing file gives the defaults. Unknown keys and
// values that are not texts are failures naming the key.
Result<UnlockEndpoints> read_unlock_endpoints(const std::filesystem::path& file);

}  // namespace norvane::media_unlock
