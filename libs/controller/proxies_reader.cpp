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

namespace od = simdjson::ondemand;

// Each reader returns false for anything the general reader could read
// differently or refuse: an unknown or repeated member (the general reader
// keeps or skips the former, with its own limits), another kind of value, a
// number outside the range or with a fraction. The caller then hands the
// whole body to the general reader.
//
// The document is read on demand: every value is visited once, in order, and
// each one is taken, so that the parser checks what follows it (a value left
// untaken is skipped by counting brackets, which takes a colon after a text
// for a key's and steps over the rest unchecked). No member is left unread:
// an unknown one ends the fast reading. A text without escapes is taken as
// it lies: the parser's first pass over the whole body has already refused
// bad UTF-8 and raw control characters, which is all such a text can hold
// wrong.

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool has_escape(std::string_view text) {
    return std::memchr(text.data(), '\\', text.size()) != nullptr;
}

// A text value. One without escapes is taken from the reply where it lies;
// one with escapes is unescaped by the parser, which also refuses a bad
// escape. The parser has found where each token starts: a text's token runs
// from its opening quote to its closing one, perhaps followed by white space.
// Either way the parser is moved past the text.
bool read_string(od::value& v, std::string_view& out) {
    std::string_view token = v.raw_json_token();
    while (token.size() > 1 && is_json_space(token.back())) token.remove_suffix(1);
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
        std::string_view inner = token.substr(1, token.size() - 2);
        if (!has_escape(inner)) {
            od::raw_json_string taken;
            if (v.get_raw_json_string().get(taken)) return false;
            out = inner;
            return true;
        }
    }
    return !v.get_string().get(out);
}

// A text member (InlineText, SparseText).
template <class Text>
bool read_text(od::value& v, Text& out) {
    std::string_view s;
    if (!read_string(v, s)) return false;
    out.assign(s);
    return true;
}

// Whether the value is null; a null is taken.
bool take_null(od::value& v) {
    bool null = false;
    return !v.is_null().get(null) && null;
}

// A text member that may be null (std::optional<InlineText>, OptionalText).
template <class Nullable>
bool read_nullable_text(od::value& v, Nullable& out) {
    if (take_null(v)) {
        out.reset();
        return true;
    }
    std::string_view s;
    if (!read_string(v, s)) return false;
    out.emplace(s);
    return true;
}

bool read(od::value& v, InlineText& out) {
    return read_text(v, out);
}

bool read(od::value& v, SparseText& out) {
    return read_text(v, out);
}

bool read(od::value& v, std::optional<InlineText>& out) {
    return read_nullable_text(v, out);
}

bool read(od::value& v, OptionalText& out) {
    return read_nullable_text(v, out);
}

bool read(od::value& v, bool& out) {
    return !v.get_bool().get(out);
}

bool read(od::value& v, std::optional<bool>& out) {
    if (take_null(v)) {
        out.reset();
        return true;
    }
    bool b = false;
    if (!read(v, b)) return false;
    out = b;
    return true;
}

bool read(od::value& v, std::optional<TextList>& out) {
    if (take_null(v)) {
        out.reset();
        return true;
    }
    od::array items;
    if (v.get_array().get(items)) return false;
    std::size_t count = 0;
    if (items.count_elements().get(count)) return false;
    TextList& list = out.emplace();
    list.reserve(count);
    for (auto item : items) {
        od::value value;
        if (std::move(item).get(value)) return false;
        std::string_view s;
        if (!read_string(value, s)) return false;
        list.push_back(s);
    }
    return true;
}

// Integers only: a number written with a fraction or an exponent is refused,
// and so is -0, which the general reader reads as a fraction.
bool read_integer(od::value& v, std::int64_t min, std::int64_t max, std::int64_t& out) {
    std::string_view token = v.raw_json_token();
    std::int64_t i = 0;
    if (v.get_int64().get(i) || i < min || i > max) return false;
    if (i == 0 && !token.empty() && token.front() == '-') return false;
    out = i;
    return true;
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

// The key of a member as it lies in the reply, escapes and all. Only white
// space and the colon the parser has checked stand between its closing quote
// and the value.
std::string_view raw_key(od::field& field) {
    const char* raw = field.key().raw();
    const char* end = field.value().raw_json_token().data() - 1;
    while (*end != ':') --end;
    --end;
    while (is_json_space(*end)) --end;
    return std::string_view(raw, static_cast<std::size_t>(end - raw));
}

// The members of an object in order, each key with its value; false when
// the parser refuses the object or `read` refuses a member. A key without
// escapes is taken where it lies.
template <class Read>
bool read_members(od::object& members, Read&& read) {
    for (auto member : members) {
        od::field field;
        if (std::move(member).get(field)) return false;
        std::string_view key = raw_key(field);
        if (has_escape(key) && field.unescaped_key().get(key)) return false;
        if (!read(key, field.value())) return false;
    }
    return true;
}

// The same for an object whose keys `index` knows (none of them holds a
// backslash): a key found as it lies has no escapes, so only one that is not
// found is looked at again. `read` gets the key's index.
template <class Index, class Read>
bool read_known_members(od::object& members, Index&& index, Read&& read) {
    for (auto member : members) {
        od::field field;
        if (std::move(member).get(field)) return false;
        std::string_view key = raw_key(field);
        int i = index(key);
        if (i < 0) {
            if (!has_escape(key) || field.unescaped_key().get(key)) return false;
            i = index(key);
            if (i < 0) return false;
        }
        if (!read(i, field.value())) return false;
    }
    return true;
}

// `scratch` collects the samples, so that the record's list is made once at
// its size.
bool read_history(od::value& v, std::vector<DelayHistory>& out, std::vector<DelayHistory>& scratch) {
    od::array samples;
    if (v.get_array().get(samples)) return false;
    scratch.clear();
    for (auto item : samples) {
        od::object members;
        if (item.get_object().get(members)) return false;
        DelayHistory& h = scratch.emplace_back();
        unsigned seen = 0;
        auto index = [](std::string_view key) { return key_index(kSampleKeys, key); };
        bool ok = read_known_members(members, index, [&](int i, od::value& value) {
            if (seen & (1u << i)) return false;
            seen |= 1u << i;
            if (i == 0) return read(value, h.time);
            std::int64_t delay = 0;
            if (!read_integer(value, 0, std::numeric_limits<std::uint16_t>::max(), delay)) return false;
            h.delay = static_cast<std::uint16_t>(delay);
            return true;
        });
        if (!ok) return false;
    }
    out.assign(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
    return true;
}

constexpr auto kExtraKeys = words_of(std::array<std::string_view, 2>{"alive", "history"});

bool read_extra(od::value& v, ExtraMap& out, std::vector<DelayHistory>& scratch) {
    od::object entries;
    if (v.get_object().get(entries)) return false;
    return read_members(entries, [&](std::string_view url, od::value& entry) {
        std::string key(url);
        od::object members;
        if (entry.get_object().get(members)) return false;
        Extra e;
        unsigned seen = 0;
        auto index = [](std::string_view key) { return key_index(kExtraKeys, key); };
        bool ok = read_known_members(members, index, [&](int i, od::value& value) {
            if (seen & (1u << i)) return false;
            seen |= 1u << i;
            return i == 0 ? read(value, e.alive) : read_history(value, e.history, scratch);
        });
        if (!ok) return false;
        out.insert_or_assign(std::move(key), std::move(e));
        return true;
    });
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

bool read_proxy(od::value& v, Proxy& p, std::vector<DelayHistory>& scratch) {
    od::object members;
    if (v.get_object().get(members)) return false;
    std::uint32_t seen = 0;
    // Members a proxy does not name are kept by the general reader.
    return read_known_members(members, proxy_key_index, [&](int i, od::value& value) {
        if (seen & (1u << i)) return false;
        seen |= 1u << i;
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
                ok = read_history(value, p.history, scratch);
                break;
            case 10:
                ok = read_extra(value, p.extra, scratch);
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
                ok = read_string(value, type);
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
        return ok;
    });
}

// Appends the proxies of one object to `entries` in the order given.
bool append_proxies(od::object& proxies, std::vector<ProxyTable::value_type>& entries) {
    // Each record is read where it stays; the table puts the names in order
    // (the core already sends them so) and keeps the last of a repeated name.
    std::vector<DelayHistory> scratch;
    return read_members(proxies, [&](std::string_view name, od::value& value) {
        auto& added = entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                                           std::forward_as_tuple());
        return read_proxy(value, added.second, scratch);
    });
}

// A parser kept for the next reply: its buffers grow to the largest body it
// read, and growing them again for every reply of megabytes costs more than
// the reading itself. It also keeps the number of proxies it read last: the
// next reply of the same core most likely has as many, and the list is then
// made at its size at once (counting them first costs a pass over the body).
struct KeptParser {
    od::parser parser;
    std::size_t last_count = 0;
};

class ParserLease {
public:
    ParserLease() {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            parser_ = std::move(free_.back());
            free_.pop_back();
        } else {
            parser_ = std::make_unique<KeptParser>();
        }
    }
    ~ParserLease() {
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept) free_.push_back(std::move(parser_));
    }
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;
    KeptParser& get() { return *parser_; }

private:
    // One: replies seldom overlap, and a parser sized for a list of megabytes
    // holds several times its size.
    static constexpr std::size_t kKept = 1;
    static inline std::mutex mutex_;
    static inline std::vector<std::unique_ptr<KeptParser>> free_;
    std::unique_ptr<KeptParser> parser_;
};

// Whether the body may be read fast at all: the general reader decides about
// anything but an object (the array form, a byte-order mark, an empty body).
bool starts_an_object(std::string_view body) {
    auto first = body.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && body[first] == '{';
}

// Reads a body that is one object with the single member `key`, whose value
// `read_value(value)` reads; false when the parser or `read_value` refuses
// it, or when anything follows the object.
template <class ReadValue>
bool read_single_member(od::parser& parser, simdjson::padded_string_view body, std::string_view key,
                        ReadValue&& read_value) {
    od::document document;
    if (parser.iterate(body).get(document)) return false;
    od::object top;
    if (document.get_object().get(top)) return false;
    bool seen = false;
    bool ok = read_members(top, [&](std::string_view name, od::value& value) {
        if (name != key || seen) return false;
        seen = true;
        return read_value(value);
    });
    // Nothing may follow the object: the parser is then past its last token.
    return ok && document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

std::optional<Proxies> read_fast(simdjson::padded_string_view body) {
    if (!starts_an_object(body)) return std::nullopt;
    std::vector<ProxyTable::value_type> entries;
    // The parser and its count are this reading's until the lease ends with
    // the function, after the count is written.
    ParserLease lease;
    KeptParser& kept = lease.get();
    bool ok = read_single_member(kept.parser, body, "proxies", [&](od::value& value) {
        od::object proxies;
        if (value.get_object().get(proxies)) return false;
        entries.reserve(kept.last_count);
        return append_proxies(proxies, entries);
    });
    if (!ok) return std::nullopt;
    kept.last_count = entries.size();
    Proxies out;
    out.proxies = ProxyTable(std::move(entries));
    return out;
}

constexpr auto kSubscriptionKeys =
    words_of(std::array<std::string_view, 4>{"Upload", "Download", "Total", "Expire"});

// The object form only; the general reader also takes a list.
bool read_subscription_info(od::value& v, std::optional<SubScriptionInfo>& out) {
    if (take_null(v)) {
        out.reset();
        return true;
    }
    od::object members;
    if (v.get_object().get(members)) return false;
    SubScriptionInfo info;
    std::int64_t* fields[] = {&info.upload, &info.download, &info.total, &info.expire};
    unsigned seen = 0;
    auto index = [](std::string_view key) { return key_index(kSubscriptionKeys, key); };
    bool ok = read_known_members(members, index, [&](int i, od::value& value) {
        if (seen & (1u << i)) return false;
        seen |= 1u << i;
        return read_integer(value, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(), *fields[i]);
    });
    if (!ok) return false;
    out = info;
    return true;
}

bool read(od::value& v, std::string& out) {
    return read_text(v, out);
}

bool read(od::value& v, std::optional<std::string>& out) {
    return read_nullable_text(v, out);
}

template <class Enum>
bool read_enum(od::value& v, Enum& out) {
    std::string_view text;
    if (!read_string(v, text)) return false;
    out = Enum::from_text(text);
    return true;
}

constexpr auto kProviderKeys = words_of(std::array<std::string_view, 8>{
    "name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus", "updatedAt", "subscriptionInfo"});

bool read_provider(od::value& v, ProxyProvider& p, std::vector<DelayHistory>& scratch) {
    od::object members;
    if (v.get_object().get(members)) return false;
    unsigned seen = 0;
    auto index = [](std::string_view key) { return key_index(kProviderKeys, key); };
    // Members a provider does not name are kept by the general reader.
    return read_known_members(members, index, [&](int i, od::value& value) {
        if (seen & (1u << i)) return false;
        seen |= 1u << i;
        switch (i) {
            case 0:
                return read(value, p.name);
            case 1:
                return read_enum(value, p.type);
            case 2:
                return read_enum(value, p.vehicle_type);
            case 3: {
                od::array items;
                if (value.get_array().get(items)) return false;
                for (auto item : items) {
                    od::value element;
                    if (std::move(item).get(element)) return false;
                    if (!read_proxy(element, p.proxies.emplace_back(), scratch)) return false;
                }
                return true;
            }
            case 4:
                return read(value, p.test_url);
            case 5:
                return read(value, p.expected_status);
            case 6:
                return read(value, p.updated_at);
            case 7:
                return read_subscription_info(value, p.subscription_info);
        }
        return false;
    });
}

std::optional<ProxyProviders> read_providers_fast(simdjson::padded_string_view body) {
    if (!starts_an_object(body)) return std::nullopt;
    ProxyProviders out;
    std::vector<DelayHistory> scratch;
    ParserLease lease;
    bool ok = read_single_member(lease.get().parser, body, "providers", [&](od::value& value) {
        od::object providers;
        if (value.get_object().get(providers)) return false;
        return read_members(providers, [&](std::string_view name, od::value& provider) {
            ProxyProvider p;
            if (!read_provider(provider, p, scratch)) return false;
            out.providers.insert_or_assign(std::string(name), std::move(p));
            return true;
        });
    });
    if (!ok) return std::nullopt;
    return out;
}

// Reads the body where it lies when it has room past its end for the
// parser's reads, and a padded copy otherwise.
template <class Fast>
auto read_held(const std::string& body, Fast&& fast) {
    if (body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING)
        return fast(simdjson::padded_string_view(body.data(), body.size(), body.capacity()));
    simdjson::padded_string copy(std::string_view{body});
    return fast(copy);
}

template <class Fast>
auto read_copy(std::string_view body, Fast&& fast) {
    simdjson::padded_string copy(body);
    return fast(copy);
}

}  // namespace

std::optional<Proxies> read_proxies_fast(std::string_view body) {
    return read_copy(body, read_fast);
}

Result<Proxies> read_proxies_reply(std::string_view body, std::string_view url) {
    if (auto fast = read_copy(body, read_fast)) return std::move(*fast);
    return deserialize_proxies_reply(body, url);
}

Result<Proxies> read_proxies_reply(const std::string& body, std::string_view url) {
    if (auto fast = read_held(body, read_fast)) return std::move(*fast);
    return deserialize_proxies_reply(body, url);
}

std::optional<ProxyProviders> read_proxy_providers_fast(std::string_view body) {
    return read_copy(body, read_providers_fast);
}

Result<ProxyProviders> read_proxy_providers_reply(std::string_view body, std::string_view url) {
    if (auto fast = read_copy(body, read_providers_fast)) return std::move(*fast);
    return deserialize_proxy_providers_reply(body, url);
}

Result<ProxyProviders> read_proxy_providers_reply(const std::string& body, std::string_view url) {
    if (auto fast = read_held(body, read_providers_fast)) return std::move(*fast);
    return deserialize_proxy_providers_reply(body, url);
}

}  // namespace norvane::controller
