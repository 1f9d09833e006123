/*
 * Turns a parsed configuration document into a CoreConfig and applies later changes to its general
 * settings. read_core_config starts from default_general, lets read_general overlay the document,
 * and then adds outbounds, providers, groups, listeners and rules. The order matters, because
 * later stages check their references against names and providers gathered by earlier ones. The
 * small typed readers leave their output alone when a key is absent or null, so whatever the
 * caller put there beforehand is the default. The first failure ends the whole read and no partial
 * configuration is returned. patch_general works on the finished general object with similar
 * checks, but answers with a bool instead of a message.
 */
#include "tests/support/stub-core/config.hpp"

#include "tests/support/stub-core/options.hpp"
#include "tests/support/stub-core/util.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

namespace norvane::stub_core {

namespace {

// A row of the tables below: the spelling in the configuration and the type name stored for it.
// Both point to string literals, so nothing is owned.
struct NamePair {
    const char* from;
    const char* to;
};

// Keys must be lower case here, since proxy_type_name lowers its argument before the search.
const NamePair kProxyTypes[] = {
    {"ss", "Shadowsocks"},
    {"ssr", "ShadowsocksR"},
    {"snell", "Snell"},
    {"socks5", "Socks5"},
    {"http", "Http"},
    {"vmess", "Vmess"},
    {"vless", "Vless"},
    {"trojan", "Trojan"},
    {"hysteria", "Hysteria"},
    {"hysteria2", "Hysteria2"},
    {"wireguard", "WireGuard"},
    {"tuic", "Tuic"},
    {"ssh", "Ssh"},
    {"mieru", "Mieru"},
    {"anytls", "AnyTLS"},
    {"direct", "Direct"},
    {"reject", "Reject"},
    {"dns", "Dns"},
};

// Searched with the type exactly as configured, so "Select" is an unsupported group type while
// "select" is found.
const NamePair kGroupTypes[] = {
    {"select", "Selector"},          {"url-test", "URLTest"}, {"fallback", "Fallback"},
    {"load-balance", "LoadBalance"}, {"relay", "Relay"},
};

// Searched without changing case, so rule types must be written in upper case. The names on the
// right are also what read_core_config compares with ("Match", "SubRules", "RuleSet", "GeoIP",
// "GeoSite"); renaming one here silently disables its branch there.
const NamePair kRuleTypes[] = {
    {"DOMAIN", "Domain"},
    {"DOMAIN-SUFFIX", "DomainSuffix"},
    {"DOMAIN-KEYWORD", "DomainKeyword"},
    {"DOMAIN-REGEX", "DomainRegex"},
    {"DOMAIN-WILDCARD", "DomainWildcard"},
    {"GEOSITE", "GeoSite"},
    {"GEOIP", "GeoIP"},
    {"SRC-GEOIP", "SrcGeoIP"},
    {"IP-ASN", "IPASN"},
    {"SRC-IP-ASN", "SrcIPASN"},
    {"IP-CIDR", "IPCIDR"},
    {"IP-CIDR6", "IPCIDR"},
    {"SRC-IP-CIDR", "SrcIPCIDR"},
    {"IP-SUFFIX", "IPSuffix"},
    {"SRC-IP-SUFFIX", "SrcIPSuffix"},
    {"SRC-PORT", "SrcPort"},
    {"DST-PORT", "DstPort"},
    {"IN-PORT", "InPort"},
    {"IN-USER", "InUser"},
    {"IN-NAME", "InName"},
    {"IN-TYPE", "InType"},
    {"PROCESS-NAME", "ProcessName"},
    {"PROCESS-PATH", "ProcessPath"},
    {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
    {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
    {"MATCH", "Match"},
    {"RULE-SET", "RuleSet"},
    {"NETWORK", "Network"},
    {"DSCP", "DSCP"},
    {"UID", "Uid"},
    {"SUB-RULE", "SubRules"},
    {"AND", "AND"},
    {"OR", "OR"},
    {"NOT", "NOT"},
};

// A linear search in which the first matching row wins. The result is a copy, and nullopt leaves
// the wording of the error to the caller.
std::optional<std::string> lookup(std::span<const NamePair> table, std::string_view key) {
    for (const auto& p : table)
        if (key == p.from) return std::string(p.to);
    return std::nullopt;
}

// The type name of a YAML value the way the core's decoder names it in errors.
std::string kind_of(const ojson& v) {
    if (v.is_string()) return "!!str";
    if (v.is_boolean()) return "!!bool";
    // Integers have to be tested before numbers in general, because is_number is true for integers
    // too and would label them as floats.
    if (v.is_number_integer()) return "!!int";
    if (v.is_number()) return "!!float";
    if (v.is_array()) return "!!seq";
    if (v.is_object()) return "!!map";
    return "!!null";
}

// Strings appear without quotes and other values as JSON: the text abc stays abc, and a list of 1
// and 2 becomes [1,2].
std::string shown(const ojson& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// For the key port with the text abc and the wanted type int, the message reads: yaml: unmarshal
// errors: port: cannot unmarshal !!str `abc` into int.
Failure decode_error(const std::string& key, const ojson& v, const char* want) {
    return Failure(fmt::format("yaml: unmarshal errors: {}: cannot unmarshal {} `{}` into {}", key,
                               kind_of(v), shown(v), want));
}

// Typed reads of optional keys; absent or null keeps the default.
Status read_int(const ojson& m, const std::string& key, std::int64_t& out, KeyRule rule = KeyRule::exact) {
    const ojson* it = find_key(m, key, rule);
    if (it == nullptr || it->is_null()) return {};
    // A float such as 1.0 is refused as well, rather than being rounded.
    if (!it->is_number_integer()) return std::unexpected(decode_error(key, *it, "int"));
    out = it->get<std::int64_t>();
    return {};
}

// Accepts real booleans only; the number 1 or the text "true" is a decode error.
Status read_bool(const ojson& m, const std::string& key, bool& out, KeyRule rule = KeyRule::exact) {
    const ojson* it = find_key(m, key, rule);
    if (it == nullptr || it->is_null()) return {};
    if (!it->is_boolean()) return std::unexpected(decode_error(key, *it, "bool"));
    out = it->get<bool>();
    return {};
}

// More lenient than the integer and boolean readers: a secret configured as the number 1234 is
// read as the text "1234". Lists and mappings still fail.
Status read_text(const ojson& m, const std::string& key, std::string& out, KeyRule rule = KeyRule::exact) {
    const ojson* it = find_key(m, key, rule);
    if (it == nullptr || it->is_null()) return {};
    if (it->is_string()) {
        out = it->get<std::string>();
    } else if (it->is_number() || it->is_boolean()) {
        out = it->dump();  // YAML scalars decode into strings
    } else {
        return std::unexpected(decode_error(key, *it, "string"));
    }
    return {};
}

Status read_texts(const ojson& m, const std::string& key, std::vector<std::string>& out,
                  KeyRule rule = KeyRule::exact) {
    const ojson* it = find_key(m, key, rule);
    if (it == nullptr || it->is_null()) return {};
    if (!it->is_array()) return std::unexpected(decode_error(key, *it, "[]string"));
    // A list that is present replaces the default even when it is empty. After a failure further
    // down, out may be partly filled, so callers must not use it then.
    out.clear();
    for (const auto& e : *it) {
        if (e.is_object() || e.is_array()) return std::unexpected(decode_error(key, e, "string"));
        out.push_back(shown(e));
    }
    return {};
}

bool valid_cidr(const std::string& text) {
    auto slash = text.find('/');
    if (slash == std::string::npos) return false;
    std::string addr = text.substr(0, slash), bits = text.substr(slash + 1);
    // These tests also protect std::stoi, which throws on text without digits and on values out of
    // range; after them the number is at most 999.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = std::stoi(bits);
    // Sixteen bytes hold the larger of the two results, an IPv6 address.
    unsigned char buf[16];
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
    if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
    return false;
}

// The modification time as text. If the file cannot be examined, the result is a year 1 timestamp
// instead of an error, so a provider without a file still has a well-formed time.
std::string file_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "0001-01-01T00:00:00Z";
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return rfc3339_nano(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

// Follows symbolic links and is true for regular files only, so a directory at the path counts as
// absent.
bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// These entries are more than defaults. read_general reads the current value of a key out of this
// object before overlaying it, so removing a key that it lists makes the typed get throw.
// merge_section also uses the presence of a key in tun and tuic-server to decide whether an empty
// value is stored.
ojson default_general() {
    ojson g = ojson::object();
    g["port"] = 0;
    g["socks-port"] = 0;
    g["redir-port"] = 0;
    g["tproxy-port"] = 0;
    g["mixed-port"] = 0;
    g["tun"] = ojson{{"enable", false},     {"device", ""},
                     {"stack", "gVisor"},   {"dns-hijack", ojson::array()},
                     {"auto-route", false}, {"auto-detect-interface", false},
                     {"file-descriptor", 0}};
    g["tuic-server"] = ojson{{"enable", false}, {"listen", ""}, {"certificate", ""}, {"private-key", ""}};
    g["ss-config"] = "";
    g["vmess-config"] = "";
    // Stays null unless the document supplies a list, which keeps "not configured" distinct from
    // an empty list.
    g["authentication"] = nullptr;
    g["skip-auth-prefixes"] = ojson::array({"127.0.0.1/8", "::1/128"});
    g["lan-allowed-ips"] = ojson::array({"0.0.0.0/0", "::/0"});
    g["lan-disallowed-ips"] = ojson::array();
    g["allow-lan"] = false;
    g["bind-address"] = "*";
    g["inbound-tfo"] = false;
    g["inbound-mptcp"] = false;
    g["mode"] = "rule";
    g["unified-delay"] = false;
    g["log-level"] = "info";
    g["ipv6"] = true;
    g["interface-name"] = "";
    g["routing-mark"] = 0;
    g["geox-url"] = ojson{{"geo-ip", ""}, {"mmdb", ""}, {"asn", ""}, {"geo-site", ""}};
    g["geo-auto-update"] = false;
    g["geo-update-interval"] = 24;
    g["geodata-mode"] = false;
    g["geodata-loader"] = "memconservative";
    g["geosite-matcher"] = "succinct";
    g["tcp-concurrent"] = false;
    g["find-process-mode"] = "strict";
    g["sniffing"] = false;
    g["global-client-fingerprint"] = "";
    g["global-ua"] = "clash.meta/stub";
    g["etag-support"] = true;
    g["keep-alive-idle"] = 0;
    g["keep-alive-interval"] = 0;
    g["disable-keep-alive"] = false;
    return g;
}

// Matches in any case and returns the one spelling that is stored: "GVISOR" becomes "gVisor".
// Other names give nullopt.
std::optional<std::string> tun_stack(std::string_view s) {
    std::string l = to_lower(s);
    if (l == "gvisor") return "gVisor";
    if (l == "system") return "System";
    if (l == "mixed") return "Mixed";
    return std::nullopt;
}

// Copies the keys of a tun or tuic-server mapping over the defaults; empty
// values of keys that are not shown always are left out.
Status merge_section(ojson& section, const ojson& in, const std::string& name) {
    // A section key with nothing after it arrives as null and keeps the defaults; any other value
    // that is not a mapping is an error.
    if (in.is_null()) return {};
    if (!in.is_object()) return std::unexpected(decode_error(name, in, "map"));
    for (auto it = in.begin(); it != in.end(); ++it) {
        const std::string& k = it.key();
        // The stack is the one value that is checked and respelled; the remaining keys are copied
        // without a type check.
        if (name == "tun" && k == "stack") {
            if (!it->is_string()) return std::unexpected(decode_error("tun.stack", *it, "string"));
            auto stack = tun_stack(it->get<std::string>());
            if (!stack) return fail(fmt::format("invalid tun stack: {}", it->get<std::string>()));
            section[k] = *stack;
            continue;
        }
        // With the defaults of tun, an empty "device" is stored because that key exists already,
        // while an empty text under a key unknown to the defaults is dropped. False and 0 do not
        // count as empty.
        bool shown_always = section.contains(k);
        bool empty = it->is_null() || (it->is_string() && it->get<std::string>().empty()) ||
                     (it->is_array() && it->empty()) || (it->is_object() && it->empty());
        if (empty && !shown_always) continue;
        section[k] = *it;
    }
    return {};
}

// Overlays the document on g, which must already hold the result of default_general. It stops at
// the first bad value and leaves g partly updated, so the caller has to discard g on failure.
Status read_general(const ojson& doc, ojson& g) {
    for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "routing-mark",
                            "keep-alive-idle", "keep-alive-interval", "geo-update-interval"}) {
        // Seeding v with the current value makes an absent key write the same value back.
        std::int64_t v = g[key].get<std::int64_t>();
        if (auto s = read_int(doc, key, v); !s) return s;
        g[key] = v;
    }
    for (const char* key :
         {"allow-lan", "ipv6", "unified-delay", "tcp-concurrent", "geodata-mode", "geo-auto-update",
          "inbound-tfo", "inbound-mptcp", "etag-support", "disable-keep-alive"}) {
        bool v = g[key].get<bool>();
        if (auto s = read_bool(doc, key, v); !s) return s;
        g[key] = v;
    }
    for (const char* key : {"bind-address", "interface-name", "global-client-fingerprint", "global-ua",
                            "geodata-loader", "geosite-matcher", "ss-config", "vmess-config"}) {
        std::string v = g[key].get<std::string>();
        if (auto s = read_text(doc, key, v); !s) return s;
        g[key] = v;
    }
    for (const char* key : {"skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips"}) {
        auto it = doc.find(key);
        // Absent keys must be skipped here: v starts out empty, so going on would replace the
        // default list with an empty one. An explicit empty list does replace it.
        if (it == doc.end() || it->is_null()) continue;
        std::vector<std::string> v;
        if (auto s = read_texts(doc, key, v); !s) return s;
        // A single bad prefix fails the whole configuration, and the message names both the key
        // and the offending text.
        for (const auto& c : v)
            if (!valid_cidr(c))
                return fail(fmt::format("invalid {}: netip.ParsePrefix(\"{}\"): bad prefix", key, c));
        g[key] = v;
    }
    if (auto it = doc.find("authentication"); it != doc.end() && !it->is_null()) {
        std::vector<std::string> v;
        if (auto s = read_texts(doc, "authentication", v); !s) return s;
        g["authentication"] = v;
    }
    std::string mode = "rule";
    if (auto s = read_text(doc, "mode", mode); !s) return s;
    // Lowered before the comparison, so "Global" is accepted and stored as "global"; the error
    // message shows the lowered form too.
    mode = to_lower(mode);
    if (mode != "rule" && mode != "global" && mode != "direct")
        return fail(fmt::format("invalid mode: {}", mode));
    g["mode"] = mode;
    std::string level = "info";
    if (auto s = read_text(doc, "log-level", level); !s) return s;
    level = to_lower(level);
    // Only levels that parse_log_level knows get stored. read_core_config relies on this when it
    // parses the stored level again.
    if (!parse_log_level(level)) return fail(fmt::format("invalid log-level: {}", level));
    g["log-level"] = level;
    std::string fpm = "strict";
    if (auto s = read_text(doc, "find-process-mode", fpm); !s) return s;
    fpm = to_lower(fpm);
    if (fpm != "strict" && fpm != "always" && fpm != "off")
        return fail(fmt::format("invalid find-process-mode: {}", fpm));
    g["find-process-mode"] = fpm;
    // Of the sniffer mapping only "enable" is used, and it is stored under a different key,
    // "sniffing". A sniffer value that is not a mapping is ignored.
    if (auto it = doc.find("sniffer"); it != doc.end() && it->is_object()) {
        bool on = false;
        if (auto s = read_bool(*it, "enable", on); !s) return s;
        g["sniffing"] = on;
    }
    // Unlike sniffer, a tun value of the wrong type is an error, which merge_section reports.
    if (auto it = doc.find("tun"); it != doc.end())
        if (auto s = merge_section(g["tun"], *it, "tun"); !s) return s;
    if (auto it = doc.find("tuic-server"); it != doc.end())
        if (auto s = merge_section(g["tuic-server"], *it, "tuic-server"); !s) return s;
    if (auto it = doc.find("geox-url"); it != doc.end() && it->is_object()) {
        for (const char* key : {"geo-ip", "mmdb", "asn", "geo-site"}) {
            std::string v;
            if (auto s = read_text(*it, key, v); !s) return s;
            g["geox-url"][key] = v;
        }
    }
    return {};
}

// Reads one node of a list. Keys match in any letter case and with underscores for dashes, so
// udp_over_tcp sets the same field as udp-over-tcp. The index counts from 0 and serves only the
// error messages.
Result<Proxy> read_node(const ojson& entry, std::size_t index) {
    if (!entry.is_object()) return fail(fmt::format("proxy {}: expected a mapping", index));
    constexpr KeyRule kRule = KeyRule::any_case_dashes;
    Proxy p;
    p.kind = ProxyKind::node;
    std::string type;
    if (auto s = read_text(entry, "name", p.name, kRule); !s) return std::unexpected(s.error());
    if (auto s = read_text(entry, "type", type, kRule); !s) return std::unexpected(s.error());
    if (type.empty()) return fail(fmt::format("proxy {}: missing type", index));
    // The type is settled before the name is checked, so a node that lacks both is reported for
    // its missing type.
    auto name = proxy_type_name(type);
    if (!name) return fail(fmt::format("proxy {}: unsupport proxy type: {}", index, type));
    if (p.name.empty()) return fail(fmt::format("proxy {}: missing name", index));
    p.type = *name;
    // Generated anew on each read, so a node does not keep its id when the same configuration is
    // read again.
    p.id = uuid_v4();
    Status st;
    // Keeps the first failure only. Later reads still run, but their errors are dropped, so the
    // message concerns the earliest bad key in the order below.
    auto run = [&](Status s) {
        if (st && !s) st = s;
    };
    run(read_bool(entry, "udp", p.udp, kRule));
    run(read_bool(entry, "udp-over-tcp", p.uot, kRule));
    run(read_bool(entry, "xudp", p.xudp, kRule));
    run(read_bool(entry, "tfo", p.tfo, kRule));
    run(read_bool(entry, "mptcp", p.mptcp, kRule));
    run(read_text(entry, "interface-name", p.interface_name, kRule));
    run(read_text(entry, "dialer-proxy", p.dialer_proxy, kRule));
    run(read_int(entry, "routing-mark", p.routing_mark, kRule));
    run(read_text(entry, "private-key", p.private_key, kRule));
    run(read_text(entry, "certificate", p.certificate, kRule));
    run(read_text(entry, "ca", p.ca, kRule));
    if (const ojson* smux = find_key(entry, "smux", kRule); smux != nullptr && smux->is_object())
        run(read_bool(*smux, "enabled", p.smux, kRule));
    // Comes after the read of "xudp" on purpose: a packet-encoding of xudp turns the flag on even
    // if xudp was set to false.
    if (const ojson* enc = find_key(entry, "packet-encoding", kRule);
        enc != nullptr && enc->is_string() && *enc == "xudp")
        p.xudp = true;
    if (!st) return std::unexpected(st.error().context(fmt::format("proxy {}", index)));
    return p;
}

// Null means an empty list, which lets callers pass a missing key straight through. One bad node
// fails the whole list; where appears only in the message about a wrong type.
Result<std::vector<Proxy>> read_node_list(const ojson& list, const std::string& where) {
    std::vector<Proxy> out;
    if (list.is_null()) return out;
    if (!list.is_array()) return fail(fmt::format("{}: expected a list", where));
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto p = read_node(list[i], i);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

// Splits a rule line into type, payload, target and options; logical rules
// keep their parenthesised payload whole.
std::vector<std::string> split_rule(const std::string& line) {
    // A comma splits only outside parentheses. "AND,((NETWORK,udp),(DST-PORT,443)),DIRECT" gives
    // three parts: AND, the whole parenthesised text, and DIRECT.
    std::vector<std::string> parts;
    std::string cur;
    int depth = 0;
    for (char c : line) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // Runs even for an empty line, so the result has at least one part. read_core_config reads the
    // first part without checking and depends on this.
    parts.push_back(cur);
    // Trims spaces and tabs around the parts; a part made of blanks alone becomes empty but keeps
    // its place.
    for (auto& p : parts) {
        auto b = p.find_first_not_of(" \t");
        auto e = p.find_last_not_of(" \t");
        p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
    }
    return parts;
}

// Counts the entries of a rule file without validating them. A missing file, a document that does
// not load, or a format other than the two handled here counts as 0, so a rule file cannot fail
// the configuration here.
std::int64_t count_rules_in_file(const std::string& path, const std::string& format,
                                 const DocumentLoader& load) {
    if (!file_exists(path)) return 0;
    if (format == "YamlRule") {
        auto doc = load(path);
        if (!doc || !doc->is_object()) return 0;
        auto it = doc->find("payload");
        return it != doc->end() && it->is_array() ? static_cast<std::int64_t>(it->size()) : 0;
    }
    if (format == "TextRule") {
        std::ifstream in(path);
        std::string line;
        std::int64_t n = 0;
        while (std::getline(in, line)) {
            // The carriage return is among the blanks so that an empty line in a file with CRLF
            // endings is not counted. Lines whose first visible character is # are comments.
            auto b = line.find_first_not_of(" \t\r");
            if (b != std::string::npos && line[b] != '#') ++n;
        }
        return n;
    }
    return 0;
}

// One key against a field name (ASCII), compared as Unicode case folding
// does: besides ASCII letters of either case only the Kelvin sign (for "k")
// and the long "ſ" (for "s") fold to an ASCII letter.
bool folds_to(std::string_view key, std::string_view name, bool dashes) {
    // The UTF-8 bytes of the two special characters, three and two long, which is why the position
    // in the key can advance faster than the position in the name.
    constexpr std::string_view kelvin = "\xE2\x84\xAA", long_s = "\xC5\xBF";
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // With dashes set, "Interface_Name" folds to "interface-name"; without it, the underscore
    // makes the comparison fail.
    std::size_t k = 0;
    for (char n : name) {
        if (k >= key.size()) return false;
        char c = key[k];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (dashes && c == '_') c = '-';
            if (lower(c) != lower(n)) return false;
            ++k;
        } else if (lower(n) == 'k' && key.substr(k).starts_with(kelvin)) {
            k += kelvin.size();
        } else if (lower(n) == 's' && key.substr(k).starts_with(long_s)) {
            k += long_s.size();
        } else {
            return false;
        }
    }
    // The key must be used up as well, otherwise "type2" would match "type".
    return k == key.size();
}

}  // namespace

// An exact spelling wins over a folded one wherever it stands; among folded matches the first in
// iteration order is taken. The result points into m, so it is valid only while m lives unchanged.
// A value that is not a mapping gives null.
const ojson* find_key(const ojson& m, std::string_view key, KeyRule rule) {
    if (!m.is_object()) return nullptr;
    if (auto it = m.find(std::string(key)); it != m.end()) return &*it;
    if (rule == KeyRule::exact) return nullptr;
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (folds_to(it.key(), key, rule == KeyRule::any_case_dashes)) return &*it;
    }
    return nullptr;
}

// Accepts any letter case: "SS" and "ss" both give "Shadowsocks".
std::optional<std::string> proxy_type_name(std::string_view config_type) {
    return lookup(kProxyTypes, to_lower(config_type));
}

// Case matters here, unlike for proxy types: "domain" gives nullopt.
std::optional<std::string> rule_type_name(std::string_view config_type) {
    return lookup(kRuleTypes, config_type);
}

// Searches proxies from the front and returns null for an unknown name. The pointer refers to an
// element of the vector, so adding a proxy may invalidate it.
const Proxy* CoreConfig::find(std::string_view name) const {
    for (const auto& p : proxies)
        if (p.name == name) return &p;
    return nullptr;
}

// The same search for callers that change the entry in place; the limit on how long the pointer
// stays valid applies here too.
Proxy* CoreConfig::find(std::string_view name) {
    for (auto& p : proxies)
        if (p.name == name) return &p;
    return nullptr;
}

// The port after defaults, document and patches have been applied; 0 when nothing has set it.
int CoreConfig::mixed_port() const {
    return general.value("mixed-port", 0);
}

// The home directory resolves the paths of provider files, and load parses the YAML files among
// them. Files are read, but nothing is downloaded or opened for listening.
Result<CoreConfig> read_core_config(const ojson& doc_in, const std::string& home,
                                    const DocumentLoader& load) {
    // A null document is treated as an empty mapping and so yields the defaults. The empty object
    // is a named local because doc is a reference that may refer to it until the function ends.
    const ojson empty = ojson::object();
    const ojson& doc = doc_in.is_null() ? empty : doc_in;
    if (!doc.is_object()) return fail("yaml: unmarshal errors: cannot unmarshal the document into a mapping");
    CoreConfig cfg;
    cfg.general = default_general();
    if (auto s = read_general(doc, cfg.general); !s) return std::unexpected(s.error());
    // Dereferenced without a test, because read_general has already refused levels that do not
    // parse.
    cfg.log_level = *parse_log_level(cfg.general["log-level"].get<std::string>());

    Status st;
    // Remembers the first failure so that the reads below can be listed plainly and checked once
    // after the last of them.
    auto run = [&](Status s) {
        if (st && !s) st = s;
    };
    run(read_text(doc, "external-controller", cfg.external_controller));
    run(read_text(doc, "external-controller-unix", cfg.external_controller_unix));
    run(read_text(doc, "secret", cfg.secret));
    if (auto it = doc.find("external-controller-cors"); it != doc.end() && it->is_object()) {
        run(read_texts(*it, "allow-origins", cfg.cors.origins));
        run(read_bool(*it, "allow-private-network", cfg.cors.private_network));
    }
    if (auto it = doc.find("profile"); it != doc.end() && it->is_object())
        run(read_bool(*it, "store-selected", cfg.store_selected));
    if (!st) return std::unexpected(st.error());
    // Stored as it stands, without looking at its content, so a mistake in it does not fail this
    // function.
    if (auto it = doc.find("stub-core"); it != doc.end()) cfg.behaviour = *it;

    // Built-in outbounds first, then the configured nodes.
    for (const auto& [name, type] : {std::pair{"DIRECT", "Direct"}, std::pair{"REJECT", "Reject"},
                                     std::pair{"REJECT-DROP", "RejectDrop"}, std::pair{"PASS", "Pass"},
                                     std::pair{"COMPATIBLE", "Compatible"}}) {
        Proxy p;
        p.name = name;
        p.type = type;
        p.kind = ProxyKind::builtin;
        p.udp = true;
        cfg.proxies.push_back(std::move(p));
    }
    // The names taken so far, by built-ins, nodes and groups alike. Seeding it with the built-ins
    // makes a configured node called DIRECT a duplicate.
    std::set<std::string> names;
    for (const auto& p : cfg.proxies) names.insert(p.name);
    // Names of the nodes listed directly under "proxies", in document order. They fill the default
    // provider, the include-all options of groups, and GLOBAL.
    std::vector<std::string> config_nodes;
    {
        // The contains test is required: on a const object the subscript operator must not be used
        // with a key that is absent.
        auto nodes = read_node_list(doc.contains("proxies") ? doc["proxies"] : ojson(), "proxies");
        if (!nodes) return std::unexpected(nodes.error());
        for (auto& n : *nodes) {
            // The name has to be registered and copied before the move below empties the node.
            if (!names.insert(n.name).second)
                return fail(fmt::format("proxy {} is the duplicate name", n.name));
            config_nodes.push_back(n.name);
            cfg.proxies.push_back(std::move(n));
        }
    }

    // Proxy providers; "default" holds the configured nodes.
    {
        ProxyProvider def;
        def.name = "default";
        def.vehicle = "Compatible";
        def.proxies = config_nodes;
        cfg.proxy_providers.push_back(def);
    }
    if (auto it = doc.find("proxy-providers"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(decode_error("proxy-providers", *it, "map"));
        for (auto pit = it->begin(); pit != it->end(); ++pit) {
            const std::string& pname = pit.key();
            const ojson& m = *pit;
            if (!m.is_object())
                return fail(fmt::format("parse proxy provider {} error: expected a mapping", pname));
            constexpr KeyRule kRule = KeyRule::any_case;
            ProxyProvider prov;
            prov.name = pname;
            std::string type, path;
            if (auto s = read_text(m, "type", type, kRule); !s) return std::unexpected(s.error());
            if (auto s = read_text(m, "path", path, kRule); !s) return std::unexpected(s.error());
            // Keeps the path as configured. The default that is filled in below for an http
            // provider serves only to find the file, so this field stays empty in that case.
            prov.path = path;
            ojson nodes_doc;
            if (type == "inline") {
                prov.vehicle = "Inline";
                prov.updated_at = rfc3339_nano(std::chrono::system_clock::now());
                const ojson* payload = find_key(m, "payload", kRule);
                nodes_doc = payload != nullptr ? *payload : ojson::array();
            } else if (type == "file" || type == "http") {
                prov.vehicle = type == "file" ? "File" : "HTTP";
                // An http provider named air without a path is looked up at proxies/air.yaml below
                // the home directory.
                if (path.empty() && type == "http") path = "proxies/" + pname + ".yaml";
                if (path.empty())
                    return fail(fmt::format("parse proxy provider {} error: missing path", pname));
                std::string full = join_path(home, path);
                // An existing file is loaded for both types. When it is missing, a file provider
                // is an error, whereas an http provider simply starts without nodes and without an
                // update time.
                if (file_exists(full)) {
                    auto loaded = load(full);
                    if (!loaded)
                        return std::unexpected(
                            loaded.error().context(fmt::format("parse proxy provider {} error", pname)));
                    // A file that loads but has no "proxies" key leaves nodes_doc null, which
                    // read_node_list turns into an empty list.
                    if (loaded->is_object() && loaded->contains("proxies")) nodes_doc = (*loaded)["proxies"];
                    prov.updated_at = file_time(full);
                } else if (type == "file") {
                    return fail(fmt::format(
                        "parse proxy provider {} error: open {}: no such file or directory", pname, full));
                }
            } else {
                return fail(
                    fmt::format("parse proxy provider {} error: unsupport vehicle type: {}", pname, type));
            }
            if (const ojson* hc = find_key(m, "health-check", kRule); hc != nullptr && hc->is_object()) {
                if (auto s = read_text(*hc, "url", prov.test_url, kRule); !s)
                    return std::unexpected(s.error());
                if (auto s = read_text(*hc, "expected-status", prov.expected_status, kRule); !s)
                    return std::unexpected(s.error());
            }
            auto nodes = read_node_list(nodes_doc, "proxy provider " + pname);
            if (!nodes) return std::unexpected(nodes.error());
            for (auto& n : *nodes) {
                n.provider = pname;
                // The provider lists the name even if it is already taken. In that case the proxy
                // added earlier stays and this node is dropped without an error, unlike a
                // duplicate under "proxies", which fails.
                prov.proxies.push_back(n.name);
                if (names.insert(n.name).second) cfg.proxies.push_back(std::move(n));
            }
            cfg.proxy_providers.push_back(std::move(prov));
        }
    }

    // Groups: names first, so that members may refer to groups defined later.
    const ojson* groups = nullptr;
    if (auto it = doc.find("proxy-groups"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(decode_error("proxy-groups", *it, "[]map"));
        groups = &*it;
        for (std::size_t i = 0; i < groups->size(); ++i) {
            const ojson& g = (*groups)[i];
            if (!g.is_object()) return fail(fmt::format("proxy group[{}]: expected a mapping", i));
            std::string name;
            if (auto s = read_text(g, "name", name); !s) return std::unexpected(s.error());
            if (name.empty()) return fail(fmt::format("proxy group[{}]: missing name", i));
            // Groups share one set of names with built-ins and nodes, including provider nodes, so
            // a group cannot reuse any of those names.
            if (!names.insert(name).second)
                return fail(fmt::format("proxy group {}: the duplicate name", name));
        }
    }
    std::vector<std::string> group_names;
    if (groups) {
        // The second pass. The first one has proved that the entries are mappings with a name, so
        // that is not checked again.
        for (std::size_t i = 0; i < groups->size(); ++i) {
            const ojson& g = (*groups)[i];
            Proxy p;
            p.kind = ProxyKind::group;
            std::string type;
            Status gs;
            auto grun = [&](Status s) {
                if (gs && !s) gs = s;
            };
            // Group keys are read with the exact rule, unlike the keys of nodes and providers:
            // "Type" is not found here.
            grun(read_text(g, "name", p.name));
            grun(read_text(g, "type", type));
            grun(read_text(g, "url", p.test_url));
            grun(read_text(g, "expected-status", p.expected_status));
            grun(read_bool(g, "hidden", p.hidden));
            grun(read_text(g, "icon", p.icon));
            grun(read_texts(g, "proxies", p.all));
            std::vector<std::string> uses;
            grun(read_texts(g, "use", uses));
            bool include_all = false, include_proxies = false, include_providers = false;
            grun(read_bool(g, "include-all", include_all));
            grun(read_bool(g, "include-all-proxies", include_proxies));
            grun(read_bool(g, "include-all-providers", include_providers));
            if (!gs) return std::unexpected(gs.error().context(fmt::format("proxy group[{}]", i)));
            auto gt = lookup(kGroupTypes, type);
            if (!gt) return fail(fmt::format("proxy group[{}]: unsupported group type: {}", i, type));
            p.type = *gt;
            if (p.expected_status.empty()) p.expected_status = "*";
            // The set already holds the groups of the whole list, so a member may be a group that
            // is defined further down.
            for (const auto& m : p.all)
                if (!names.contains(m)) return fail(fmt::format("proxy group[{}]: '{}' not found", i, m));
            // Explicit members keep their place and the rest follow: with nodes A, B, C and
            // proxies set to B, the order becomes B, A, C.
            if (include_all || include_proxies)
                for (const auto& n : config_nodes)
                    if (std::find(p.all.begin(), p.all.end(), n) == p.all.end()) p.all.push_back(n);
            // Adds the providers after those named in "use". The default one is left out because
            // the check below refuses that name. Naming a provider twice does no harm, since
            // members are added only once.
            if (include_all || include_providers) {
                for (const auto& prov : cfg.proxy_providers)
                    if (prov.name != "default") uses.push_back(prov.name);
            }
            for (const auto& u : uses) {
                auto prov = std::find_if(cfg.proxy_providers.begin(), cfg.proxy_providers.end(),
                                         [&](const ProxyProvider& pp) { return pp.name == u; });
                if (prov == cfg.proxy_providers.end() || u == "default")
                    return fail(fmt::format("proxy group[{}]: {}: '{}' not found", i, p.name, u));
                for (const auto& n : prov->proxies)
                    if (std::find(p.all.begin(), p.all.end(), n) == p.all.end()) p.all.push_back(n);
            }
            // Tested after all sources have been expanded, so a group whose only provider has no
            // nodes fails here as well.
            if (p.all.empty()) return fail(fmt::format("proxy group[{}]: `use` or `proxies` missing", i));
            // The first member starts as the selected one. Load balancing and relay groups do not
            // get a current member.
            if (p.type != "LoadBalance" && p.type != "Relay") p.now = p.all.front();
            group_names.push_back(p.name);
            cfg.proxies.push_back(std::move(p));
        }
    }
    // A configured proxy or group called GLOBAL takes precedence; otherwise a selector is added as
    // the last outbound.
    if (!cfg.find("GLOBAL")) {
        Proxy global;
        global.name = "GLOBAL";
        global.type = "Selector";
        global.kind = ProxyKind::group;
        global.all = {"DIRECT", "REJECT"};
        // Configured nodes come before groups, both in document order. Nodes from providers are
        // not added.
        for (const auto& n : config_nodes) global.all.push_back(n);
        for (const auto& g : group_names) global.all.push_back(g);
        global.now = "DIRECT";
        cfg.proxies.push_back(std::move(global));
    }

    // Rule providers.
    if (auto it = doc.find("rule-providers"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(decode_error("rule-providers", *it, "map"));
        for (auto rit = it->begin(); rit != it->end(); ++rit) {
            const ojson& m = *rit;
            RuleProvider rp;
            rp.name = rit.key();
            if (!m.is_object())
                return fail(fmt::format("parse rule provider {} error: expected a mapping", rp.name));
            // The format defaults to yaml when the key is absent; the behavior has no usable
            // default, so leaving it out fails below.
            std::string type, behavior, format = "yaml", path;
            Status rs;
            auto rrun = [&](Status s) {
                if (rs && !s) rs = s;
            };
            constexpr KeyRule kRule = KeyRule::any_case;
            rrun(read_text(m, "type", type, kRule));
            rrun(read_text(m, "behavior", behavior, kRule));
            rrun(read_text(m, "format", format, kRule));
            rrun(read_text(m, "path", path, kRule));
            if (!rs) return std::unexpected(rs.error());
            rp.path = path;
            // Behavior and format are accepted in any letter case, but the provider type is
            // compared as written.
            behavior = to_lower(behavior);
            if (behavior == "domain")
                rp.behavior = "Domain";
            else if (behavior == "ipcidr")
                rp.behavior = "IPCIDR";
            else if (behavior == "classical")
                rp.behavior = "Classical";
            else
                return fail(fmt::format("parse rule provider {} error: unsupported behavior type: {}",
                                        rp.name, behavior));
            format = to_lower(format);
            if (format == "yaml")
                rp.format = "YamlRule";
            else if (format == "text")
                rp.format = "TextRule";
            else if (format == "mrs")
                rp.format = "MrsRule";
            else
                return fail(fmt::format("parse rule provider {} error: unsupported format type: {}", rp.name,
                                        format));
            if (type == "inline") {
                rp.vehicle = "Inline";
                // The payload is in the configuration itself, so no file format applies. A bad
                // format value has still been refused above.
                rp.format = "";
                const ojson* payload = find_key(m, "payload", kRule);
                rp.payload = payload != nullptr ? *payload : ojson::array();
                // A payload that is not a list is treated as an empty one, which gives a rule
                // count of 0.
                if (!rp.payload->is_array()) rp.payload = ojson::array();
                rp.rule_count = static_cast<std::int64_t>(rp.payload->size());
                rp.updated_at = rfc3339_nano(std::chrono::system_clock::now());
            } else if (type == "file" || type == "http") {
                rp.vehicle = type == "file" ? "File" : "HTTP";
                if (path.empty() && type == "http") path = "rules/" + rp.name + ".yaml";
                std::string full = join_path(home, path);
                // A missing file is not an error here, even for type file, in contrast to proxy
                // providers: the count is 0 and the time is the year 1 placeholder.
                rp.rule_count = count_rules_in_file(full, rp.format, load);
                rp.updated_at = file_time(full);
            } else {
                return fail(
                    fmt::format("parse rule provider {} error: unsupport vehicle type: {}", rp.name, type));
            }
            cfg.rule_providers.push_back(std::move(rp));
        }
    }

    // Listeners: read as the core reads them, not opened.
    if (auto it = doc.find("listeners"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(decode_error("listeners", *it, "[]map"));
        for (std::size_t i = 0; i < it->size(); ++i) {
            const ojson& m = (*it)[i];
            if (!m.is_object()) return fail(fmt::format("listener {}: expected a mapping", i));
            constexpr KeyRule kRule = KeyRule::any_case_dashes;
            // The fields are plain text and are not checked further, so an unknown listener type
            // is kept. Values of the wrong kind fail with the index of the listener.
            Listener l;
            Status ls;
            auto lrun = [&](Status s) {
                if (ls && !s) ls = s;
            };
            lrun(read_text(m, "name", l.name, kRule));
            lrun(read_text(m, "type", l.type, kRule));
            lrun(read_text(m, "listen", l.listen, kRule));
            lrun(read_text(m, "certificate", l.certificate, kRule));
            lrun(read_text(m, "private-key", l.private_key, kRule));
            if (!ls) return std::unexpected(ls.error().context(fmt::format("listener {}", i)));
            cfg.listeners.push_back(std::move(l));
        }
    }

    // Rules.
    std::set<std::string> sub_rules;
    if (auto it = doc.find("sub-rules"); it != doc.end() && it->is_object())
        for (auto s = it->begin(); s != it->end(); ++s) sub_rules.insert(s.key());
    if (auto it = doc.find("rules"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(decode_error("rules", *it, "[]string"));
        for (std::size_t i = 0; i < it->size(); ++i) {
            const ojson& r = (*it)[i];
            if (!r.is_string())
                return std::unexpected(decode_error(fmt::format("rules[{}]", i), r, "string"));
            std::string line = r.get<std::string>();
            auto parts = split_rule(line);
            // Puts the position and the full line before the reason, for example: rules[0]
            // [DOMAIN,a.com,X] error: proxy [X] not found.
            auto err = [&](const std::string& what) {
                return fail(fmt::format("rules[{}] [{}] error: {}", i, line, what));
            };
            auto type = rule_type_name(parts[0]);
            if (!type) return err(fmt::format("unsupported rule type: {}", parts[0]));
            Rule rule;
            rule.type = *type;
            // MATCH has no payload, so its target is the second part, as in "MATCH,DIRECT". Other
            // types have it third, and parts after that, such as no-resolve, are not stored.
            if (*type == "Match") {
                if (parts.size() < 2) return err("format invalid");
                rule.proxy = parts[1];
            } else {
                if (parts.size() < 3) return err("format invalid");
                rule.payload = parts[1];
                rule.proxy = parts[2];
            }
            // The target of this type names a sub-rule list and not an outbound, so it is checked
            // against a different set.
            if (*type == "SubRules") {
                if (!sub_rules.contains(rule.proxy))
                    return err(fmt::format("sub-rule [{}] not found", rule.proxy));
            } else if (!names.contains(rule.proxy)) {
                return err(fmt::format("proxy [{}] not found", rule.proxy));
            }
            // Depends on the rule providers having been read before the rules.
            if (*type == "RuleSet") {
                bool found = std::any_of(cfg.rule_providers.begin(), cfg.rule_providers.end(),
                                         [&](const RuleProvider& rp) { return rp.name == rule.payload; });
                if (!found) return err(fmt::format("rule set [{}] not found", rule.payload));
            }
            // The geo rules get an explicit size of 0, while other types keep the initial value
            // from Rule.
            if (*type == "GeoIP" || *type == "GeoSite") rule.size = 0;
            cfg.rules.push_back(std::move(rule));
        }
    }
    return cfg;
}

// Changes one general setting in place. False means a wrong type or value, and g is then
// unchanged. A key that is not handled here returns true without any effect, so true does not
// prove that something changed. Null is refused for the handled keys, whereas in the document it
// keeps the default.
bool patch_general(ojson& g, const std::string& key, const ojson& v) {
    static const std::set<std::string> ints = {"port", "socks-port", "redir-port", "tproxy-port",
                                               "mixed-port"};
    static const std::set<std::string> bools = {"allow-lan", "ipv6", "sniffing", "tcp-concurrent"};
    static const std::set<std::string> texts = {"bind-address", "interface-name", "ss-config",
                                                "vmess-config"};
    static const std::set<std::string> cidrs = {"skip-auth-prefixes", "lan-allowed-ips",
                                                "lan-disallowed-ips"};
    if (ints.contains(key)) {
        if (!v.is_number_integer()) return false;
        g[key] = v;
    } else if (bools.contains(key)) {
        if (!v.is_boolean()) return false;
        g[key] = v;
    } else if (texts.contains(key)) {
        if (!v.is_string()) return false;
        g[key] = v;
    } else if (cidrs.contains(key)) {
        if (!v.is_array()) return false;
        // The whole list is checked before it is stored, so one bad entry leaves the old list in
        // force. Entries must be strings here; numbers are not converted.
        for (const auto& c : v)
            if (!c.is_string() || !valid_cidr(c.get<std::string>())) return false;
        g[key] = v;
    } else if (key == "mode") {
        if (!v.is_string()) return false;
        // Stored in lower case, just as read_general does, so that readers of the setting need to
        // know one spelling only.
        std::string m = to_lower(v.get<std::string>());
        if (m != "rule" && m != "global" && m != "direct") return false;
        g[key] = m;
    } else if (key == "log-level") {
        if (!v.is_string()) return false;
        std::string l = to_lower(v.get<std::string>());
        if (!parse_log_level(l)) return false;
        g[key] = l;
    } else if (key == "tun" || key == "tuic-server") {
        if (!v.is_object()) return false;
        // Merges into a copy because merge_section may fail after it has already written some
        // keys; g gets the section only once all of it is accepted.
        ojson section = g[key];
        if (!merge_section(section, v, key)) return false;
        g[key] = section;
    }
    return true;
}

}  // namespace norvane::stub_core
