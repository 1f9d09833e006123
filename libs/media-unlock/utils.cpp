/*
 * Reads regions out of page text and turns country codes into flag texts for the service checks.
 * The readers search plain text and report a missing piece as an absent value instead of an error.
 * The fetch helpers wrap them: fetch_trace_region loads a page through fetch_page_text and hands
 * the text to trace_region_from_text.
 */
#include "libs/media-unlock/utils.hpp"

#include "libs/codec/ascii.hpp"
#include "libs/media-unlock/iso_countries.hpp"

namespace norvane::media_unlock {

namespace {

// U+1F1E6 REGIONAL INDICATOR SYMBOL LETTER A + (letter - 'A'), in UTF-8.
void append_indicator(std::string& out, char letter) {
    // The letter must be 'A' to 'Z'. For 'U' the code point is 0x1F1E6 + 20 = 0x1F1FA, written as
    // the bytes F0 9F 87 BA.
    unsigned cp = 0x1F1E6 + static_cast<unsigned>(letter - 'A');
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

}  // namespace

std::string format_region(std::string_view code) {
    std::string out;
    std::string upper = codec::ascii_upper(code);
    // The lookup uses the upper-case copy, while the code appended below keeps the caller's case.
    if (auto alpha2 = iso_alpha2(upper)) {
        append_indicator(out, (*alpha2)[0]);
        append_indicator(out, (*alpha2)[1]);
    }
    out += code;
    return out;
}

// The result is a view into body, so body must outlive it.
std::optional<std::string_view> extract_after_marker(std::string_view body, std::string_view key) {
    std::string marker = "\"" + std::string(key) + "\"";
    auto at = body.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto colon = body.find(':', at + marker.size());
    if (colon == std::string_view::npos) return std::nullopt;
    // Skip the white space after the colon; the value keeps its own.
    std::string_view after = body.substr(colon + 1);
    std::string_view trimmed = codec::trim_unicode_space(after);
    if (trimmed.empty()) return std::nullopt;
    // Trimming cuts both ends, so only its start is used: the distance from the start of after
    // gives the offset of the first character that is not white space. This relies on trimmed
    // being a view into after.
    std::string_view rest = after.substr(static_cast<std::size_t>(trimmed.data() - after.data()));
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(1, close - 1);
}

std::optional<std::string_view> value_after(std::string_view text, std::string_view marker) {
    auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + marker.size());
    auto close = rest.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(0, close);
}

runtime::Task<std::optional<std::string>> fetch_page_text(const UnlockClient& client, std::string url) {
    auto response = co_await client.get(std::move(url));
    if (!response) co_return std::nullopt;
    co_return response->body_text();
}

std::optional<std::string> trace_region_from_text(std::string_view text) {
    while (true) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A carriage return is dropped only before a line feed; a last line without a line feed is
        // taken as it stands.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("loc=")) return std::string(line.substr(4));
        // The last line has been tried, so the search ends here.
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

runtime::Task<std::optional<std::string>> fetch_trace_region(const UnlockClient& client, std::string url) {
    auto text = co_await fetch_page_text(client, std::move(url));
    if (!text) co_return std::nullopt;
    co_return trace_region_from_text(*text);
}

UnlockRequest browser_user_agent(std::string url) {
    UnlockRequest request;
    request.url = std::move(url);
    request.user_agent = std::string(kBrowserUserAgent);
    return request;
}

}  // namespace norvane::media_unlock
