/*
 * Builds, loads, repairs, patches and saves the core's configuration document, and derives from it
 * what a client needs to reach the core. Loading fills in missing keys from the template, replaces
 * an open secret, normalises the ports and the controller address, and writes the file back only
 * when a stored secret was replaced. One parser and one formatter of socket addresses serve the
 * address reader, the exposure guard and the client's view, so the three agree on what an address
 * is. The template and the repair share one secret made once per process.
 */
#include "src/config/clash.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "libs/codec/ip_text.hpp"
#include "libs/logging/log.hpp"
#include "libs/random/random.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/controller_endpoint.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::config {

namespace fs = std::filesystem;
using values::YamlMapping;
using values::YamlSequence;
using values::YamlValue;

namespace {

std::string random_controller_secret() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto made = random::secure_random_bytes(bytes); !made) {
        // Never the public text: the C++ library's random device reads the
        // same kernel source through another door.
        NV_LOG_ERROR(Config, "the system random source failed for the controller secret: {}",
                     made.error().render());
        std::random_device device;
        // The device yields an unsigned int; the cast keeps its low 8 bits, so each byte costs one
        // call.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    std::string out;
    out.reserve(32);
    // The zero padding gives every byte two digits (7 becomes "07"), so the text is 32 characters
    // long whatever the bytes are.
    for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace

// Made on the first call and the same for the rest of the process. The initialisation of a local
// static runs once even when threads race for it, so the template and a repaired document cannot
// end up with different secrets.
const std::string& installation_controller_secret() {
    static const std::string secret = random_controller_secret();
    return secret;
}

// The order of the inserts is the order of the keys in the document, and loading appends missing
// keys in this order too, so moving a line changes the files that are written. The port and
// address constants are also what the readers below fall back to.
IClashTemp default_clash_config() {
    YamlMapping tun;
    tun.insert("enable", false);
    // The core knows the stacks "system", "gvisor" and "mixed" and refuses a
    // configuration that names another one, TUN on or off.
    tun.insert("stack", "mixed");
    tun.insert("auto-route", true);
    tun.insert("strict-route", false);
    tun.insert("auto-detect-interface", true);
    tun.insert("dns-hijack", YamlSequence{YamlValue("any:53")});

    YamlMapping cors;
    cors.insert("allow-private-network", true);
    cors.insert("allow-origins", YamlSequence{
                                     YamlValue("norvane://localhost"),
                                     YamlValue("http://norvane.localhost"),
                                     YamlValue("https://yacd.metacubex.one"),
                                     YamlValue("https://metacubex.github.io"),
                                     YamlValue("https://board.zash.run.place"),
                                 });

    IClashTemp doc;
    doc.insert("mixed-port", kDefaultMixedPort);
    doc.insert("socks-port", kDefaultSocksPort);
    doc.insert("port", kDefaultHttpPort);
    doc.insert("log-level", "info");
    doc.insert("allow-lan", false);
    doc.insert("ipv6", true);
    doc.insert("mode", "rule");
    doc.insert("external-controller", kDefaultControllerAddress);
    doc.insert("external-controller-pipe", read_controller_endpoint());
    doc.insert("tun", std::move(tun));
    doc.insert("secret", installation_controller_secret());
    doc.insert("external-controller-cors", std::move(cors));
    doc.insert("unified-delay", true);
    return doc;
}

// ------------------------------------------------------------- port readers

namespace {

// Takes a port from an unsigned number or from text, and answers the fallback for everything else:
// a missing key, a negative or fractional number, a list, a value out of range. The result is in 1
// to 65535 as long as the fallback is.
std::uint16_t read_port(const IClashTemp& doc, std::string_view key, std::uint16_t fallback) {
    const YamlValue* v = doc.find(key);
    if (!v) return fallback;
    if (v->is_uint()) {
        std::uint64_t n = v->as_uint();
        // The range is checked on the 64-bit value, before the cast: 70000 cut to 16 bits would
        // pass for port 4464.
        return n >= 1 && n <= 65535 ? static_cast<std::uint16_t>(n) : fallback;
    }
    if (const std::string* text = v->get_string()) {
        std::string_view s = *text;
        // One leading "+" is dropped because from_chars takes none: "+7" gives 7, while "+" alone
        // leaves nothing and falls back.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return fallback;
        std::uint16_t port = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
        // The end check refuses text with something after the digits, such as "80a", where
        // from_chars alone would report success with 80.
        if (ec != std::errc{} || end != s.data() + s.size() || port == 0) return fallback;
        return port;
    }
    return fallback;
}

}  // namespace

std::uint16_t clash_mixed_port(const IClashTemp& doc) {
    return read_port(doc, "mixed-port", kDefaultMixedPort);
}
std::uint16_t clash_socks_port(const IClashTemp& doc) {
    return read_port(doc, "socks-port", kDefaultSocksPort);
}
std::uint16_t clash_http_port(const IClashTemp& doc) {
    return read_port(doc, "port", kDefaultHttpPort);
}

// ------------------------------------------------------- socket addresses

namespace {

// For IPv4 the last 12 bytes stay zero and mean nothing, so look at v6 before reading ip. The
// scope is set only from a "%" part inside brackets.
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
    std::uint16_t port = 0;
    std::optional<std::uint32_t> scope;
};

// Stricter than from_chars, which takes a minus sign for signed types: only digits pass, and a
// value too large for Int gives nullopt, as "70000" does for a 16-bit port. Leading zeros are
// accepted here.
template <class Int>
std::optional<Int> parse_digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    Int value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Dotted decimal, four parts, no leading zeros.
bool parse_ipv4(std::string_view s, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        std::size_t dot = s.find('.');
        // The last part takes all that is left, so a fifth part as in "1.2.3.4.5" shows up as
        // "4.5" and fails on its dot.
        std::string_view piece = part == 3 ? s : s.substr(0, dot);
        if (part < 3 && dot == std::string_view::npos) return false;
        // At most three digits reach the number parser, so the value cannot overflow. "01" is
        // refused, as some readers take a leading zero for octal.
        if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece.front() == '0')) return false;
        auto n = parse_digits<unsigned>(piece);
        if (!n || *n > 255) return false;
        out[part] = static_cast<std::uint8_t>(*n);
        if (part < 3) s.remove_prefix(dot + 1);
    }
    return true;
}

// Accepts "a.b.c.d:port" and "[ipv6]:port", the latter with an optional numeric scope, and nothing
// else: no host names, no bare IPv6 address, no missing port. Nullopt leaves the choice of a
// substitute to the caller.
std::optional<SocketAddress> parse_socket_address(std::string_view s) {
    SocketAddress addr;
    std::string_view port_text;
    if (!s.empty() && s.front() == '[') {
        std::size_t close = s.find(']');
        // The size test must come before the read of the character after the bracket, since
        // "[::1]" ends there.
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return std::nullopt;
        std::string_view host = s.substr(1, close - 1);
        port_text = s.substr(close + 2);
        // inet_pton knows no scope, so "fe80::1%3" is split into the address and the number 3. An
        // interface name after the "%" is refused.
        if (std::size_t pct = host.find('%'); pct != std::string_view::npos) {
            auto scope = parse_digits<std::uint32_t>(host.substr(pct + 1));
            if (!scope) return std::nullopt;
            addr.scope = scope;
            host = host.substr(0, pct);
        }
        std::string text(host);
        // inet_pton reads up to the first NUL. This check refuses a NUL inside the text, which
        // would otherwise hide whatever follows it.
        if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
        if (::inet_pton(AF_INET6, text.c_str(), addr.ip.data()) != 1) return std::nullopt;
        addr.v6 = true;
    } else {
        // With the last colon as the split, an unbracketed "::1:80" gives the host "::1", which
        // the IPv4 parser then refuses.
        std::size_t colon = s.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        if (!parse_ipv4(s.substr(0, colon), addr.ip.data())) return std::nullopt;
        port_text = s.substr(colon + 1);
    }
    // Port 0 passes here, unlike in read_port; empty text and values above 65535 do not.
    auto port = parse_digits<std::uint16_t>(port_text);
    if (!port) return std::nullopt;
    addr.port = *port;
    return addr;
}

bool is_unspecified(const SocketAddress& a) {
    std::size_t n = a.v6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i) {
        if (a.ip[i] != 0) return false;
    }
    return true;
}

// Tells whether an IPv6 address has the form ::ffff:a.b.c.d, with the IPv4 address in bytes 12 to
// 15. The caller makes sure the address is IPv6.
bool is_v4_mapped(const SocketAddress& a) {
    for (int i = 0; i < 10; ++i) {
        if (a.ip[i] != 0) return false;
    }
    return a.ip[10] == 0xFF && a.ip[11] == 0xFF;
}

bool is_loopback(const SocketAddress& a) {
    if (!a.v6) return a.ip[0] == 127;
    if (is_v4_mapped(a)) return a.ip[12] == 127;
    for (int i = 0; i < 15; ++i) {
        if (a.ip[i] != 0) return false;
    }
    return a.ip[15] == 1;
}

std::string format_ipv6(const std::array<std::uint8_t, 16>& ip) {
    SocketAddress probe;
    probe.v6 = true;
    probe.ip = ip;
    if (is_v4_mapped(probe)) return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
    return codec::ipv6_text(ip);
}

// The reverse of parse_socket_address, in one spelling per address: "[0:0::1]:80" comes back as
// "[::1]:80". The brackets keep the port apart from the colons of the address.
std::string format_socket_address(const SocketAddress& a) {
    if (!a.v6) return fmt::format("{}.{}.{}.{}:{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port);
    std::string host = format_ipv6(a.ip);
    if (a.scope) host += fmt::format("%{}", *a.scope);
    return fmt::format("[{}]:{}", host, a.port);
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim_white(std::string_view s) {
    auto white = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

// True when the secret leaves the controller open: none, empty, or the
// built-in one that anybody can look up.
bool secret_is_guessable(const IClashTemp& doc) {
    const YamlValue* secret = doc.find("secret");
    if (!secret || secret->is_null()) return true;
    // A secret of another kind, such as the number 123, is not text and so counts as one the user
    // has set.
    const std::string* text = secret->get_string();
    return text && (text->empty() || *text == kDefaultControllerSecret);
}

}  // namespace

// Answers the controller address in its normal form, or the default address when the value is
// missing, is not text or does not parse. A YAML tag on the value is ignored.
std::string external_controller_address(const IClashTemp& doc) {
    const YamlValue* v = doc.find("external-controller");
    if (!v) return std::string(kDefaultControllerAddress);
    const std::string* text = v->untagged().get_string();
    if (!text) return std::string(kDefaultControllerAddress);
    std::string s(trim_white(*text));
    if (!s.empty() && s.front() == ':') s = "127.0.0.1" + s;
    auto addr = parse_socket_address(s);
    if (!addr) return std::string(kDefaultControllerAddress);
    return format_socket_address(*addr);
}

bool guard_controller_exposure(IClashTemp& doc) {
    if (!secret_is_guessable(doc)) return false;
    auto addr = parse_socket_address(external_controller_address(doc));
    if (!addr || is_loopback(*addr)) return false;
    std::string loopback = fmt::format("127.0.0.1:{}", addr->port);
    NV_LOG_WARN(Config,
                "the core's controller address {} is reachable from other machines but no secret of the "
                "user's own is set; using {} instead",
                format_socket_address(*addr), loopback);
    doc.insert("external-controller", loopback);
    return true;
}

// Puts the values the readers would answer into the document itself, so that the saved file and
// the core see the same ports and address as this program does. The endpoint is overwritten
// whatever the document held.
IClashTemp normalize_clash_config(IClashTemp doc) {
    std::uint16_t mixed = clash_mixed_port(doc);
    std::uint16_t socks = clash_socks_port(doc);
    std::uint16_t http = clash_http_port(doc);
    std::string controller = external_controller_address(doc);
    std::string endpoint = read_controller_endpoint();
    doc.insert("mixed-port", mixed);
    doc.insert("socks-port", socks);
    doc.insert("port", http);
    doc.insert("external-controller", std::move(controller));
    doc.insert("external-controller-pipe", std::move(endpoint));
    // Last, so that it judges the address that was just stored.
    guard_controller_exposure(doc);
    return doc;
}

// -------------------------------------------------------- load and save

runtime::Task<IClashTemp> load_clash_config_from(fs::path path) {
    // The path is a parameter by value, so the coroutine keeps its own copy across the waits, and
    // the lambda below may refer to it.
    auto loaded = co_await files::read_yaml_mapping(path, files::kMaxDocumentBytes);
    if (!loaded) {
        NV_LOG_ERROR(Config, "failed to load clash config, using template: {}", loaded.error().render());
        // A file that exists but cannot be used is kept before a later save
        // replaces it with the defaults.
        auto kept = co_await runtime::run_blocking([&path] { return keep_unreadable_copy(path); });
        // Three outcomes: an error, a path to the copy, or an empty answer, which is passed over
        // in silence. None of them stops the load.
        if (!kept) {
            NV_LOG_ERROR(Config, "failed to keep a copy of the unreadable core configuration {}: {}",
                         files::quote_path(path), kept.error().render());
        } else if (*kept) {
            NV_LOG_ERROR(Config, "the core configuration {} cannot be read; its content is kept in {}",
                         files::quote_path(path), files::quote_path(**kept));
        }
        co_return default_clash_config();
    }
    IClashTemp doc = std::move(*loaded);
    // Only whole top-level keys are filled in. A "tun" that holds nothing but "enable" stays as it
    // is, without the template's other entries.
    for (const auto& entry : default_clash_config()) {
        doc.insert_new(entry.key, entry.value);
    }
    // No secret, or the public one that earlier versions wrote into every
    // file, opens the controller to every local user: a random one replaces
    // it, and the file is written at once, so that the stored secret and the
    // one the core runs with are the same.
    bool replaced = false;
    if (auto* secret = doc.find_mut("secret");
        secret &&
        (secret->is_null() || (secret->is_string() && (secret->as_string().empty() ||
                                                       secret->as_string() == kDefaultControllerSecret)))) {
        *secret = YamlValue(installation_controller_secret());
        replaced = true;
    }
    doc = normalize_clash_config(std::move(doc));
    if (replaced) {
        // A failed write is only logged; the caller still gets the document with the new secret.
        if (auto saved = co_await save_clash_yaml(path, doc, std::string(kClashConfigHeader)); !saved)
            NV_LOG_ERROR(Config, "failed to save the core configuration with its new controller secret: {}",
                         saved.error().render());
    }
    co_return doc;
}

// Never fails: without a home folder the caller gets the template, whereas saving answers the
// error.
runtime::Task<IClashTemp> load_clash_config() {
    auto home = dirs::app_home_dir();
    if (!home) {
        NV_LOG_ERROR(Config, "failed to load clash config, using template: Failed to get clash path");
        co_return default_clash_config();
    }
    co_return co_await load_clash_config_from(*home / kClashConfigFile);
}

runtime::Task<Status> save_clash_config(const IClashTemp& doc) {
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    co_return co_await save_clash_yaml(*home / kClashConfigFile, doc, std::string(kClashConfigHeader));
}

// The document is held by reference, so it must stay alive until the task has been awaited.
runtime::Task<Status> save_clash_yaml(fs::path path, const IClashTemp& doc,
                                      std::optional<std::string> header) {
    // Serialised before the file is touched: a document that cannot be written as YAML leaves the
    // old file in place.
    auto yaml = values::write_yaml_mapping(doc);
    if (!yaml) co_return fail(std::move(yaml.error()));
    co_return co_await files::write_file_atomic_keeping_link(std::move(path),
                                                             files::with_header(*yaml, header), std::nullopt);
}

// Replaces whole top-level values and merges nothing inside them. The guard runs once after all
// entries, since a patch may bring a new address first and the user's own secret after it; judged
// entry by entry, that address would be lost.
void patch_clash_mapping(IClashTemp& doc, const values::YamlMapping& patch) {
    for (const auto& entry : patch) doc.insert(entry.key, entry.value);
    // A patch can open the controller (a new address, or the secret cleared)
    // just as a loaded file can.
    guard_controller_exposure(doc);
}

// What a client needs to connect, taken through the same readers as the core's document, so it
// also works on one that was never normalised.
ClashInfo build_clash_info(const IClashTemp& doc) {
    ClashInfo info;
    info.mixed_port = clash_mixed_port(doc);
    info.socks_port = clash_socks_port(doc);
    info.port = clash_http_port(doc);
    auto addr = parse_socket_address(external_controller_address(doc));
    // Keeps the optional filled for the dereferences below.
    if (!addr) addr = parse_socket_address(kDefaultControllerAddress);
    if (is_unspecified(*addr)) {
        SocketAddress local;
        local.ip = {127, 0, 0, 1};
        local.port = addr->port;
        addr = local;
    }
    info.server = format_socket_address(*addr);
    if (const YamlValue* secret = doc.find("secret")) {
        // YAML reads an unquoted 123 or true as a number or a boolean, and the client needs text.
        // An empty string stays an empty secret, while null, lists and mappings leave it unset.
        switch (secret->kind()) {
            case values::YamlKind::String:
                info.secret = secret->as_string();
                break;
            case values::YamlKind::UInt:
                info.secret = std::to_string(secret->as_uint());
                break;
            case values::YamlKind::Int:
                info.secret = std::to_string(secret->as_int());
                break;
            case values::YamlKind::Float:
                info.secret = fmt::format("{}", secret->as_float());
                break;
            case values::YamlKind::Bool:
                info.secret = secret->as_bool() ? "true" : "false";
                break;
            default:
                break;
        }
    }
    return info;
}

}  // namespace norvane::config
