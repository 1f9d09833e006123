#pragma once
// The standard reason phrases of HTTP status codes: our own table, so a text
// shown to the user never comes from the server.

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane::curl {

std::optional<std::string_view> reason_phrase(std::uint16_t status);

}  // namespace norvane::curl
