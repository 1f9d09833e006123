/*
 * Reads proxies, groups and their delay samples through a JsonReader and appends them as compact
 * JSON to a string the caller owns. A reply function sets up the reader over the body, goes down
 * through the table or list reader to deserialize_proxy_json, and ends in finish_reply; a failure
 * on the way is passed up at once as std::unexpected. Members are told apart by index, so a key's
 * place in its array and the branch that reads it must agree. Three keys are spelled differently
 * when written than when read. ProxyTable stays sorted by name without duplicates, which its
 * binary searches rely on.
 */
#include "libs/controller/model/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "libs/controller/model/json_fields.hpp"
#include "libs/controller/model/json_writer.hpp"

namespace norvane::controller {
namespace {

// The keys as the core spells them. The place in this array is the index deserialize_proxy_json
// switches on: "routing-mark" stands at 21 and is read by case 21. A key put in the middle shifts
// the cases after it.
constexpr std::array<std::string_view, 23> kProxyKeys{
    "all",   "expectedStatus", "fixed", "hidden",    "icon",         "now",          "testUrl",      "id",
    "alive", "history",        "extra", "name",      "udp",          "uot",          "type",         "xudp",
    "tfo",   "mptcp",          "smux",  "interface", "dialer-proxy", "routing-mark", "provider-name"};

// The keys the web view gets; other_fields never repeats one of them.
const std::vector<std::string_view> kProxyWrittenKeys{
    "all",   "expectedStatus", "fixed", "hidden",    "icon",        "now",         "testUrl",     "id",
    "alive", "history",        "extra", "name",      "udp",         "uot",         "type",        "xudp",
    "tfo",   "mptcp",          "smux",  "interface", "dialerProxy", "routingMark", "providerName"};

// The order is also that of the positional form: ["t",120] is time, then delay.
constexpr std::array<std::string_view, 2> kHistoryKeys{"time", "delay"};
constexpr std::array<std::string_view, 2> kExtraKeys{"alive", "history"};

// Goes through a temporary string, so a failed read leaves out as it was.
Status read_text(JsonReader& r, InlineText& out) {
    std::string text;
    auto s = read_into(r, text);
    if (s) out = text;
    return s;
}

// A read that succeeds without a value clears out, so what it held before does not survive.
Status read_text(JsonReader& r, std::optional<InlineText>& out) {
    std::optional<std::string> text;
    auto s = read_into(r, text);
    if (!s) return s;
    if (text) {
        out.emplace(*text);
    } else {
        out.reset();
    }
    return s;
}

Status read_text(JsonReader& r, SparseText& out) {
    std::string text;
    auto s = read_into(r, text);
    if (s) out = text;
    return s;
}

// The optional is handed over whole, which keeps an absent text apart from an empty one: the
// writer leaves out the first and writes "" for the second.
Status read_text(JsonReader& r, OptionalText& out) {
    std::optional<std::string> text;
    auto s = read_into(r, text);
    if (s) out = std::move(text);
    return s;
}

Status read_text(JsonReader& r, std::optional<TextList>& out) {
    std::optional<std::vector<std::string>> texts;
    auto s = read_into(r, texts);
    if (!s) return s;
    if (texts) {
        out.emplace(*texts);
    } else {
        out.reset();
    }
    return s;
}

void append_text_list(std::string& out, const TextList& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, items[i]);
    }
    out += ']';
}

// Order used by the binary searches in ProxyTable. It has to match the sort in the constructor, or
// lookups would miss entries that are there.
bool name_less(const ProxyTable::value_type& entry, std::string_view name) {
    return entry.first.view() < name;
}

// Takes a sample as an object or as an array by position; both forms share the field reader, where
// index 0 is the time and anything else the delay.
Result<DelayHistory> read_delay_sample(JsonReader& r) {
    DelayHistory h;
    auto field = [&](std::size_t i) -> Status {
        return i == 0 ? read_text(r, h.time) : read_u16(r, h.delay);
    };
    if (r.peek() == JsonNext::Array) {
        if (auto s = r.begin_array("struct DelayHistory"); !s) return std::unexpected(s.error());
        for (std::size_t i = 0; i < kHistoryKeys.size(); ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            // The array ended early: members not given keep their defaults, so ["v"] yields a
            // delay of 0. Its end has been met here, so end_positional is left out.
            if (!*more) return h;
            if (auto s = field(i); !s) return std::unexpected(s.error());
        }
        // Both places are filled, but the closing bracket has not been read yet; a third element,
        // as in ["t",1,2], fails here.
        if (auto s = r.end_positional(); !s) return std::unexpected(s.error());
        return h;
    }
    if (auto s = r.begin_object("struct DelayHistory"); !s) return std::unexpected(s.error());
    // With nullptr there is no store for unknown members, since DelayHistory has no field to keep
    // them.
    if (auto s = read_members(r, kHistoryKeys, nullptr, field); !s) return std::unexpected(s.error());
    return h;
}

// Same two forms as a delay sample: [true] gives alive with an empty history. The history goes
// through the reader that also serves a proxy's own history.
Result<Extra> read_extra(JsonReader& r) {
    Extra e;
    auto field = [&](std::size_t i) -> Status {
        if (i == 0) return read_into(r, e.alive);
        auto h = deserialize_delay_history_json(r);
        if (!h) return std::unexpected(h.error());
        e.history = std::move(*h);
        return {};
    };
    if (r.peek() == JsonNext::Array) {
        if (auto s = r.begin_array("struct Extra"); !s) return std::unexpected(s.error());
        for (std::size_t i = 0; i < kExtraKeys.size(); ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return e;
            if (auto s = field(i); !s) return std::unexpected(s.error());
        }
        if (auto s = r.end_positional(); !s) return std::unexpected(s.error());
        return e;
    }
    if (auto s = r.begin_object("struct Extra"); !s) return std::unexpected(s.error());
    if (auto s = read_members(r, kExtraKeys, nullptr, field); !s) return std::unexpected(s.error());
    return e;
}

// A URL given twice is no error; the later state replaces the earlier one. After a failure out may
// hold the entries read so far, so the caller has to drop it.
Status read_extra_map(JsonReader& r, ExtraMap& out) {
    return read_map_entries(
        r, [](JsonReader& reader) { return read_extra(reader); },
        [&](std::string key, Extra value) { out.insert_or_assign(std::move(key), std::move(value)); });
}

void write_delay_sample(std::string& out, const DelayHistory& h) {
    JsonObjectWriter w(out);
    w.string("time", h.time);
    w.unsigned_int("delay", h.delay);
    w.close();
}

void write_history_array(std::string& out, std::span<const DelayHistory> history) {
    out += '[';
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (i) out += ',';
        write_delay_sample(out, history[i]);
    }
    out += ']';
}

// Tells from the last character alone whether a comma is due. After "{" none is; after
// {"history":[] the text ends in "]" and one is. The text must therefore end directly inside the
// object being extended, with no space after the brace.
bool object_has_members(const std::string& out) {
    return !out.empty() && out.back() != '{';
}

}  // namespace

// Samples keep the order of the array, and an empty array gives an empty vector. One bad sample
// fails the whole history.
Result<std::vector<DelayHistory>> deserialize_delay_history_json(JsonReader& r) {
    if (auto s = r.begin_array("a sequence"); !s) return std::unexpected(s.error());
    std::vector<DelayHistory> out;
    while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto h = read_delay_sample(r);
        if (!h) return std::unexpected(h.error());
        out.push_back(std::move(*h));
    }
}

Result<Proxy> deserialize_proxy_json(JsonReader& r) {
    Proxy p;
    if (auto s = r.begin_object("struct Proxy"); !s) return std::unexpected(s.error());
    // Members outside kProxyKeys end up in other_fields and are written back later. The web
    // spelling "dialerProxy" is such an unknown key when read.
    auto status = read_members(r, kProxyKeys, &p.other_fields, [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                return read_text(r, p.all);
            case 1:
                return read_text(r, p.expected_status);
            case 2:
                return read_text(r, p.fixed);
            case 3:
                return read_into(r, p.hidden);
            case 4:
                return read_text(r, p.icon);
            case 5:
                return read_text(r, p.now);
            case 6:
                return read_text(r, p.test_url);
            case 7:
                return read_text(r, p.id);
            case 8:
                return read_into(r, p.alive);
            case 9: {
                auto h = deserialize_delay_history_json(r);
                if (!h) return std::unexpected(h.error());
                p.history = std::move(*h);
                return {};
            }
            case 10:
                return read_extra_map(r, p.extra);
            case 11:
                return read_text(r, p.name);
            case 12:
                return read_into(r, p.udp);
            case 13:
                return read_into(r, p.uot);
            case 14: {
                // An unknown type is no failure: from_text keeps its text, so "selector" becomes
                // an other kind that is still written as "selector".
                auto t = r.read_string();
                if (!t) return std::unexpected(t.error());
                p.type = ProxyType::from_text(*t);
                return {};
            }
            case 15:
                return read_into(r, p.xudp);
            case 16:
                return read_into(r, p.tfo);
            case 17:
                return read_into(r, p.mptcp);
            case 18:
                return read_into(r, p.smux);
            case 19:
                return read_text(r, p.interface_name);
            case 20:
                return read_text(r, p.dialer_proxy);
            case 21:
                return read_i32(r, p.routing_mark);
            case 22:
                return read_text(r, p.provider_name);
        }
        // The cases cover each index of kProxyKeys, 0 to 22, so this only gives the lambda a value
        // on its last path.
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return p;
}

// Stands in for the map of an ExtraMap without one. begin() and end() must come from the same
// container to be compared, so both use this single static object.
const ExtraMap::Map& ExtraMap::empty_map() {
    static const Map none;
    return none;
}

const Extra& ExtraMap::at(std::string_view url) const {
    auto found = find(url);
    if (found == end()) throw std::out_of_range("no state for that URL");
    return found->second;
}

// The map is allocated with the first entry; until then the pointer stays null.
void ExtraMap::insert_or_assign(std::string url, Extra extra) {
    if (!map_) map_ = std::make_unique<Map>();
    map_->insert_or_assign(std::move(url), std::move(extra));
}

ProxyTable::ProxyTable(std::vector<value_type> entries) : entries_(std::move(entries)) {
    // The core writes the names in order: then there is nothing to do.
    bool ordered = true;
    // The comparison is strict, so two equal neighbours count as out of order and take the slow
    // path that removes duplicates. With no entry or one the loop does not run.
    for (std::size_t i = 1; i < entries_.size() && ordered; ++i) {
        ordered = entries_[i - 1].first.view() < entries_[i].first.view();
    }
    if (ordered) return;
    // Sorted by name, then by place; of equal names the last one given stays.
    std::vector<std::size_t> order(entries_.size());
    // Sorts places instead of the entries, so each Proxy is moved at most once into the new block.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        auto c = entries_[a].first.view() <=> entries_[b].first.view();
        // std::sort is not stable; the place as second criterion keeps equal names in the order
        // given, which the next loop needs to find the last one.
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<value_type> kept;
    kept.reserve(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // An entry is dropped when the next in order has the same name. For b, a, a at places 0,
        // 1, 2 the order is 1, 2, 0: place 1 is skipped, 2 and 0 are kept. The next entry is still
        // intact here, as it is moved one round later at the earliest.
        if (i + 1 < order.size() && entries_[order[i]].first == entries_[order[i + 1]].first) continue;
        kept.push_back(std::move(entries_[order[i]]));
    }
    entries_ = std::move(kept);
}

// The name can be written through this iterator, but changing it would break the sort order; only
// the Proxy may be altered.
ProxyTable::iterator ProxyTable::find(std::string_view name) {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), name, name_less);
    // lower_bound gives the first name not less than the one sought, which may be a different one
    // or the end, so both are checked before it counts as found.
    return at != entries_.end() && at->first == name ? at : entries_.end();
}

ProxyTable::const_iterator ProxyTable::find(std::string_view name) const {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), name, name_less);
    return at != entries_.end() && at->first == name ? at : entries_.end();
}

// The reference points into the vector: a later insert_or_assign of a new name can move the
// entries and leave it dangling.
Proxy& ProxyTable::at(std::string_view name) {
    auto found = find(name);
    if (found == end()) throw std::out_of_range("no proxy of that name");
    return found->second;
}

const Proxy& ProxyTable::at(std::string_view name) const {
    auto found = find(name);
    if (found == end()) throw std::out_of_range("no proxy of that name");
    return found->second;
}

// A new name goes in where lower_bound points, which keeps the order. The entries behind it are
// shifted, so for many entries at once the constructor is cheaper.
void ProxyTable::insert_or_assign(std::string_view name, Proxy proxy) {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), name, name_less);
    if (at != entries_.end() && at->first == name) {
        at->second = std::move(proxy);
    } else {
        entries_.emplace(at, InlineText(name), std::move(proxy));
    }
}

// Gathers the entries as they come, repeated names included, and leaves sorting and duplicates to
// the ProxyTable constructor. The JSON key becomes the table's name even if the object's own
// "name" differs or is absent.
Result<ProxyTable> deserialize_proxies_json(JsonReader& r) {
    std::vector<ProxyTable::value_type> entries;
    auto status = read_map_entries(
        r, [](JsonReader& reader) { return deserialize_proxy_json(reader); },
        [&](std::string key, Proxy value) { entries.emplace_back(InlineText(key), std::move(value)); });
    if (!status) return std::unexpected(status.error());
    return ProxyTable(std::move(entries));
}

// Unlike the table, the list keeps the reply's order and repeated names.
Result<std::vector<Proxy>> deserialize_proxy_list_json(JsonReader& r) {
    if (auto s = r.begin_array("a sequence"); !s) return std::unexpected(s.error());
    std::vector<Proxy> out;
    while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto p = deserialize_proxy_json(r);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
}

Result<Proxies> deserialize_proxies_reply(std::string_view body, std::string_view url) {
    JsonReader r(body);
    Proxies out;
    // The callback runs for the "proxies" member and fills out by reference. A reply without it,
    // such as {}, leaves the table empty and is still a success.
    auto status = read_single_member_reply(r, "proxies", "struct Proxies", [&]() -> Status {
        auto map = deserialize_proxies_json(r);
        if (!map) return std::unexpected(map.error());
        out.proxies = std::move(*map);
        return {};
    });
    return finish_reply(r, std::move(status), std::move(out), url);
}

Result<Proxy> deserialize_proxy_reply(std::string_view body, std::string_view url) {
    JsonReader r(body);
    auto p = deserialize_proxy_json(r);
    // There is no enclosing member here, so the reader's error is wrapped with the URL directly;
    // finish_reply then gets a success status and the finished record.
    if (!p) return std::unexpected(decoding_failure(url, std::move(p.error())));
    return finish_reply(r, Status{}, std::move(*p), url);
}

Result<Groups> deserialize_groups_reply(std::string_view body, std::string_view url) {
    JsonReader r(body);
    Groups out;
    // The same envelope as for the proxies reply, but the member holds an array instead of an
    // object by name.
    auto status = read_single_member_reply(r, "proxies", "struct Groups", [&]() -> Status {
        auto list = deserialize_proxy_list_json(r);
        if (!list) return std::unexpected(list.error());
        out.proxies = std::move(*list);
        return {};
    });
    return finish_reply(r, std::move(status), std::move(out), url);
}

void serialize_delay_history_field(std::string& out, std::span<const DelayHistory> history) {
    if (object_has_members(out)) out += ',';
    out += "\"history\":";
    write_history_array(out, history);
}

// Optional members are left out when absent; the others are written even at their defaults. The
// order of the calls is the order in the output.
void serialize_proxy_json(std::string& out, const Proxy& p) {
    JsonObjectWriter w(out);
    // key() returns the string that the value is appended to, so the value must follow before the
    // next member is started. A list that is present but empty is written as [].
    if (p.all) append_text_list(w.key("all"), *p.all);
    if (p.expected_status) w.string("expectedStatus", *p.expected_status);
    if (p.fixed) w.string("fixed", *p.fixed);
    if (p.hidden) w.boolean("hidden", *p.hidden);
    if (p.icon) w.string("icon", *p.icon);
    if (p.now) w.string("now", *p.now);
    if (p.test_url) w.string("testUrl", *p.test_url);
    if (p.id) w.string("id", *p.id);
    w.boolean("alive", p.alive);
    write_history_array(w.key("history"), p.history);
    // The nested object is written by hand into the same string, so it needs its own comma
    // handling. An empty map still gives {}.
    std::string& extra = w.key("extra");
    extra += '{';
    bool first = true;
    for (const auto& [url, e] : p.extra) {
        if (!first) extra += ',';
        first = false;
        append_json_string(extra, url);
        extra += ":{\"alive\":";
        extra += e.alive ? "true" : "false";
        extra += ",\"history\":";
        write_history_array(extra, e.history);
        extra += '}';
    }
    extra += '}';
    w.string("name", p.name);
    w.boolean("udp", p.udp);
    w.boolean("uot", p.uot);
    w.string("type", p.type.text());
    w.boolean("xudp", p.xudp);
    w.boolean("tfo", p.tfo);
    w.boolean("mptcp", p.mptcp);
    w.boolean("smux", p.smux);
    w.string("interface", p.interface_name);
    w.string("dialerProxy", p.dialer_proxy);
    w.signed_int("routingMark", p.routing_mark);
    w.string("providerName", p.provider_name);
    // Comes last and skips the keys in kProxyWrittenKeys: a kept "dialerProxy" would otherwise
    // repeat the one written above.
    w.other_fields(p.other_fields, kProxyWrittenKeys);
    w.close();
}

// Neither opens nor closes the object; the caller has to write both braces.
void serialize_proxy_list_field(std::string& out, std::span<const Proxy> proxies) {
    if (object_has_members(out)) out += ',';
    out += "\"proxies\":[";
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        if (i) out += ',';
        serialize_proxy_json(out, proxies[i]);
    }
    out += ']';
}

void serialize_proxies_json(std::string& out, const Proxies& proxies) {
    out += "{\"proxies\":{";
    bool first = true;
    // Goes through the table, so the names come out in ascending order.
    for (const auto& [name, p] : proxies.proxies) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        serialize_proxy_json(out, p);
    }
    out += "}}";
}

void serialize_groups_json(std::string& out, const Groups& groups) {
    // The brace must be there before the call: it tells serialize_proxy_list_field that no comma
    // is due.
    out += '{';
    serialize_proxy_list_field(out, groups.proxies);
    out += '}';
}

}  // namespace norvane::controller
