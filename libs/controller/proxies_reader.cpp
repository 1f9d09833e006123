#include "libs/controller/proxies_reader.hpp"

#include <simdjson.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// Integers only: a number written with a fraction or an exponent is a
// double here and refused. `zero_seen` is set when the integer is 0: only
// then can the body hold a -0, which reads as 0 here (see has_negative_zero).
bool read_integer(dom::element v, std::int64_t min, std::int64_t max, std::int64_t& out, bool& zero_seen) {
    if (v.is_int64()) {
        std::int64_t i = 0;
        if (v.get_int64().get(i) || i < min || i > max) return false;
        out = i;
        if (i == 0) zero_seen = true;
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

bool read_history(dom::element v, std::vector<DelayHistory>& out, bool& zero_seen) {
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
                if (!read_integer(member.value, 0, std::numeric_limits<std::uint16_t>::max(), delay,
                                  zero_seen))
                    return false;
                h.delay = static_cast<std::uint16_t>(delay);
            }
        }
        out.push_back(std::move(h));
    }
    return true;
}

constexpr auto kExtraKeys = words_of(std::array<std::string_view, 2>{"alive", "history"});

bool read_extra(dom::element v, ExtraMap& out, bool& zero_seen) {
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
            if (!(i == 0 ? read(member.value, e.alive) : read_history(member.value, e.history, zero_seen)))
                return false;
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

bool read_proxy(dom::element v, Proxy& p, bool& zero_seen) {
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
                ok = read_history(value, p.history, zero_seen);
                break;
            case 10:
                ok = read_extra(value, p.extra, zero_seen);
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
                                  std::numeric_limits<std::int32_t>::max(), mark, zero_seen);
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
    bool zero_seen = false;
    // Each record is read where it stays; the table puts the names in order
    // (the core already sends them so) and keeps the last of a repeated name.
    for (dom::key_value_pair entry : proxies) {
        auto& added = entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(entry.key),
                                           std::forward_as_tuple());
        if (!read_proxy(entry.value, added.second, zero_seen)) return false;
    }
    return !(zero_seen && has_negative_zero(text));
}

// A parser kept for the next reply: its buffers grow to the largest body it
// read, and growing them again for every reply of megabytes costs more than
// the reading itself.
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
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept) free_.push_back(std::move(parser_));
    }
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;
    dom::parser& get() { return *parser_; }

private:
    // One: replies seldom overlap, and a parser sized for a list of megabytes
    // holds several times its size.
    static constexpr std::size_t kKept = 1;
    static inline std::mutex mutex_;
    static inline std::vector<std::unique_ptr<dom::parser>> free_;
    std::unique_ptr<dom::parser> parser_;
};

std::optional<Proxies> read_fast(std::string_view body, bool padded) {
    // The general reader decides about anything but an object (the array
    // form, a byte-order mark, an empty body).
    auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{') return std::nullopt;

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
