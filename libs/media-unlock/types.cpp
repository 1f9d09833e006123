/*
 * Turns check kinds into display names and back, builds result items, and writes them as compact
 * JSON. A kind's numeric value is its index in the name table, so the enum, kUnlockCheckKinds and
 * the table have to stay in step. Items start as "Pending" without a time, and make_unlock_item
 * builds the finished ones with a time stamp. Both serializers go through write_json, which
 * appends to the caller's string.
 */
#include "libs/media-unlock/types.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace norvane::media_unlock {

namespace {

// Indexed by the enum value: Claude is 3 and finds the fourth name. A new kind needs its name at
// the same position.
constexpr std::array<std::string_view, 13> kNames = {
    "哔哩哔哩大陆",  "哔哩哔哩港澳台", "ChatGPT Web", "Claude",      "Gemini",  "Muse AI", "YouTube Premium",
    "Bahamut Anime", "Netflix",        "Disney+",     "Prime Video", "Spotify", "TikTok"};

// The dump brings its own surrounding quotes, so callers add none.
void write_text(std::string& out, std::string_view text) {
    // The standard escapes; UTF-8 stays as it is. Invalid bytes become U+FFFD
    // rather than failing the whole answer.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        write_text(out, *text);
    } else {
        out += "null";
    }
}

}  // namespace

// The kind must be one of the enumerators, as the index is not checked.
std::string_view display_name(UnlockCheckKind kind) {
    return kNames[static_cast<std::size_t>(kind)];
}

std::optional<UnlockCheckKind> kind_by_name(std::string_view name) {
    for (auto kind : kUnlockCheckKinds)
        if (display_name(kind) == name) return kind;
    return std::nullopt;
}

std::vector<UnlockItem> default_unlock_items() {
    std::vector<UnlockItem> items;
    for (auto kind : kUnlockCheckKinds)
        items.push_back({std::string(display_name(kind)), "Pending", std::nullopt, std::nullopt});
    return items;
}

std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

UnlockItem make_unlock_item(std::string_view name, std::string_view status,
                            std::optional<std::string> region) {
    return {std::string(name), std::string(status), std::move(region), local_time_text()};
}

void write_json(std::string& out, const UnlockItem& item) {
    out += "{\"name\":";
    write_text(out, item.name);
    out += ",\"status\":";
    write_text(out, item.status);
    out += ",\"region\":";
    write_optional(out, item.region);
    out += ",\"check_time\":";
    write_optional(out, item.check_time);
    out += '}';
}

std::string serialize_unlock_item(const UnlockItem& item) {
    std::string out;
    write_json(out, item);
    return out;
}

std::string serialize_unlock_items(const std::vector<UnlockItem>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The comma goes before each item but the first, so an empty list gives "[]".
        if (i > 0) out += ',';
        write_json(out, items[i]);
    }
    out += ']';
    return out;
}

}  // namespace norvane::media_unlock
