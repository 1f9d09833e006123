#pragma once
// Text helpers of the checks: the core's output turned into UTF-8 whatever it
// holds, and addresses hidden before output reaches a log.

#include <string>
#include <string_view>

namespace norvane::validate {

// The bytes as UTF-8 text: every ill-formed sequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The text with every URL cut down to its scheme and host ("https://host/***");
// credentials before the host are dropped too.
std::string mask_urls(std::string_view text);

}  // namespace norvane::validate
