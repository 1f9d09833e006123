#include "libs/controller/proxies_reader.hpp"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#include <wmmintrin.h>
#endif

#include <boost/asio/post.hpp>

#include "libs/runtime/runtime.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace norvane::controller {

namespace {

namespace dom = simdjson::dom;

// A list of this size or more (a core with thousands of nodes) is read in
// pieces on several threads.
constexpr std::size_t kSplitFrom = 1024 * 1024;
constexpr std::size_t kPieceSize = 128 * 1024;
constexpr unsigned kHelpers = 5;

// Each reader returns false for anything the general reader could read
// differently or refuse: an unknown or repeated member (the general reader
// keeps or skips the former, with its own limits), another kind of value, a
// number outside the range or with a fraction. The caller then hands the
// whole body to the general reader.

// A text member (InlineText, SparseText).
template <class Text>
bool read_text(dom::element v, Text& out) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out.assign(s);
    return true;
}

// A text member that may be null (std::optional<InlineText>, OptionalText).
template <class Nullable>
bool read_nullable_text(dom::element v, Nullable& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out.emplace(s);
    return true;
}

bool read(dom::element v, InlineText& out) {
    return read_text(v, out);
}

bool read(dom::element v, SparseText& out) {
    return read_text(v, out);
}

bool read(dom::element v, std::optional<InlineText>& out) {
    return read_nullable_text(v, out);
}

bool read(dom::element v, OptionalText& out) {
    return read_nullable_text(v, out);
}

bool read(dom::element v, bool& out) {
    return !v.get_bool().get(out);
}

bool read(dom::element v, std::optional<bool>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    bool b = false;
    if (!read(v, b)) return false;
    out = b;
    return true;
}

bool read(dom::element v, std::optional<TextList>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    dom::array items;
    if (v.get_array().get(items)) return false;
    TextList& list = out.emplace();
    list.reserve(items.size());
    for (dom::element item : items) {
        std::string_view s;
        if (item.get_string().get(s)) return false;
        list.push_back(s);
    }
    return true;
}

// Set when an integer member read as 0: only then can the body hold a -0,
// which reads as 0 here (see has_negative_zero).
thread_local bool read_zero_integer = false;

// Integers only: a number written with a fraction or an exponent is a
// double here and refused.
bool read_integer(dom::element v, std::int64_t min, std::int64_t max, std::int64_t& out) {
    if (v.is_int64()) {
        std::int64_t i = 0;
        if (v.get_int64().get(i) || i < min || i > max) return false;
        out = i;
        if (i == 0) read_zero_integer = true;
        return true;
    }
    return false;
}

// A member key of ours is at most 16 bytes long. It is told apart by its
// length and two words of its bytes (the first and last eight, or four, or
// three single bytes), compared without a loop: a list of thousands of
// proxies spends most of its key look-ups here.
struct KeyWords {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::size_t size = 0;
    friend constexpr bool operator==(const KeyWords&, const KeyWords&) = default;
};

constexpr std::uint64_t load_word(const char* p, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return w;
}

constexpr KeyWords key_words(std::string_view key) {
    const std::size_t n = key.size();
    const char* p = key.data();
    if (n >= 8) return {load_word(p, 8), load_word(p + n - 8, 8), n};
    if (n >= 4) return {load_word(p, 4), load_word(p + n - 4, 4), n};
    if (n > 0) return {load_word(p, 1) | load_word(p + n / 2, 1) << 8 | load_word(p + n - 1, 1) << 16, 0, n};
    return {0, 0, 0};
}

template <class Word>
std::uint64_t load(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The same at run time, reading each word in one load.
inline KeyWords read_key_words(std::string_view key) {
    if constexpr (std::endian::native != std::endian::little) return key_words(key);
    const std::size_t n = key.size();
    const char* p = key.data();
    if (n >= 8) return {load<std::uint64_t>(p), load<std::uint64_t>(p + n - 8), n};
    if (n >= 4) return {load<std::uint32_t>(p), load<std::uint32_t>(p + n - 4), n};
    return key_words(key);
}

template <std::size_t N>
constexpr std::array<KeyWords, N> words_of(const std::array<std::string_view, N>& keys) {
    std::array<KeyWords, N> words{};
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i].size() > 16) throw "a member key is longer than 16 bytes";
        words[i] = key_words(keys[i]);
    }
    return words;
}

template <std::size_t N>
int key_index(const std::array<KeyWords, N>& keys, const KeyWords& key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
}

template <std::size_t N>
int key_index(const std::array<KeyWords, N>& keys, std::string_view key) {
    return key.size() > 16 ? -1 : key_index(keys, read_key_words(key));
}

constexpr auto kSampleKeys = words_of(std::array<std::string_view, 2>{"time", "delay"});

bool read_history(dom::element v, std::vector<DelayHistory>& out) {
    dom::array samples;
    if (v.get_array().get(samples)) return false;
    out.clear();
    out.reserve(samples.size());
    for (dom::element sample : samples) {
        dom::object members;
        if (sample.get_object().get(members)) return false;
        DelayHistory h;
        unsigned seen = 0;
        for (dom::key_value_pair member : members) {
            int i = key_index(kSampleKeys, member.key);
            if (i < 0) return false;
            if (seen & (1u << i)) return false;
            seen |= 1u << i;
            if (i == 0) {
                if (!read(member.value, h.time)) return false;
            } else {
                std::int64_t delay = 0;
                if (!read_integer(member.value, 0, std::numeric_limits<std::uint16_t>::max(), delay))
                    return false;
                h.delay = static_cast<std::uint16_t>(delay);
            }
        }
        out.push_back(std::move(h));
    }
    return true;
}

constexpr auto kExtraKeys = words_of(std::array<std::string_view, 2>{"alive", "history"});

bool read_extra(dom::element v, ExtraMap& out) {
    dom::object entries;
    if (v.get_object().get(entries)) return false;
    for (dom::key_value_pair entry : entries) {
        dom::object members;
        if (entry.value.get_object().get(members)) return false;
        Extra e;
        unsigned seen = 0;
        for (dom::key_value_pair member : members) {
            int i = key_index(kExtraKeys, member.key);
            if (i < 0) return false;
            if (seen & (1u << i)) return false;
            seen |= 1u << i;
            if (!(i == 0 ? read(member.value, e.alive) : read_history(member.value, e.history))) return false;
        }
        out.insert_or_assign(std::string(entry.key), std::move(e));
    }
    return true;
}

constexpr std::array<std::string_view, 23> kProxyKeys{
    "all",   "expectedStatus", "fixed", "hidden",    "icon",         "now",          "testUrl",      "id",
    "alive", "history",        "extra", "name",      "udp",          "uot",          "type",         "xudp",
    "tfo",   "mptcp",          "smux",  "interface", "dialer-proxy", "routing-mark", "provider-name"};

constexpr auto kProxyKeyWords = words_of(kProxyKeys);

// A proxy has 23 keys and a list has thousands of proxies: one table look-up
// by length and outer letters finds the only candidate, which is then
// compared; a key that shares its slot with another is found by the scan.
constexpr std::size_t key_slot(std::string_view key) {
    return (key.size() + static_cast<unsigned char>(key[0]) * 3 +
            static_cast<unsigned char>(key[key.size() - 1]) * 10) &
           63;
}

constexpr std::array<std::int8_t, 64> kProxyKeySlots = [] {
    std::array<std::int8_t, 64> slots{};
    for (auto& s : slots) s = -1;
    for (std::size_t i = 0; i < kProxyKeys.size(); ++i) {
        auto& s = slots[key_slot(kProxyKeys[i])];
        if (s < 0) s = static_cast<std::int8_t>(i);
    }
    return slots;
}();

constexpr bool each_key_has_its_slot() {
    for (std::size_t i = 0; i < kProxyKeys.size(); ++i) {
        if (kProxyKeySlots[key_slot(kProxyKeys[i])] != static_cast<int>(i)) return false;
    }
    return true;
}
static_assert(each_key_has_its_slot());

int proxy_key_index(std::string_view key) {
    if (key.empty() || key.size() > 16) return -1;
    KeyWords words = read_key_words(key);
    int i = kProxyKeySlots[key_slot(key)];
    if (i >= 0 && kProxyKeyWords[i] == words) return i;
    return key_index(kProxyKeyWords, words);
}

bool read_proxy(dom::element v, Proxy& p) {
    dom::object members;
    if (v.get_object().get(members)) return false;
    std::uint32_t seen = 0;
    for (dom::key_value_pair member : members) {
        int i = proxy_key_index(member.key);
        // Members a proxy does not name are kept by the general reader.
        if (i < 0) return false;
        if (seen & (1u << i)) return false;
        seen |= 1u << i;
        dom::element value = member.value;
        bool ok = false;
        switch (i) {
            case 0:
                ok = read(value, p.all);
                break;
            case 1:
                ok = read(value, p.expected_status);
                break;
            case 2:
                ok = read(value, p.fixed);
                break;
            case 3:
                ok = read(value, p.hidden);
                break;
            case 4:
                ok = read(value, p.icon);
                break;
            case 5:
                ok = read(value, p.now);
                break;
            case 6:
                ok = read(value, p.test_url);
                break;
            case 7:
                ok = read(value, p.id);
                break;
            case 8:
                ok = read(value, p.alive);
                break;
            case 9:
                ok = read_history(value, p.history);
                break;
            case 10:
                ok = read_extra(value, p.extra);
                break;
            case 11:
                ok = read(value, p.name);
                break;
            case 12:
                ok = read(value, p.udp);
                break;
            case 13:
                ok = read(value, p.uot);
                break;
            case 14: {
                std::string_view type;
                ok = !value.get_string().get(type);
                if (ok) p.type = ProxyType::from_text(type);
                break;
            }
            case 15:
                ok = read(value, p.xudp);
                break;
            case 16:
                ok = read(value, p.tfo);
                break;
            case 17:
                ok = read(value, p.mptcp);
                break;
            case 18:
                ok = read(value, p.smux);
                break;
            case 19:
                ok = read(value, p.interface_name);
                break;
            case 20:
                ok = read(value, p.dialer_proxy);
                break;
            case 21: {
                std::int64_t mark = 0;
                ok = read_integer(value, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max(), mark);
                p.routing_mark = static_cast<std::int32_t>(mark);
                break;
            }
            case 22:
                ok = read(value, p.provider_name);
                break;
        }
        if (!ok) return false;
    }
    return true;
}

// The number -0 reads as the integer 0 here but as a fraction in the general
// reader, which refuses it where an integer belongs. Times and ids hold "-0"
// in every node, so each block is tested in a loop without branches, which
// the compiler runs in vector registers.
bool has_negative_zero(std::string_view body) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    const std::size_t n = body.size();
    if (n >= 2 && p[n - 2] == '-' && p[n - 1] == '0') return true;
    if (n < 3) return false;
    constexpr std::size_t kBlock = 4096;
    for (std::size_t start = 0; start < n - 2; start += kBlock) {
        std::size_t end = std::min(n - 2, start + kBlock);
        bool found = false;
        for (std::size_t i = start; i < end; ++i) {
            unsigned char c = p[i + 2];
            bool delimiter =
                (c == ',') | (c == '}') | (c == ']') | (c == ' ') | (c == '\t') | (c == '\r') | (c == '\n');
            found |= (p[i] == '-') & (p[i + 1] == '0') & delimiter;
        }
        if (found) return true;
    }
    return false;
}

// Appends the proxies of one object to `entries` in the order given; `text`
// is the JSON they were read from, searched for a number -0 when some
// integer read as 0.
bool append_proxies(dom::object proxies, std::string_view text,
                    std::vector<ProxyTable::value_type>& entries) {
    const std::size_t first = entries.size();
    entries.reserve(first + proxies.size());
    read_zero_integer = false;
    // Each record is read where it stays; the table puts the names in order
    // (the core already sends them so) and keeps the last of a repeated name.
    for (dom::key_value_pair entry : proxies) {
        auto& added = entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(entry.key),
                                           std::forward_as_tuple());
        if (!read_proxy(entry.value, added.second)) return false;
    }
    return !(read_zero_integer && has_negative_zero(text));
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The position after `{"proxies":{` with white space between the tokens,
// or nothing when the body starts otherwise.
std::optional<std::size_t> list_start(std::string_view body) {
    std::size_t i = 0;
    for (std::string_view token : {"{", "\"proxies\"", ":", "{"}) {
        while (i < body.size() && is_space(body[i])) ++i;
        if (body.substr(i, token.size()) != token) return std::nullopt;
        i += token.size();
    }
    return i;
}

// The position of the "}" that closes the list when the body ends with
// `}` `}` and white space; nothing otherwise.
std::optional<std::size_t> list_end(std::string_view body, std::size_t start) {
    std::size_t end = body.size();
    for (int brace = 0; brace < 2; ++brace) {
        while (end > start && is_space(body[end - 1])) --end;
        if (end == start || body[end - 1] != '}') return std::nullopt;
        --end;
    }
    return end;
}

// Finds where the proxies of a list end: each "}" that brings the depth of
// objects back to the list's own, outside texts. It looks at blocks of 64
// bytes with one bit per byte. A body that is not valid JSON can mislead
// it, but never the result: each piece is read whole by the parser, and a
// piece cut anywhere but between two proxies leaves a text or an object
// open and does not read.
// Set by tests to run the scan that any processor has.
std::atomic<bool> plain_scan_only{false};

class BoundaryScanner {
public:
    static constexpr std::size_t kBlock = 64;

    // Calls found(position) at ends of proxies from `start` to `end`, at
    // least `spacing` bytes apart; gives the number of proxies ended in all.
    template <class Found>
    std::size_t cuts(const char* data, std::size_t start, std::size_t end, std::size_t spacing,
                     Found&& found) {
#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
        static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
                                 __builtin_cpu_supports("popcnt");
        if (wide && !plain_scan_only.load(std::memory_order_relaxed))
            return cuts_wide(data, start, end, spacing, found);
#endif
        return cuts_with<PlainBlocks>(data, start, end, spacing, found);
    }

private:
    struct Masks {
        std::uint64_t quote = 0, backslash = 0, open = 0, close = 0;
    };

    static constexpr std::size_t kGroup = 4;

    static Masks masks(const char* p) {
        Masks m;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i open = _mm_set1_epi8('{');
        const __m128i close = _mm_set1_epi8('}');
        for (int k = 0; k < 4; ++k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            auto bits = [&](__m128i c) {
                return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))}
                       << (16 * k);
            };
            m.quote |= bits(quote);
            m.backslash |= bits(backslash);
            m.open |= bits(open);
            m.close |= bits(close);
        }
#else
        for (int i = 0; i < 64; ++i) {
            std::uint64_t bit = std::uint64_t{1} << i;
            switch (p[i]) {
                case '"':
                    m.quote |= bit;
                    break;
                case '\\':
                    m.backslash |= bit;
                    break;
                case '{':
                    m.open |= bit;
                    break;
                case '}':
                    m.close |= bit;
                    break;
                default:
                    break;
            }
        }
#endif
        return m;
    }

    // Any processor.
    struct PlainBlocks {
        static void read_group(const char* p, Masks* out) {
            for (std::size_t k = 0; k < kGroup; ++k) out[k] = masks(p + k * kBlock);
        }
        // Bit i set when an odd number of the bits up to i are: the bytes
        // from an opening quote up to its closing one.
        static std::uint64_t prefix_xor(std::uint64_t x) {
            x ^= x << 1;
            x ^= x << 2;
            x ^= x << 4;
            x ^= x << 8;
            x ^= x << 16;
            x ^= x << 32;
            return x;
        }
    };

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
    // Processors with 32-byte vectors and carry-less multiplication: four
    // blocks are compared at once, and the quotes paired in one instruction.
    struct WideBlocks {
        __attribute__((target("avx2"))) static std::uint64_t equal_bits(__m256i low, __m256i high, char c) {
            const __m256i wanted = _mm256_set1_epi8(c);
            auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
            auto high_bits =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
            return std::uint64_t{low_bits} | (std::uint64_t{high_bits} << 32);
        }

        __attribute__((target("avx2"))) static void read_group(const char* p, Masks* out) {
            for (std::size_t k = 0; k < kGroup; ++k) {
                const char* block = p + k * kBlock;
                __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
                __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
                out[k].quote = equal_bits(low, high, '"');
                out[k].backslash = equal_bits(low, high, '\\');
                out[k].open = equal_bits(low, high, '{');
                out[k].close = equal_bits(low, high, '}');
            }
        }

        __attribute__((target("pclmul"))) static std::uint64_t prefix_xor(std::uint64_t x) {
            __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                                   _mm_set1_epi8(static_cast<char>(0xFF)), 0);
            return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
        }
    };

    template <class Found>
    __attribute__((target("avx2,pclmul,popcnt"))) std::size_t cuts_wide(const char* data, std::size_t start,
                                                                        std::size_t end, std::size_t spacing,
                                                                        Found& found) {
        return cuts_with<WideBlocks>(data, start, end, spacing, found);
    }
#endif

    template <class Blocks, class Found>
    __attribute__((always_inline)) inline std::size_t cuts_with(const char* data, std::size_t start,
                                                                std::size_t end, std::size_t spacing,
                                                                Found& found) {
        last_cut_ = start;
        Masks group[kGroup];
        std::size_t at = start;
        for (; at + kBlock <= end; at += kBlock) {
            const char* p = data + at;
            const std::size_t in_group = ((at - start) / kBlock) % kGroup;
            if (in_group == 0) {
                if (at + kGroup * kBlock <= end) {
                    Blocks::read_group(p, group);
                } else {
                    for (std::size_t k = 0; at + (k + 1) * kBlock <= end; ++k)
                        group[k] = masks(p + k * kBlock);
                }
            }
            if (!step<Blocks>(p, group[in_group], at, spacing, found)) return ends_;
        }
        if (at < end) {
            // The last bytes, padded with spaces to a whole block.
            char tail[kBlock];
            std::memset(tail, ' ', kBlock);
            std::memcpy(tail, data + at, end - at);
            step<Blocks>(tail, masks(tail), at, spacing, found);
        }
        return ends_;
    }

    // One block at `at`; false once the list has closed.
    template <class Blocks, class Found>
    __attribute__((always_inline)) inline bool step(const char* p, const Masks& m, std::size_t at,
                                                    std::size_t spacing, Found& found) {
        std::uint64_t escaped = 0;
        if (m.backslash != 0 || escape_carry_) escaped = escapes(p);
        std::uint64_t in_text = Blocks::prefix_xor(m.quote & ~escaped) ^ text_carry_;
        text_carry_ = (in_text >> 63) ? ~std::uint64_t{0} : 0;
        std::uint64_t open = m.open & ~in_text;
        std::uint64_t close = m.close & ~in_text;
        const int closes = std::popcount(close);
        if (depth_ > closes) {
            // Deeper than this block closes: no proxy ends in it.
            depth_ += std::popcount(open) - closes;
            return true;
        }
        for (std::uint64_t bits = open | close; bits != 0; bits &= bits - 1) {
            int i = std::countr_zero(bits);
            if ((open >> i) & 1) {
                ++depth_;
            } else if (--depth_ == 0) {
                ++ends_;
                std::size_t position = at + static_cast<std::size_t>(i) + 1;
                if (position - last_cut_ >= spacing) {
                    found(position);
                    last_cut_ = position;
                }
            } else if (depth_ < 0) {
                return false;
            }
        }
        return true;
    }

    // Bits of the bytes a backslash escapes; backslashes are rare in the
    // core's texts, so a block that has one is walked byte by byte.
    std::uint64_t escapes(const char* p) {
        std::uint64_t escaped = 0;
        bool pending = escape_carry_;
        for (int i = 0; i < 64; ++i) {
            if (pending) {
                escaped |= std::uint64_t{1} << i;
                pending = false;
            } else if (p[i] == '\\') {
                pending = true;
            }
        }
        escape_carry_ = pending;
        return escaped;
    }

    // Objects open inside the list.
    int depth_ = 0;
    std::size_t ends_ = 0;
    std::size_t last_cut_ = 0;
    bool escape_carry_ = false;
    std::uint64_t text_carry_ = 0;
};

// Parsers kept for the next reply or piece (their buffers are sized to the
// largest text they read). One that grew past a list read whole is let go
// (that happens only when a large list was not in the usual form).
class ParserLease {
public:
    ParserLease() {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            parser_ = std::move(free_.back());
            free_.pop_back();
        } else {
            parser_ = std::make_unique<dom::parser>();
        }
    }
    ~ParserLease() {
        if (parser_->capacity() > kSplitFrom) return;
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept) free_.push_back(std::move(parser_));
    }
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;
    dom::parser& get() { return *parser_; }

private:
    static constexpr std::size_t kKept = kHelpers + 1;
    static inline std::mutex mutex_;
    static inline std::vector<std::unique_ptr<dom::parser>> free_;
    std::unique_ptr<dom::parser> parser_;
};

// Reads the members text of one piece (as `{` + members + `}`) into `entries`.
bool read_piece(std::string_view members, bool may_be_empty, std::vector<ProxyTable::value_type>& entries) {
    thread_local std::string text;
    text.clear();
    text.reserve(members.size() + 2 + simdjson::SIMDJSON_PADDING);
    text.push_back('{');
    text.append(members);
    text.push_back('}');
    ParserLease lease;
    dom::element document;
    dom::object object;
    if (lease.get().parse(text.data(), text.size(), false).get(document)) return false;
    if (document.get_object().get(object)) return false;
    if (object.size() == 0 && !may_be_empty) return false;
    return append_proxies(object, members, entries);
}

// The pieces of one list: the caller cuts them while it scans, then moves
// the pieces read into the list in order, reading one itself whenever the
// next is not ready; helpers on the blocking pool read them as soon as they
// are cut. A helper that starts after the last piece was taken touches only
// this record, which it co-owns.
struct SplitWork {
    std::string_view body;
    std::mutex mutex;
    std::condition_variable changed;
    // Piece i spans bounds[i] to bounds[i + 1].
    std::vector<std::size_t> bounds;
    bool cut_all = false;
    std::size_t taken = 0;
    std::size_t finished = 0;
    std::deque<std::vector<ProxyTable::value_type>> read;
    std::deque<bool> done;
    std::atomic<bool> failed{false};

    std::size_t cut_count() const { return bounds.empty() ? 0 : bounds.size() - 1; }

    // Reads the next piece; the lock is held on entry and on return.
    void read_next(std::unique_lock<std::mutex>& lock) {
        std::size_t i = taken++;
        std::string_view members = body.substr(bounds[i], bounds[i + 1] - bounds[i]);
        bool only = cut_all && cut_count() == 1;
        std::vector<ProxyTable::value_type>& entries = read[i];
        lock.unlock();
        if (!failed.load(std::memory_order_relaxed) && !read_one(members, i > 0, only, entries))
            failed.store(true);
        lock.lock();
        done[i] = true;
        ++finished;
        changed.notify_all();
    }

    // A helper: reads pieces as they are cut until none is left.
    void help() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return taken < cut_count() || cut_all; });
            if (taken >= cut_count()) return;
            read_next(lock);
        }
    }

    static bool read_one(std::string_view members, bool after_cut, bool only,
                         std::vector<ProxyTable::value_type>& entries) {
        if (after_cut) {
            // After a cut comes the comma left out of the piece before.
            while (!members.empty() && is_space(members.front())) members.remove_prefix(1);
            if (members.empty() || members.front() != ',') return false;
            members.remove_prefix(1);
        }
        try {
            return read_piece(members, only, entries);
        } catch (...) {
            return false;
        }
    }

    void add_bound(std::size_t position, bool last) {
        {
            std::lock_guard lock(mutex);
            // The record first: should adding the bound fail, no piece is missing one.
            if (!bounds.empty()) {
                read.emplace_back();
                done.push_back(false);
            }
            bounds.push_back(position);
            cut_all = last;
        }
        if (last) {
            changed.notify_all();
        } else if (bounds.size() > 1) {
            changed.notify_one();
        }
    }

    // Leaves no helper waiting for cuts and none reading the body, however
    // the caller leaves: pieces not taken by then are skipped unread.
    void close() noexcept {
        std::unique_lock lock(mutex);
        failed.store(true);
        cut_all = true;
        changed.notify_all();
        changed.wait(lock, [&] { return finished == taken; });
    }
};

// A large list is read in pieces of about kPieceSize bytes, cut between
// proxies, by the caller and up to kHelpers threads of the blocking pool.
// The frame `{"proxies":{` ... `}}` and the commas between pieces are
// checked here, so a body whose every piece reads is one valid object of
// the form the whole-body reader takes, and reads to the same list.
std::optional<Proxies> read_split(std::string_view body) {
    auto start = list_start(body);
    if (!start) return std::nullopt;
    auto end = list_end(body, *start);
    if (!end) return std::nullopt;

    auto work = std::make_shared<SplitWork>();
    work->body = body;
    struct Closer {
        SplitWork& work;
        ~Closer() { work.close(); }
    } closer{*work};
    work->add_bound(*start, false);
    for (unsigned i = 0; i < kHelpers; ++i) {
        boost::asio::post(runtime::global().blocking_executor(), [work] { work->help(); });
    }
    std::size_t total = BoundaryScanner().cuts(body.data(), *start, *end, kPieceSize, [&](std::size_t cut) {
        if (cut < *end) work->add_bound(cut, false);
    });
    work->add_bound(*end, true);

    // The pieces read move into one list in order while the rest are read;
    // the caller reads a piece itself when the next one to move is not ready.
    std::vector<ProxyTable::value_type> entries;
    entries.reserve(total);
    {
        std::unique_lock lock(work->mutex);
        const std::size_t pieces = work->cut_count();
        for (std::size_t next = 0; next < pieces;) {
            if (work->done[next]) {
                auto& piece = work->read[next++];
                lock.unlock();
                if (!work->failed.load(std::memory_order_relaxed))
                    std::move(piece.begin(), piece.end(), std::back_inserter(entries));
                std::vector<ProxyTable::value_type>().swap(piece);
                lock.lock();
            } else if (work->taken < pieces) {
                work->read_next(lock);
            } else {
                work->changed.wait(lock);
            }
        }
    }
    if (work->failed.load()) return std::nullopt;
    Proxies out;
    out.proxies = ProxyTable(std::move(entries));
    return out;
}

std::optional<Proxies> read_fast(std::string_view body, bool padded) {
    // The general reader decides about anything but an object (the array
    // form, a byte-order mark, an empty body).
    auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{') return std::nullopt;
    if (body.size() >= kSplitFrom) {
        if (auto split = read_split(body)) return split;
    }

    ParserLease lease;
    dom::element document;
    // A body with room for the parser's reads past its end is parsed where
    // it lies; any other is copied into the parser's padded buffer first.
    if (lease.get().parse(body.data(), body.size(), !padded).get(document)) return std::nullopt;
    dom::object top;
    if (document.get_object().get(top)) return std::nullopt;
    std::vector<ProxyTable::value_type> entries;
    bool seen = false;
    for (dom::key_value_pair member : top) {
        if (member.key != "proxies") return std::nullopt;
        if (seen) return std::nullopt;
        seen = true;
        dom::object proxies;
        if (member.value.get_object().get(proxies)) return std::nullopt;
        if (!append_proxies(proxies, body, entries)) return std::nullopt;
    }
    Proxies out;
    out.proxies = ProxyTable(std::move(entries));
    return out;
}

}  // namespace

void testing_use_plain_scan(bool plain) {
    plain_scan_only.store(plain);
}

std::optional<Proxies> read_proxies_fast(std::string_view body) {
    return read_fast(body, false);
}

Result<Proxies> read_proxies_reply(std::string_view body, std::string_view url) {
    if (auto fast = read_fast(body, false)) return std::move(*fast);
    return deserialize_proxies_reply(body, url);
}

Result<Proxies> read_proxies_reply(const std::string& body, std::string_view url) {
    bool padded = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING;
    if (auto fast = read_fast(body, padded)) return std::move(*fast);
    return deserialize_proxies_reply(body, url);
}

}  // namespace norvane::controller
