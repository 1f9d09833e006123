/*
 * Turns the byte blocks built into the program into a table of string views, picks a locale code
 * for a language tag and looks texts up by key. The table is built on first use and only read
 * afterwards, so lookups need no lock for it. What changes is the current locale: it sits behind a
 * mutex with a generation counter, and each thread reads its own copy until the counter moves. A
 * lookup goes from that copy through its parent locales to the fallback locale and ends at the key
 * itself.
 */
#include "libs/i18n/i18n.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace norvane::i18n {

namespace detail {
extern const unsigned char kLocaleBlocks[];
extern const std::size_t kLocaleBlocksSize;
}  // namespace detail

namespace {

constexpr std::string_view kFallbackLocale = "zh";

// Digits up to `stop`; the blocks are built into the program and well formed.
std::size_t read_number(std::string_view& data, char stop) {
    // For "12,9;" and stop ',' the value goes 1, then 1 * 10 + 2 = 12, and "9;" is left. Empty
    // data gives 0.
    std::size_t value = 0;
    while (!data.empty() && data.front() != stop) {
        value = value * 10 + static_cast<std::size_t>(data.front() - '0');
        data.remove_prefix(1);
    }
    if (!data.empty()) data.remove_prefix(1);
    return value;
}

std::string_view take(std::string_view& data, std::size_t n) {
    std::string_view part = data.substr(0, n);
    // substr cuts n down to what is left, so the prefix removed is the size really taken; removing
    // n could run past the end.
    data.remove_prefix(part.size());
    return part;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The tags must be in lower case with '-', as resolve_locale_code compares them after normalizing.
// "zh-tw" needs its row: without it the tag would be shortened to "zh" and never reach "zhtw".
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kSpecialTags = {{
    {"ja", "jp"},
    {"jp", "jp"},
    {"ja-jp", "jp"},
    {"zh", "zh"},
    {"zh-cn", "zh"},
    {"zh-sg", "zh"},
    {"zh-my", "zh"},
    {"zh-chs", "zh"},
    {"zh-hans", "zh"},
    {"zh-tw", "zhtw"},
    {"zh-hk", "zhtw"},
    {"zh-mo", "zhtw"},
    {"zh-cht", "zhtw"},
    {"zh-hant", "zhtw"},
}};

// Both sides are compared in lower case, but the table's own spelling is returned, because lookup
// needs the exact code.
std::optional<std::string> available_match(std::string_view candidate) {
    for (const auto& code : available_locales()) {
        if (to_lower_ascii(code) == to_lower_ascii(candidate)) return code;
    }
    return std::nullopt;
}

// The current locale, with a per-thread copy refreshed when the generation moves.
std::mutex g_locale_mutex;
std::string g_locale = "en";
// Starts at 1 while ThreadLocale starts at 0, so the first call on a thread copies g_locale.
std::atomic<std::uint64_t> g_locale_generation{1};

struct ThreadLocale {
    std::uint64_t generation = 0;
    std::string code;
};

const std::string& thread_locale() {
    thread_local ThreadLocale local;
    // While the generations agree, no lock is taken. Otherwise code and generation are copied
    // under the mutex that set_current_locale holds for both of its writes, so the two belong
    // together and a relaxed load is enough.
    if (local.generation != g_locale_generation.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_locale_mutex);
        local.code = g_locale;
        local.generation = g_locale_generation.load(std::memory_order_relaxed);
    }
    return local.code;
}

std::optional<std::string_view> lookup(const TranslationTable& table, std::string_view locale,
                                       std::string_view key) {
    auto loc = table.locales.find(locale);
    if (loc == table.locales.end()) return std::nullopt;
    auto entry = loc->second.find(key);
    if (entry == loc->second.end()) return std::nullopt;
    return entry->second;
}

}  // namespace

LocaleTable parse_locale_block(std::string_view& data) {
    std::size_t count = read_number(data, ';');
    LocaleTable table;
    table.reserve(count);
    for (std::size_t i = 0; i < count && !data.empty(); ++i) {
        std::size_t key_length = read_number(data, ',');
        std::size_t text_length = read_number(data, ';');
        std::string_view key = take(data, key_length);
        std::string_view text = take(data, text_length);
        table.insert_or_assign(key, text);
    }
    return table;
}

TranslationTable parse_translation_blocks(std::string_view data) {
    TranslationTable table;
    while (!data.empty()) {
        std::size_t code_length = 0;
        // The code ends at the first digit, which begins the entry count: "en2;..." gives "en" and
        // leaves "2;...". A locale code therefore cannot contain a digit.
        while (code_length < data.size() && (data[code_length] < '0' || data[code_length] > '9'))
            ++code_length;
        std::string_view code = take(data, code_length);
        LocaleTable locale = parse_locale_block(data);
        // This check has to come before the insert, which would make the code present. A repeated
        // code replaces the whole earlier table and stays listed once.
        if (!table.locales.contains(code)) table.codes.push_back(code);
        table.locales.insert_or_assign(code, std::move(locale));
    }
    return table;
}

const TranslationTable& build_translation_table() {
    // Never destroyed, so that texts stay valid for threads still running at exit.
    static const TranslationTable* table = new TranslationTable(parse_translation_blocks(
        std::string_view(reinterpret_cast<const char*>(detail::kLocaleBlocks), detail::kLocaleBlocksSize)));
    return *table;
}

const std::vector<std::string>& available_locales() {
    static const std::vector<std::string> codes = [] {
        std::vector<std::string> out(build_translation_table().codes.begin(),
                                     build_translation_table().codes.end());
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }();
    return codes;
}

std::optional<std::string> resolve_locale_code(std::string_view tag) {
    if (tag.empty()) return std::nullopt;
    std::string normalized = to_lower_ascii(tag);
    std::replace(normalized.begin(), normalized.end(), '_', '-');
    std::vector<std::string_view> parts;
    std::string_view rest = normalized;
    for (;;) {
        std::size_t dash = rest.find('-');
        parts.push_back(rest.substr(0, dash));
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    // Tries the full tag first, then drops one part at a time from the end. "zh-Hant-TW" becomes
    // "zh-hant-tw", which matches nothing, then "zh-hant", which the special tags map to "zhtw".
    // "pt-BR" has no special row and matches as "pt".
    for (std::size_t n = parts.size(); n >= 1; --n) {
        std::string candidate;
        for (std::size_t i = 0; i < n; ++i) {
            if (i != 0) candidate.push_back('-');
            candidate.append(parts[i]);
        }
        for (const auto& [special, code] : kSpecialTags) {
            if (candidate == special) {
                if (auto match = available_match(code)) return match;
                break;
            }
        }
        if (auto match = available_match(candidate)) return match;
    }
    return std::nullopt;
}

// The code is stored without a check against the table; translate handles an unknown one through
// its fallbacks.
void set_current_locale(std::string code) {
    std::lock_guard lock(g_locale_mutex);
    g_locale = std::move(code);
    g_locale_generation.fetch_add(1, std::memory_order_release);
}

void set_app_language(std::string_view tag) {
    set_current_locale(resolve_locale_code(tag).value_or(std::string(kFallbackLocale)));
}

std::string current_locale() {
    return thread_locale();
}

std::string translate(std::string_view key) {
    const auto& table = build_translation_table();
    std::string_view locale = thread_locale();
    if (auto text = lookup(table, locale, key)) return std::string(*text);
    // Parent locales: "a-b-c" then "a-b" (a private-use "-x" left at the end is dropped), then "a".
    while (locale.find('-') != std::string_view::npos) {
        // Each pass shortens the view by at least the dash, so the loop ends. "zh-x-a" becomes
        // "zh-x", loses the "-x" and is looked up as "zh".
        locale = locale.substr(0, locale.rfind('-'));
        if (locale.ends_with("-x")) locale.remove_suffix(2);
        if (auto text = lookup(table, locale, key)) return std::string(*text);
    }
    if (auto text = lookup(table, kFallbackLocale, key)) return std::string(*text);
    return std::string(key);
}

std::optional<std::string> system_locale_tag(
    const std::function<std::optional<std::string>(const char*)>& read_env) {
    auto read = [&](const char* name) -> std::optional<std::string> {
        if (read_env) return read_env(name);
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = read(name);
        if (!value || value->empty()) continue;
        std::string tag = *value;
        tag = tag.substr(0, tag.find_first_of(".@"));
        // A value such as ".UTF-8" ends the search without a tag; the later variables are not
        // tried.
        if (tag.empty()) return std::nullopt;
        return tag;
    }
    return std::nullopt;
}

}  // namespace norvane::i18n
