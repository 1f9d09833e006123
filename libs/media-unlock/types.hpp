#pragma once
// The result of one media unlock check, the thirteen services in their fixed
// order, and the JSON form the page reads.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::media_unlock {

struct UnlockItem {
    std::string name;
    std::string status;
    std::optional<std::string> region;
    // Local time "%Y-%m-%d %H:%M:%S"; absent only on pending items.
    std::optional<std::string> check_time;
    friend bool operator==(const UnlockItem&, const UnlockItem&) = default;
};

enum class UnlockCheckKind {
    BilibiliMainland,
    BilibiliHkMoTw,
    ChatGptWeb,
    Claude,
    Gemini,
    MuseAi,
    YoutubePremium,
    BahamutAnime,
    Netflix,
    DisneyPlus,
    PrimeVideo,
    Spotify,
    TikTok,
};

inline constexpr std::array<UnlockCheckKind, 13> kUnlockCheckKinds = {UnlockCheckKind::BilibiliMainland,
                                                                      UnlockCheckKind::BilibiliHkMoTw,
                                                                      UnlockCheckKind::ChatGptWeb,
                                                                      UnlockCheckKind::Claude,
                                                                      UnlockCheckKind::Gemini,
                                                                      UnlockCheckKind::MuseAi,
                                                                      UnlockCheckKind::YoutubePremium,
                                                                      UnlockCheckKind::BahamutAnime,
                                                                      UnlockCheckKind::Netflix,
                                                                      UnlockCheckKind::DisneyPlus,
                                                                      UnlockCheckKind::PrimeVideo,
                                                                      UnlockCheckKind::Spotify,
                                                                      UnlockCheckKind::TikTok};

std::string_view display_name(UnlockCheckKind kind);
// Exact, case-sensitive match against the display names.
std::optional<UnlockCheckKind> kind_by_name(std::string_view name);

// Thirteen items with status "Pending", in kind order.
std::vector<UnlockItem> default_unlock_items();

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();
// A finished result, stamped with the current local time.
UnlockItem make_unlock_item(std::string_view name, std::string_view status,
                            std::optional<std::string> region);

// Compact JSON: {"name":…,"status":…,"region":…|null,"check_time":…|null};
// non-ASCII text stays UTF-8.
std::string serialize_unlock_item(const UnlockItem& item);
std::string serialize_unlock_items(const std::vector<UnlockItem>& items);
// The command results' writer, found by argument-dependent lookup.
void write_json(std::string& out, const UnlockItem& item);

}  // namespace norvane::media_unlock
