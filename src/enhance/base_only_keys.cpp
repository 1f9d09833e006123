#include "src/enhance/base_only_keys.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <span>

#include "src/enhance/core_keys.hpp"
#include "src/enhance/text.hpp"

namespace norvane::enhance {

using values::YamlMapping;
using values::YamlSequence;
using values::YamlValue;

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

const std::string* key_text_through_tags(const YamlValue& key) {
    return key.untagged().get_string();
}

// Every entry of `m` whose key is `key` (a tagged key counts as its text),
// in any letter case when `any_case`.
std::vector<std::size_t> entries_named(const YamlMapping& m, std::string_view key, bool any_case = false) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const std::string* text = key_text_through_tags(m.key_at(i));
        if (text != nullptr && (any_case ? ascii_iequals(*text, key) : *text == key)) out.push_back(i);
    }
    return out;
}

bool is_loopback_address(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string s(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

YamlMapping* mapping_at(YamlMapping& m, std::string_view key) {
    YamlValue* v = m.find_mut(key);
    return v != nullptr ? v->untagged().get_mapping() : nullptr;
}

// "127.0.0.1:port" for "host:port" (split at the last colon, as the core's
// address reader does, the port kept as written); the address itself when
// its host is loopback already; nothing without a port part, or with an
// empty one (the core would listen on a port of its own choosing).
std::optional<std::string> loopback_form(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (is_loopback_address(address.substr(0, colon))) return std::string(address);
    if (colon + 1 == address.size()) return std::nullopt;
    return std::string(kLoopback) + std::string(address.substr(colon));
}

// A comma list of addresses, each on loopback; elements without a loopback
// form left out. Nothing when none is left.
std::optional<std::string> loopback_list(std::string_view list) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        std::string_view element =
            list.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (auto local = loopback_form(element)) {
            if (!out.empty()) out += ',';
            out += *local;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Where Go's URL reader finds the host of `url`, as [first, second): after
// the fragment ("#") and the query ("?") are cut off, the authority that
// "//" opens (after a scheme, or at the start) up to the next "/", and in
// it what follows the last "@". Nothing when it finds no authority (then
// the host is empty) or refuses the text.
std::optional<std::pair<std::size_t, std::size_t>> url_host_span(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    url = url.substr(0, url.find('#'));
    std::size_t rest = 0;
    for (std::size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return std::nullopt;
            rest = i + 1;
        }
        break;
    }
    std::size_t stop = url.find('?', rest);
    if (stop == std::string_view::npos) stop = url.size();
    std::string_view tail = url.substr(rest, stop - rest);
    if (!tail.starts_with("//") || (rest == 0 && tail.starts_with("///"))) return std::nullopt;
    std::size_t authority = rest + 2;
    std::size_t end = url.find('/', authority);
    if (end == std::string_view::npos || end > stop) end = stop;
    std::size_t at = url.substr(authority, end - authority).rfind('@');
    std::size_t host = at == std::string_view::npos ? authority : authority + at + 1;
    return std::pair{host, end};
}

// A server URL whose host (a comma list) is on loopback; nothing when the
// core would find no host or no element with a port.
std::optional<std::string> loopback_url(std::string_view url) {
    auto span = url_host_span(url);
    if (!span) return std::nullopt;
    auto [first, second] = *span;
    auto local = loopback_list(url.substr(first, second - first));
    if (!local) return std::nullopt;
    return std::string(url.substr(0, first)) + *local + std::string(url.substr(second));
}

// Removes the entries marked, keeping the order of the rest.
void erase_marked(YamlSequence& list, const std::vector<bool>& drop) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (drop[i]) continue;
        if (out != i) list[out] = std::move(list[i]);
        ++out;
    }
    list.resize(out);
}

// The DNS server listens at the address as written; an empty one is no
// server.
void bind_dns_listen(YamlMapping& dns, LoopbackBinding& out) {
    YamlValue* listen = dns.find_mut("listen");
    if (listen == nullptr) return;
    std::optional<std::string> text = core_text(*listen);
    if (!text || text->empty()) return;
    std::optional<std::string> local = loopback_form(*text);
    if (!local) {
        dns.remove("listen");
        out.dropped.emplace_back("dns.listen");
    } else if (*local != *text || !listen->is_string()) {
        *listen = YamlValue(std::move(*local));
        ++out.changed;
    }
}

constexpr std::string_view kBindingKeys[] = {"interface-name", "routing-mark"};
// A hysteria2 listener serves a folder, or reaches loopback, with it.
constexpr std::string_view kListenerServingKeys[] = {"masquerade"};

// Removes every key of `m` that the core reads as one of `names`, keeping
// the order of the rest; each is named as `where` "." key.
void remove_spellings(YamlMapping& m, std::span<const std::string_view> names, KeyMatch match,
                      const std::string& where, std::vector<std::string>& dropped) {
    auto matches = [&](const YamlValue& key) {
        const std::string* text = key_text_through_tags(key);
        if (text == nullptr) return false;
        for (std::string_view name : names)
            if (*text == name || is_core_spelling(*text, name, match)) return true;
        return false;
    };
    bool any = false;
    for (std::size_t i = 0; i < m.size() && !any; ++i) any = matches(m.key_at(i));
    if (!any) return;
    YamlMapping out;
    out.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (matches(m.key_at(i))) {
            dropped.push_back(where + "." + *key_text_through_tags(m.key_at(i)));
        } else {
            out.insert(m.key_at(i), std::move(m.value_at(i)));
        }
    }
    m = std::move(out);
}

}  // namespace

const std::vector<std::string>& base_only_keys() {
    static const std::vector<std::string> keys = {
        "external-controller-tls",
        "external-controller-unix",
        "external-ui",
        "external-ui-url",
        "external-ui-name",
        "tls",
        "authentication",
        "skip-auth-prefixes",
        "lan-allowed-ips",
        "lan-disallowed-ips",
        "bind-address",
        // The core sets the system clock from it with "write-to-system".
        "ntp",
        // The core runs iptables, ip and sysctl with it.
        "iptables",
        // All traffic bound to an interface or marked, around the user's VPN.
        "interface-name",
        "routing-mark",
        // An endpoint on the controller that asks for no secret.
        "external-doh-server",
    };
    return keys;
}

std::vector<std::string> keep_base_only_keys(YamlMapping& m, const YamlMapping& base) {
    std::vector<std::string> differing;
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> all = base_only_keys();
        all.emplace_back("allow-lan");
        return all;
    }();
    for (const std::string& key : keys) {
        // The built-in enhancements lower-case the keys: "External-UI"
        // reaches the core as "external-ui".
        auto in_profile = entries_named(m, key, true);
        if (in_profile.empty()) continue;
        auto in_base = entries_named(base, key);
        const YamlValue* base_value = in_base.empty() ? nullptr : &base.value_at(in_base.front());
        bool differs = false;
        for (std::size_t i : in_profile) differs |= base_value == nullptr || m.value_at(i) != *base_value;
        if (differs) differing.push_back(key);
        // From the back, as a removal moves the last entry into its gap. A
        // plain key the base holds stays for the base's value to replace; a
        // tagged spelling of it, or one in other letters, never stays.
        for (auto it = in_profile.rbegin(); it != in_profile.rend(); ++it) {
            const YamlValue& k = m.key_at(*it);
            if (base_value == nullptr || !k.is_string() || k.as_string() != key) m.remove_at(*it);
        }
    }
    return differing;
}

bool base_allows_lan(const YamlMapping& base) {
    const YamlValue* v = base.find("allow-lan");
    if (v == nullptr) return false;
    const YamlValue& u = v->untagged();
    return u.is_bool() && u.as_bool();
}

namespace {

// The sections, at their exact keys, whose addresses the core listens on.
void bind_listening_sections(YamlMapping& m, LoopbackBinding& out) {
    if (YamlValue* listeners = m.find_mut("listeners"); listeners && listeners->untagged().is_sequence()) {
        for (YamlValue& entry : listeners->untagged().as_sequence()) {
            YamlMapping* listener = entry.untagged().get_mapping();
            if (listener == nullptr) continue;
            // "Listen" or "LISTEN" is the listener's address to the core;
            // without "listen", which of several it reads falls by its map
            // order, so each of them ends on loopback.
            bool any = false;
            for (std::size_t k = 0; k < listener->size(); ++k) {
                const std::string* key = listener->key_at(k).untagged().get_string();
                if (key == nullptr || !is_core_spelling(*key, "listen", KeyMatch::AnyCaseDashes)) continue;
                any = true;
                YamlValue& listen = listener->value_at(k);
                std::optional<std::string> text = core_text(listen);
                if (text && is_loopback_address(*text)) continue;
                listen = YamlValue(std::string(kLoopback));
                ++out.changed;
            }
            if (!any) {
                // An absent "listen" means every address to the core.
                listener->insert(YamlValue("listen"), YamlValue(std::string(kLoopback)));
                ++out.changed;
            }
        }
    }
    if (YamlValue* tunnels = m.find_mut("tunnels"); tunnels && tunnels->untagged().is_sequence()) {
        YamlSequence& list = tunnels->untagged().as_sequence();
        std::vector<bool> drop(list.size(), false);
        for (std::size_t i = 0; i < list.size(); ++i) {
            YamlValue& entry = list[i];
            bool keep = true;
            if (YamlMapping* tunnel = entry.untagged().get_mapping()) {
                // The mapping form is not checked by the core: an absent or
                // empty address is every address.
                YamlValue* address = tunnel->find_mut("address");
                std::optional<std::string> text = address != nullptr ? core_text(*address) : std::nullopt;
                std::optional<std::string> local = text ? loopback_form(*text) : std::nullopt;
                if (!local) {
                    keep = false;
                } else if (*local != *text || !address->is_string()) {
                    *address = YamlValue(std::move(*local));
                    ++out.changed;
                }
            } else if (std::optional<std::string> line = core_text(entry)) {
                // "network,address,target[,proxy]"
                auto first = line->find(',');
                auto second = first == std::string::npos ? first : line->find(',', first + 1);
                if (second != std::string::npos) {
                    std::string_view address = std::string_view(*line).substr(first + 1, second - first - 1);
                    std::optional<std::string> local = loopback_form(address);
                    if (!local) {
                        keep = false;
                    } else if (*local != address || !entry.is_string()) {
                        entry = YamlValue(line->substr(0, first + 1) + *local + line->substr(second));
                        ++out.changed;
                    }
                }
            }
            if (!keep) {
                out.dropped.push_back("tunnels." + std::to_string(i));
                drop[i] = true;
            }
        }
        erase_marked(list, drop);
    }
    if (YamlMapping* dns = mapping_at(m, "dns")) bind_dns_listen(*dns, out);
    // The TUIC server listens on each element of its comma list, an empty
    // element (or an empty or absent "listen") being every address.
    if (YamlMapping* tuic = mapping_at(m, "tuic-server")) {
        const YamlValue* enable = tuic->find("enable");
        if (enable != nullptr && core_reads_true(*enable)) {
            YamlValue* listen = tuic->find_mut("listen");
            std::optional<std::string> text = listen != nullptr ? core_text(*listen) : std::string();
            std::optional<std::string> local = text ? loopback_list(*text) : std::nullopt;
            if (!local) {
                m.remove("tuic-server");
                out.dropped.emplace_back("tuic-server");
            } else if (*local != *text || !listen->is_string()) {
                *listen = YamlValue(std::move(*local));
                ++out.changed;
            }
        }
    }
    // The Shadowsocks and VMess servers listen on each element of the host
    // of their URL; an empty value is no server.
    for (std::string_view key : {"ss-config", "vmess-config"}) {
        YamlValue* value = m.find_mut(key);
        if (value == nullptr) continue;
        std::optional<std::string> text = core_text(*value);
        if (text && text->empty()) continue;
        std::optional<std::string> local = text ? loopback_url(*text) : std::nullopt;
        if (!local) {
            m.remove(key);
            out.dropped.emplace_back(key);
        } else if (*local != *text || !value->is_string()) {
            *value = YamlValue(std::move(*local));
            ++out.changed;
        }
    }
}

constexpr std::string_view kListeningSections[] = {"listeners",   "tunnels",   "dns",
                                                   "tuic-server", "ss-config", "vmess-config"};

// The built-in enhancements lower-case the keys, so "DNS" reaches the core
// as "dns": each other letter case of one of `sections` is judged by
// `judge` as the section it becomes, and keeps its spelling. `judge` gets
// a mapping of that section alone and gives what it changed and the names
// it dropped, which are named here in the key's own spelling. Gives the
// changes.
template <class Judge>
std::size_t in_other_letter_cases(YamlMapping& m, std::span<const std::string_view> sections,
                                  std::vector<std::string>& dropped, Judge judge) {
    std::size_t changed = 0;
    for (std::size_t i = m.size(); i-- > 0;) {
        const std::string* text = m.key_at(i).untagged().get_string();
        if (text == nullptr) continue;
        for (std::string_view section : sections) {
            if (*text == section || !ascii_iequals(*text, section)) continue;
            const std::string spelling = *text;
            YamlMapping one;
            one.insert(YamlValue(std::string(section)), std::move(m.value_at(i)));
            auto [count, names] = judge(one);
            changed += count;
            for (const std::string& name : names) dropped.push_back(spelling + name.substr(section.size()));
            if (YamlValue* kept = one.find_mut(section)) {
                m.value_at(i) = std::move(*kept);
            } else {
                m.remove_at(i);
            }
            break;
        }
    }
    return changed;
}

}  // namespace

LoopbackBinding bind_listeners_to_loopback(YamlMapping& m, bool lan_allowed) {
    LoopbackBinding out;
    if (lan_allowed) return out;
    bind_listening_sections(m, out);
    out.changed += in_other_letter_cases(m, kListeningSections, out.dropped, [](YamlMapping& one) {
        LoopbackBinding inner;
        bind_listening_sections(one, inner);
        return std::pair{inner.changed, std::move(inner.dropped)};
    });
    return out;
}

LoopbackBinding bind_dns_settings_to_loopback(YamlMapping& file, bool lan_allowed) {
    LoopbackBinding out;
    if (lan_allowed) return out;
    // Its DNS keys as the chain takes them: those under "dns", or, without
    // that key, the file's own.
    if (YamlValue* dns = file.find_mut("dns")) {
        if (YamlMapping* keys = dns->get_mapping()) bind_dns_listen(*keys, out);
        return out;
    }
    bind_dns_listen(file, out);
    return out;
}

YamlMapping base_entry_sections(const YamlMapping& base) {
    YamlMapping out;
    for (std::string_view key : {"listeners", "proxies", "proxy-groups", "proxy-providers"}) {
        if (const YamlValue* v = base.find(key)) out.insert(YamlValue(key), v->untagged());
    }
    return out;
}

namespace {

// drop_base_only_entries for the sections at their exact keys.
std::vector<std::string> drop_in_sections(YamlMapping& config, const YamlMapping& base_sections) {
    std::vector<std::string> dropped;
    auto base_list = [&](std::string_view key) -> const YamlSequence* {
        const YamlValue* v = base_sections.find(key);
        return v != nullptr ? v->get_sequence() : nullptr;
    };
    auto in_base = [](const YamlSequence* list, const YamlValue& entry) {
        return list != nullptr && std::find(list->begin(), list->end(), entry) != list->end();
    };
    auto proxies = [&](YamlValue* list_value, const YamlSequence* base, const std::string& where) {
        YamlSequence* list = list_value != nullptr ? list_value->untagged().get_sequence() : nullptr;
        if (list == nullptr) return;
        for (std::size_t i = 0; i < list->size(); ++i) {
            YamlMapping* proxy = (*list)[i].untagged().get_mapping();
            if (proxy == nullptr || in_base(base, (*list)[i])) continue;
            remove_spellings(*proxy, kBindingKeys, KeyMatch::AnyCaseDashes, where + "." + std::to_string(i),
                             dropped);
        }
    };

    if (YamlValue* value = config.find_mut("listeners")) {
        if (YamlSequence* list = value->untagged().get_sequence()) {
            const YamlSequence* base = base_list("listeners");
            std::vector<bool> drop(list->size(), false);
            for (std::size_t i = 0; i < list->size(); ++i) {
                YamlValue& entry = (*list)[i];
                YamlMapping* listener = entry.untagged().get_mapping();
                if (listener != nullptr && !in_base(base, entry)) {
                    // The core reads the type exactly, and makes a device for "tun".
                    const YamlValue* type = listener->find("type");
                    if (type != nullptr && core_text(*type) == std::optional<std::string>("tun")) {
                        dropped.push_back("listeners." + std::to_string(i));
                        drop[i] = true;
                        continue;
                    }
                    remove_spellings(*listener, kListenerServingKeys, KeyMatch::AnyCaseDashes,
                                     "listeners." + std::to_string(i), dropped);
                }
            }
            erase_marked(*list, drop);
        }
    }
    proxies(config.find_mut("proxies"), base_list("proxies"), "proxies");
    if (YamlValue* value = config.find_mut("proxy-groups")) {
        if (YamlSequence* list = value->untagged().get_sequence()) {
            const YamlSequence* base = base_list("proxy-groups");
            for (std::size_t i = 0; i < list->size(); ++i) {
                YamlMapping* group = (*list)[i].untagged().get_mapping();
                if (group == nullptr || in_base(base, (*list)[i])) continue;
                remove_spellings(*group, kBindingKeys, KeyMatch::AnyCase, "proxy-groups." + std::to_string(i),
                                 dropped);
            }
        }
    }
    if (YamlMapping* providers = mapping_at(config, "proxy-providers")) {
        const YamlValue* base_value = base_sections.find("proxy-providers");
        const YamlMapping* base = base_value != nullptr ? base_value->get_mapping() : nullptr;
        for (std::size_t i = 0; i < providers->size(); ++i) {
            YamlMapping* provider = providers->value_at(i).untagged().get_mapping();
            if (provider == nullptr) continue;
            const std::string* name = key_text_through_tags(providers->key_at(i));
            std::string where =
                "proxy-providers." + (name != nullptr ? *name : "[" + std::to_string(i) + "]");
            if (base != nullptr && name != nullptr) {
                const YamlValue* own = base->find(*name);
                if (own != nullptr && *own == providers->value_at(i)) continue;
            }
            // Every spelling of "override": of several, the core takes any.
            for (std::size_t k = 0; k < provider->size(); ++k) {
                const std::string* key = key_text_through_tags(provider->key_at(k));
                if (key == nullptr || !is_core_spelling(*key, "override", KeyMatch::AnyCase)) continue;
                if (YamlMapping* overrides = provider->value_at(k).untagged().get_mapping())
                    remove_spellings(*overrides, kBindingKeys, KeyMatch::AnyCase, where + "." + *key,
                                     dropped);
            }
            proxies(core_value_mut(*provider, "payload", KeyMatch::AnyCase), nullptr, where + ".payload");
        }
    }
    return dropped;
}

constexpr std::string_view kEntrySections[] = {"listeners", "proxies", "proxy-groups", "proxy-providers"};

}  // namespace

std::vector<std::string> drop_base_only_entries(YamlMapping& config, const YamlMapping& base_sections) {
    std::vector<std::string> dropped = drop_in_sections(config, base_sections);
    in_other_letter_cases(config, kEntrySections, dropped, [&base_sections](YamlMapping& one) {
        return std::pair{std::size_t{0}, drop_in_sections(one, base_sections)};
    });
    return dropped;
}

}  // namespace norvane::enhance
