#pragma once
// Translated texts for the native side: one table of 14 locales carried in
// the program, one process-wide current locale, locale choice from any
// language tag, and lookup by dotted key with fallbacks.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvane::i18n {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Key to text of one locale; both borrowed from the embedded block.
using LocaleTable = std::unordered_map<std::string_view, std::string_view, TextHash, std::equal_to<>>;

struct TranslationTable {
    std::vector<std::string_view> codes;  // in block order
    std::unordered_map<std::string_view, LocaleTable, TextHash, std::equal_to<>> locales;
};

// Parses one locale's table ("<count>;" then "<key len>,<text len>;<key><text>"
// per entry) at the front of `data` and moves `data` past it. A repeated key
// replaces the earlier text.
LocaleTable parse_locale_block(std::string_view& data);
// Parses the concatenated blocks: each is the locale code followed by its table.
TranslationTable parse_translation_blocks(std::string_view data);

// The program's table, built once on first use.
const TranslationTable& build_translation_table();
// The table's codes, without duplicates, in byte order.
const std::vector<std::string>& available_locales();

// Maps a language tag ("ja_JP", "zh-Hant-TW", "pt-BR") to a supported code.
std::optional<std::string> resolve_locale_code(std::string_view tag);
// Sets the current locale to the tag's code, or "zh" when it has none.
void set_app_language(std::string_view tag);
// Sets the current locale as given (the start-up choice sets a code directly).
void set_current_locale(std::string code);
std::string current_locale();

// The text of `key` in the current locale, then its parent locales, then
// "zh"; the key itself when no locale has it.
std::string translate(std::string_view key);

// The operating system's locale: the first non-empty of LC_ALL, LC_MESSAGES
// and LANG, without its ".codeset" and "@modifier" parts.
std::optional<std::string> system_locale_tag(
    const std::function<std::optional<std::string>(const char*)>& read_env = {});

}  // namespace norvane::i18n
