#pragma once
// What the service checks share: region texts, the quoted-value reader, the
// page fetch that turns every failure into an absent text, and the region
// lookup through a CDN trace page.

#include <optional>
#include <string>
#include <string_view>

#include "libs/media-unlock/client.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::media_unlock {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36";

// The flag of the country the code names (alpha-2 or alpha-3, any case),
// followed by the code as passed; the code alone when it names no country.
std::string format_region(std::string_view code);

// The value of `"key"` … `:` … `"value"` in a body that need not be JSON: the
// text up to the next double quote, escapes not read. Only the first
// occurrence of the quoted key is tried.
std::optional<std::string_view> extract_after_marker(std::string_view body, std::string_view key);

// The text after the end of the first `marker` up to the next double quote.
std::optional<std::string_view> value_after(std::string_view text, std::string_view marker);

// GET of the URL and its body text; absent on any failure, whatever the status.
runtime::Task<std::optional<std::string>> fetch_page_text(const UnlockClient& client, std::string url);

// The rest of the first line starting with "loc=" on a CDN trace page.
runtime::Task<std::optional<std::string>> fetch_trace_region(const UnlockClient& client, std::string url);
std::optional<std::string> trace_region_from_text(std::string_view text);

// A GET with a desktop browser's User-Agent.
UnlockRequest browser_user_agent(std::string url);

}  // namespace norvane::media_unlock
