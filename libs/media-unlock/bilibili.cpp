// Bilibili: the play-address API for one fixed episode per region.
#include <cstdint>
#include <limits>

#include "libs/media-unlock/checks.hpp"
#include "libs/media-unlock/json_read.hpp"

namespace norvane::media_unlock {

namespace {

// Both public checks run through here and differ only in name and query. The two views are not
// copies of their text, so callers must pass text that outlives the task, as the literals below
// do.
Check check_bilibili(const CheckEnv& env, std::string_view name, std::string_view query) {
    auto response = co_await env.http().get(
        CheckEnv::url(env.endpoints.bilibili_api, "/pgc/player/web/playurl?" + std::string(query)));
    // The HTTP status is not consulted; the verdict rests on the code inside the JSON body.
    if (!response || !response->raw_body) co_return make_unlock_item(name, "Failed", std::nullopt);
    co_return make_unlock_item(name, bilibili_status(*response->raw_body), std::nullopt);
}

}  // namespace

std::string bilibili_status(std::string_view body) {
    auto doc = parse_json_document(body, {"code"});
    if (!doc) return "Failed";
    const nlohmann::json* code = record_member(*doc, "code");
    if (!code || !code->is_number_integer()) return "Failed";
    // Values above the signed maximum are refused before the conversion, which would wrap them:
    // 18446744073709541213 would turn into -10403 and read as "No".
    if (code->is_number_unsigned() &&
        code->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return "Failed";
    auto value = code->get<std::int64_t>();
    if (value == 0) return "Yes";
    if (value == -10403) return "No";
    return "Failed";
}

Check check_bilibili_mainland(const CheckEnv& env) {
    return check_bilibili(
        env, "哔哩哔哩大陆",
        "avid=82846771&qn=0&type=&otype=json&ep_id=307247&fourk=1&fnver=0&fnval=16&module=bangumi");
}

Check check_bilibili_hk_mo_tw(const CheckEnv& env) {
    return check_bilibili(env, "哔哩哔哩港澳台",
                          "avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799&fourk=1&fnver=0&"
                          "fnval=16&module=bangumi");
}

}  // namespace norvane::media_unlock
