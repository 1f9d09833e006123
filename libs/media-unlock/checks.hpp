#pragma once
// The service checks. Each returns one finished item and never fails: every
// failure is a status text. The pure pieces they decide with are declared
// too.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/media-unlock/client.hpp"
#include "libs/media-unlock/endpoints.hpp"
#include "libs/media-unlock/types.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::media_unlock {

// What every check is given: the call's client and where the services are.
struct CheckEnv {
    std::shared_ptr<const UnlockClient> client;
    UnlockEndpoints endpoints;

    const UnlockClient& http() const { return *client; }
    // "https://" + host + path
    static std::string url(std::string_view host, std::string_view path);
};

using Check = runtime::Task<UnlockItem>;

// AI services.
Check check_chatgpt_web(const CheckEnv& env);
Check check_claude(const CheckEnv& env);
Check check_gemini(const CheckEnv& env);
Check check_muse_ai(const CheckEnv& env);

// Video and music services.
Check check_youtube_premium(const CheckEnv& env);
Check check_prime_video(const CheckEnv& env);
Check check_spotify(const CheckEnv& env);
Check check_bahamut_anime(const CheckEnv& env);
std::optional<std::string> youtube_region_from_page(std::string_view body);
std::string youtube_premium_status(std::uint16_t status, std::string_view body);
std::optional<std::string> region_from_url_path(std::string_view url);
std::optional<std::string> region_from_country_code_field(std::string_view body);
std::string spotify_status(std::uint16_t status, std::string_view body);

// Netflix.
Check check_netflix(const CheckEnv& env);
// The region code of a "location" value: its first path segment before any "-", else "us".
std::string netflix_region_code(const std::optional<std::string>& location);

// Disney+.
Check check_disney_plus(const CheckEnv& env);
std::optional<std::string> find_json_string(const nlohmann::json& doc, std::string_view key);
std::optional<bool> find_json_bool(const nlohmann::json& doc, std::string_view key);

// Bilibili.
Check check_bilibili_mainland(const CheckEnv& env);
Check check_bilibili_hk_mo_tw(const CheckEnv& env);
// "Yes" for code 0, "No" for -10403, "Failed" otherwise or when unreadable.
std::string bilibili_status(std::string_view body);

// TikTok.
Check check_tiktok(const CheckEnv& env);
std::string tiktok_status(std::uint16_t status, std::string_view body);
std::optional<std::string> tiktok_region_from_page(std::string_view body);

}  // namespace norvane::media_unlock
