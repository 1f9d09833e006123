/*
 * Works on a copy of the configuration in two passes. The first walks the proxies and the payloads
 * of providers, puts "***" in place of host values and collects the names it removes; the second
 * looks for those names in the other top-level sections. The first must be complete before the
 * second starts, since a name from the last provider may stand in any section. Between them the
 * names become one list, longest first, and HostMasker depends on that order and on the names
 * being lower-case.
 */
#include "src/enhance/redact.hpp"

#include <algorithm>
#include <array>

#include "libs/codec/ascii.hpp"
#include "src/enhance/core_keys.hpp"
#include "src/enhance/merge.hpp"
#include "src/enhance/text.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlValue;

namespace redaction {

namespace {

constexpr std::string_view kMask = "***";
constexpr std::array<std::string_view, 8> kHostKeys = {"sni",      "peer",      "host",       "server",
                                                       "endpoint", "obfs-host", "servername", "server-name"};

// Letters, digits and "-" continue a name; everything else bounds it.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Returns the spelling from kHostKeys and not the key's own text, so "Server" gives "server" and
// callers can compare it exactly. The view points at static text and stays valid when the key
// changes. An empty view means no host key.
std::string_view host_key_of(const YamlValue& key) {
    const std::string* text = key.untagged().get_string();
    if (text == nullptr) return {};
    for (auto k : kHostKeys) {
        if (ascii_iequals(*text, k)) return k;
    }
    return {};
}

constexpr std::uint64_t kFnvBasis = 1469598103934665603ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Takes the same steps, byte by byte, as the running hash in mask_text. Change both together, or
// indexed names are no longer found.
std::uint64_t hash_lower(std::string_view s) {
    std::uint64_t h = kFnvBasis;
    for (char c : s) h = (h ^ static_cast<unsigned char>(codec::ascii_lower(c))) * kFnvPrime;
    return h;
}

bool starts_at_boundary(std::string_view text, std::size_t pos) {
    return pos == 0 || !is_name_char(text[pos - 1]);
}

bool ends_at_boundary(std::string_view text, std::size_t end) {
    return end == text.size() || !is_name_char(text[end]);
}

// Only the text is lowered; the name must be lower-case already, as redact_node_value stores it.
bool equals_lower(std::string_view text, std::string_view name) {
    if (text.size() != name.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (codec::ascii_lower(text[i]) != name[i]) return false;
    }
    return true;
}

// One name over the working text: every accepted occurrence becomes "***".
bool replace_name(std::string& work, std::string_view name) {
    // The search runs on a lowered copy while the output is cut from the original, so the text
    // around a name keeps its case. This relies on both having the same length. With the name
    // "a.example", "to A.example, b" becomes "to ***, b".
    std::string low = ascii_lower(work);
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    bool any = false;
    // The name must not be empty, or the position would never move on; the HostMasker constructor
    // leaves empty names out.
    while (from <= low.size()) {
        std::size_t at = low.find(name, from);
        if (at == std::string::npos) break;
        std::size_t end = at + name.size();
        if (starts_at_boundary(low, at) && ends_at_boundary(low, end)) {
            out.append(work, copied, at - copied);
            out += kMask;
            copied = end;
            any = true;
        }
        from = end;
    }
    if (!any) return false;
    out.append(work, copied, std::string::npos);
    work = std::move(out);
    return true;
}

}  // namespace

// Expects lower-case text, as the second-level labels are compared exactly. A host with one label
// has no domain and gives an empty string.
std::string registrable_domain(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = host.find('.', start);
        labels.push_back(
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.size() < 2) return {};
    std::size_t take = 2;
    // "x.example.com" keeps two labels. "x.example.co.uk" ends in a two-letter label after "co",
    // so it keeps three and gives "example.co.uk".
    if (labels.size() >= 3 && labels.back().size() == 2) {
        std::string_view second = labels[labels.size() - 2];
        static constexpr std::array<std::string_view, 9> kSecondLevel = {"co",  "ac",  "or",  "ne", "com",
                                                                         "net", "org", "gov", "edu"};
        if (std::find(kSecondLevel.begin(), kSecondLevel.end(), second) != kSecondLevel.end()) take = 3;
    }
    std::string out;
    for (std::size_t i = labels.size() - take; i < labels.size(); ++i) {
        if (!out.empty() || i != labels.size() - take) out += '.';
        out += labels[i];
    }
    return out;
}

// The host key passes through tags and lists, so a list of texts under "host" is redacted item by
// item. A mapping replaces it with the key of its own entry. A number, boolean or null stays as it
// is, even under a host key.
void redact_node_value(YamlValue& value, std::string_view host_key, CollectedNames& names) {
    switch (value.kind()) {
        case values::YamlKind::Tagged:
            redact_node_value(value.as_tagged().value, host_key, names);
            return;
        case values::YamlKind::Sequence:
            for (auto& e : value.as_sequence()) redact_node_value(e, host_key, names);
            return;
        case values::YamlKind::Mapping: {
            YamlMapping& m = value.as_mapping();
            for (std::size_t i = 0; i < m.size(); ++i) {
                redact_node_value(m.value_at(i), host_key_of(m.key_at(i)), names);
            }
            return;
        }
        case values::YamlKind::String: {
            if (host_key.empty()) return;
            // This view points into the string that is overwritten at the end of the case, so the
            // name has to be collected before that. Square brackets are taken off so that an IPv6
            // address is also found where it is written without them.
            std::string_view host = trim_unicode_space(value.as_string());
            while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
            while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
            if (!host.empty()) {
                std::string low = ascii_lower(host);
                // A value that is already masked is not collected, otherwise "***" itself would
                // become a name to search for.
                if (low != kMask) {
                    // Addresses are left out because the last two numbers of an IPv4 address would
                    // pass for a domain.
                    if (host_key == "server" && !is_ipv4_text(low) && !is_ipv6_text(low)) {
                        if (std::string domain = registrable_domain(low); !domain.empty()) {
                            names.domains.insert(std::move(domain));
                        }
                    }
                    names.hosts.insert(std::move(low));
                }
            }
            // Reached for blank text too: it gives no name but is replaced all the same.
            value = YamlValue(kMask);
            return;
        }
        default:
            return;
    }
}

std::vector<std::string> build_mask_list(const CollectedNames& names) {
    std::vector<std::string> list;
    // The union needs sorted input, which std::set gives, and keeps a name found in both sets
    // once, such as a server that is its own domain.
    std::set_union(names.hosts.begin(), names.hosts.end(), names.domains.begin(), names.domains.end(),
                   std::back_inserter(list));
    // Longer names have to go first. If "example.com" were replaced before "a.example.com", the
    // text would become "a.***" and the longer name could no longer match.
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    return list;
}

// Sorts the names into two groups by position in names_, which therefore must not change
// afterwards. Empty names go into neither.
HostMasker::HostMasker(std::vector<std::string> names) : names_(std::move(names)) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const std::string& n = names_[i];
        if (n.empty()) continue;
        if (!is_name_char(n.front()) || !is_name_char(n.back()) || n.find('*') != std::string::npos) {
            always_.push_back(i);
        } else {
            index_.emplace_back(hash_lower(n), i);
            longest_ = std::max(longest_, n.size());
        }
    }
    std::sort(index_.begin(), index_.end());
}

// Tries the whole-name stretches of the text, up to the longest indexed name, against the index,
// then replaces the names found. The replacement is a separate step because names overlap: in
// "a.example.com" both that name and "example.com" are found, the longer is replaced, and the
// shorter then finds nothing.
std::optional<std::string> HostMasker::mask_text(std::string_view text) const {
    // Names found whole in the text as it is; only these (and the names that
    // are always tried) can match while the replacements are made.
    std::vector<std::size_t> found;
    if (!index_.empty()) {
        for (std::size_t s = 0; s < text.size(); ++s) {
            if (!is_name_char(text[s]) || !starts_at_boundary(text, s)) continue;
            std::uint64_t h = kFnvBasis;
            std::size_t limit = std::min(text.size(), s + longest_);
            for (std::size_t e = s; e < limit; ++e) {
                // The byte is hashed before the boundary test, because a name may run across dots
                // and the hash must cover them.
                h = (h ^ static_cast<unsigned char>(codec::ascii_lower(text[e]))) * kFnvPrime;
                if (!is_name_char(text[e]) || !ends_at_boundary(text, e + 1)) continue;
                // Position 0 makes this the smallest pair with that hash, so the search lands on
                // the first of several names sharing it. The text is still compared, as different
                // names can have equal hashes.
                auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(h, std::size_t{0}));
                for (; it != index_.end() && it->first == h; ++it) {
                    if (equals_lower(text.substr(s, e + 1 - s), names_[it->second]))
                        found.push_back(it->second);
                }
            }
        }
    }
    if (found.empty() && always_.empty()) return std::nullopt;
    found.insert(found.end(), always_.begin(), always_.end());
    // Positions follow the order of the list, so sorting restores longest first, and a name that
    // occurs several times is then handled once.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::string work(text);
    bool any = false;
    // The call stands left of "||" so that it runs for all the names; the other way round, the
    // first hit would skip the rest.
    for (std::size_t i : found) any = replace_name(work, names_[i]) || any;
    if (!any) return std::nullopt;
    return work;
}

void HostMasker::mask(YamlValue& value) const {
    switch (value.kind()) {
        case values::YamlKind::Tagged:
            mask(value.as_tagged().value);
            return;
        case values::YamlKind::String:
            if (auto masked = mask_text(value.as_string())) value.as_string() = std::move(*masked);
            return;
        case values::YamlKind::Sequence:
            for (auto& e : value.as_sequence()) mask(e);
            return;
        case values::YamlKind::Mapping: {
            // Keys are masked too (a hosts entry named after a server); when
            // two keys become equal the later value takes the earlier place.
            YamlMapping& m = value.as_mapping();
            // Filled in rising position, which lets the rebuild below follow it with a single
            // cursor.
            std::vector<std::pair<std::size_t, YamlValue>> new_keys;
            for (std::size_t i = 0; i < m.size(); ++i) {
                const YamlValue& key = m.key_at(i);
                if (key.is_string()) {
                    if (auto text = mask_text(key.as_string()))
                        new_keys.emplace_back(i, YamlValue(std::move(*text)));
                } else if (!key.is_null() && !key.is_bool() && !key.is_number()) {
                    // Tagged and collection keys are masked on a copy, and the comparison tells
                    // whether anything changed.
                    YamlValue copy = key;
                    mask(copy);
                    if (!(copy == key)) new_keys.emplace_back(i, std::move(copy));
                }
                mask(m.value_at(i));
            }
            if (new_keys.empty()) return;
            YamlMapping rebuilt;
            rebuilt.reserve(m.size());
            std::size_t next = 0;
            for (std::size_t i = 0; i < m.size(); ++i) {
                YamlValue key = next < new_keys.size() && new_keys[next].first == i
                                    ? std::move(new_keys[next++].second)
                                    : m.key_at(i);
                // Two server names used as keys both become "***", so they end as one entry. The
                // values were masked in the loop above and are moved here.
                rebuilt.insert(std::move(key), std::move(m.value_at(i)));
            }
            m = std::move(rebuilt);
            return;
        }
        default:
            return;
    }
}

}  // namespace redaction

// The caller's configuration is not touched. Providers that are not mappings and payloads that are
// not lists are passed over.
YamlMapping redact_runtime_nodes(const YamlMapping& config) {
    YamlMapping copy = config;
    redaction::CollectedNames names;
    if (YamlValue* proxies = copy.find_mut("proxies"); proxies != nullptr && proxies->is_sequence()) {
        for (auto& node : proxies->as_sequence()) redaction::redact_node_value(node, {}, names);
    }
    if (YamlValue* providers = copy.find_mut("proxy-providers");
        providers != nullptr && providers->is_mapping()) {
        YamlMapping& all = providers->as_mapping();
        for (std::size_t i = 0; i < all.size(); ++i) {
            YamlMapping* provider = all.value_at(i).get_mapping();
            if (provider == nullptr) continue;
            // "URL" is the provider's address to the core as much as "url".
            if (YamlValue* url = core_value_mut(*provider, "url", KeyMatch::AnyCase)) *url = YamlValue("***");
            if (YamlValue* payload = core_value_mut(*provider, "payload", KeyMatch::AnyCase);
                payload != nullptr && payload->is_sequence()) {
                for (auto& node : payload->as_sequence()) redaction::redact_node_value(node, {}, names);
            }
        }
    }
    std::vector<std::string> list = redaction::build_mask_list(names);
    // Without names there is nothing to search for, but the copy may still hold masked provider
    // URLs.
    if (list.empty()) return copy;
    redaction::HostMasker masker(std::move(list));
    for (std::size_t i = 0; i < copy.size(); ++i) {
        const std::string* key = copy.key_at(i).untagged().get_string();
        // These three sections keep their text as the first pass left it, so a node name that
        // looks like a host still matches between proxies and groups. In the other sections the
        // values are masked, not the top-level key.
        if (key != nullptr && (*key == "proxies" || *key == "proxy-groups" || *key == "proxy-providers"))
            continue;
        masker.mask(copy.value_at(i));
    }
    return copy;
}

}  // namespace norvane::enhance
