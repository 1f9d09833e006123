#pragma once
// Addresses hidden before outside text (such as the core's output) reaches a log.

#include <string>
#include <string_view>

namespace norvane::codec {

// The text with every URL cut down to its scheme and host ("https://host/***");
// credentials before the host are dropped too.
std::string mask_urls(std::string_view text);

}  // namespace norvane::codec
