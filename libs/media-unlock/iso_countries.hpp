#pragma once
// The assigned ISO 3166-1 country codes.

#include <optional>
#include <string_view>

namespace norvane::media_unlock {

// The alpha-2 code of an upper-case alpha-2 or alpha-3 code; nothing for any
// other text.
std::optional<std::string_view> iso_alpha2(std::string_view upper_code);

}  // namespace norvane::media_unlock
