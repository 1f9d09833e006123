#pragma once
// For tests: YAML text read as the core's reader reads it, written apart
// from the program's reader and its writer's decision so that the one can
// check the other. libyaml gives the syntax (style, tag, text of each
// scalar); which value a scalar is follows the core's reader: a quoted or
// block scalar is text; under "!!str" text; under "!!binary" the bytes its
// base64 holds; under a tag the reader does not resolve the text as written;
// otherwise (no tag, or the non-specific "!" on a plain scalar) the first
// character picks the route (a table of words, the
// float parser, or a time value, an integer, a float and the "0b"/"0o"
// forms with every "_" removed). Go's parsers are followed as the core runs
// them (ParseInt and ParseUint with base 0, ParseFloat, time.Parse with the
// reader's four layouts), ranges included.

#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::values::testing {

enum class CoreKind { Null, Bool, Int, Float, Time, String, Bytes, Sequence, Mapping, Refused };

struct CoreNode {
    CoreKind kind = CoreKind::Null;
    // Scalars: the string or the bytes for String and Bytes, else the
    // text as written; Refused: why.
    std::string text;
    std::string tag;     // as libyaml resolved it, empty for none
    bool plain = false;  // written as a plain scalar
    // Plain text that a YAML 1.1 reader takes for a boolean or a base-60
    // number although this reader keeps it as text ("yes", "1:20").
    bool yaml11_form = false;
    // Plain "<<" (untagged, under "!" or "!!merge"): as a key, a merge key
    // that lends the mapping under it to the mapping it stands in.
    bool merge_form = false;
    std::vector<CoreNode> items;  // Sequence items; Mapping values
    std::vector<CoreNode> keys;   // Mapping keys, one per value

    bool is_string(std::string_view s) const { return kind == CoreKind::String && text == s; }
    // The value under a string key; nullptr when there is none.
    const CoreNode* find(std::string_view key) const {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].kind == CoreKind::String && keys[i].text == key) return &items[i];
        }
        return nullptr;
    }
};

inline const char* core_kind_name(CoreKind k) {
    switch (k) {
        case CoreKind::Null:
            return "null";
        case CoreKind::Bool:
            return "bool";
        case CoreKind::Int:
            return "int";
        case CoreKind::Float:
            return "float";
        case CoreKind::Time:
            return "time";
        case CoreKind::String:
            return "string";
        case CoreKind::Bytes:
            return "bytes";
        case CoreKind::Sequence:
            return "sequence";
        case CoreKind::Mapping:
            return "mapping";
        case CoreKind::Refused:
            return "refused";
    }
    return "?";
}

namespace core_detail {

inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// strconv.underscoreOK: "_" only between digits, or between a base prefix and a digit.
inline bool underscore_ok(std::string_view s) {
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// strconv.ParseUint(s, base, 64); base 0 reads the prefixes and allows "_".
inline std::optional<std::uint64_t> parse_uint(std::string_view s, int base) {
    if (s.empty()) return std::nullopt;
    bool base0 = base == 0;
    std::string_view s0 = s;
    if (base0) {
        base = 10;
        if (s[0] == '0') {
            if (s.size() >= 3 && lower(s[1]) == 'b') {
                base = 2;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'o') {
                base = 8;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'x') {
                base = 16;
                s.remove_prefix(2);
            } else {
                base = 8;
                s.remove_prefix(1);
            }
        }
    }
    std::uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        int d;
        if (c == '_' && base0) {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = lower(c) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        if (n > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
            return std::nullopt;  // out of range
        n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    if (underscores && !underscore_ok(s0)) return std::nullopt;
    return n;
}

// strconv.ParseInt(s, base, 64).
inline std::optional<std::int64_t> parse_int(std::string_view s, int base) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    auto un = parse_uint(s, base);
    if (!un) return std::nullopt;
    constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
    if (!neg && *un >= cutoff) return std::nullopt;
    if (neg && *un > cutoff) return std::nullopt;
    return neg ? static_cast<std::int64_t>(0 - *un) : static_cast<std::int64_t>(*un);
}

// strconv.ParseFloat(s, 64) for decimal texts (the routes that reach it
// hold no hexadecimal float and no "inf" or "nan" word): an optional sign,
// digits with at most one ".", an optional exponent whose first character
// is a digit, "_" as underscore_ok allows; too large a value is an error.
inline bool parse_float_ok(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool sawdot = false, sawdigits = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') continue;
        if (c == '.') {
            if (sawdot) break;
            sawdot = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            sawdigits = true;
            continue;
        }
        break;
    }
    if (!sawdigits) return false;
    if (i < s.size() && lower(s[i]) == 'e') {
        ++i;
        if (i >= s.size()) return false;
        if (s[i] == '+' || s[i] == '-') ++i;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
    }
    if (i != s.size()) return false;
    if (s.find('_') != std::string_view::npos && !underscore_ok(s)) return false;
    std::string digits;
    for (char c : s)
        if (c != '_') digits.push_back(c);
    errno = 0;
    double v = std::strtod(digits.c_str(), nullptr);
    return !std::isinf(v);
}

// getnum(s, fixed): one or two digits (exactly two when fixed).
inline bool getnum(std::string_view& v, bool fixed, int& out) {
    auto digit = [&](std::size_t k) { return k < v.size() && v[k] >= '0' && v[k] <= '9'; };
    if (!digit(0)) return false;
    if (!digit(1)) {
        if (fixed) return false;
        out = v[0] - '0';
        v.remove_prefix(1);
        return true;
    }
    out = (v[0] - '0') * 10 + (v[1] - '0');
    v.remove_prefix(2);
    return true;
}

// time.Parse with one layout built of the elements the reader's layouts use.
inline bool time_parse(std::string_view layout, std::string_view v) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    while (!layout.empty()) {
        auto take = [&](std::string_view element) {
            if (!layout.starts_with(element)) return false;
            layout.remove_prefix(element.size());
            return true;
        };
        if (take("2006")) {
            if (v.size() < 4) return false;
            for (int k = 0; k < 4; ++k)
                if (v[k] < '0' || v[k] > '9') return false;
            year = std::stoi(std::string(v.substr(0, 4)));
            v.remove_prefix(4);
        } else if (take("15")) {
            if (!getnum(v, false, hour) || hour >= 24) return false;
        } else if (take("1")) {
            if (!getnum(v, false, month) || month <= 0 || month > 12) return false;
        } else if (take("2")) {
            if (!getnum(v, false, day)) return false;
        } else if (take("4")) {
            if (!getnum(v, false, minute) || minute >= 60) return false;
        } else if (take("5")) {
            if (!getnum(v, false, second) || second >= 60) return false;
        } else if (take(".999999999")) {
            if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && v[1] >= '0' && v[1] <= '9') {
                std::size_t k = 1;
                while (k < v.size() && v[k] >= '0' && v[k] <= '9') ++k;
                v.remove_prefix(k);
            }
        } else if (take("Z07:00")) {
            if (!v.empty() && v[0] == 'Z') {
                v.remove_prefix(1);
                continue;
            }
            if (v.size() < 6 || v[3] != ':') return false;
            if (v[0] != '+' && v[0] != '-') return false;
            std::string_view h = v.substr(1, 2), m = v.substr(4, 2);
            int hh = 0, mm = 0;
            if (!getnum(h, true, hh) || !getnum(m, true, mm)) return false;
            if (hh > 24 || mm > 60) return false;
            v.remove_prefix(6);
        } else if (layout[0] == ' ') {
            // A run of spaces stands for a run of spaces.
            if (!v.empty() && v[0] != ' ') return false;
            while (!layout.empty() && layout[0] == ' ') layout.remove_prefix(1);
            while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        } else {
            if (v.empty() || v[0] != layout[0]) return false;
            layout.remove_prefix(1);
            v.remove_prefix(1);
        }
    }
    if (!v.empty()) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    int days = month == 2 && leap ? 29 : kDays[month - 1];
    return day >= 1 && day <= days;
}

inline bool is_timestamp(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i != 4 || i == s.size() || s[i] != '-') return false;
    for (std::string_view layout : {"2006-1-2T15:4:5.999999999Z07:00", "2006-1-2t15:4:5.999999999Z07:00",
                                    "2006-1-2 15:4:5.999999999", "2006-1-2"}) {
        if (time_parse(layout, s)) return true;
    }
    return false;
}

inline bool in(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

inline CoreKind resolve_plain(std::string_view in_text) {
    if (in_text.empty()) return CoreKind::Null;
    const std::string s(in_text);
    if (in(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return CoreKind::Bool;
    if (in(s, {"~", "null", "Null", "NULL"})) return CoreKind::Null;
    if (in(s, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
               "-.INF", "-0", "-0.0"}))
        return CoreKind::Float;
    char c = s[0];
    if (c == '.') return parse_float_ok(s) ? CoreKind::Float : CoreKind::String;
    bool digit = c >= '0' && c <= '9';
    if (!digit && c != '+' && c != '-') return CoreKind::String;
    if (is_timestamp(s)) return CoreKind::Time;
    std::string plain;
    for (char ch : s)
        if (ch != '_') plain.push_back(ch);
    if (parse_int(plain, 0) || parse_uint(plain, 0)) return CoreKind::Int;
    static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
    if (std::regex_match(plain, kFloat) && parse_float_ok(plain)) return CoreKind::Float;
    if (plain.starts_with("0b")) {
        if (parse_int(plain.substr(2), 2) || parse_uint(plain.substr(2), 2)) return CoreKind::Int;
    } else if (plain.starts_with("-0b")) {
        if (parse_int("-" + plain.substr(3), 2)) return CoreKind::Int;
    }
    if (plain.starts_with("0o")) {
        if (parse_int(plain.substr(2), 8) || parse_uint(plain.substr(2), 8)) return CoreKind::Int;
    } else if (plain.starts_with("-0o")) {
        if (parse_int("-" + plain.substr(3), 8)) return CoreKind::Int;
    }
    return CoreKind::String;
}

inline bool is_yaml11_form(std::string_view s) {
    if (in(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off",
               "OFF"}))
        return true;
    static const std::regex kBase60(R"(^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$)");
    return s.find(':') != std::string_view::npos && std::regex_match(std::string(s), kBase60);
}

// Go's base64.StdEncoding.DecodeString: padding required, "\r" and "\n"
// passed over, the bits past the last byte ignored.
inline std::optional<std::string> decode_base64(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != '\r' && c != '\n') s.push_back(c);
    if (s.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        bool last = i + 4 == s.size();
        int pad = 0;
        if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
        std::uint32_t acc = 0;
        for (int k = 0; k < 4; ++k) {
            int d = 0;
            if (k >= 4 - pad) {
                if (s[i + k] != '=') return std::nullopt;
            } else {
                d = value(s[i + k]);
                if (d < 0) return std::nullopt;
            }
            acc = (acc << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>(acc >> 16));
        if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
    }
    return out;
}

constexpr std::string_view kCore = "tag:yaml.org,2002:";

inline CoreNode scalar(std::string tag, std::string text, yaml_scalar_style_t style) {
    CoreNode n;
    n.tag = std::move(tag);
    n.plain = style == YAML_PLAIN_SCALAR_STYLE;
    n.text = std::move(text);
    std::string_view t = n.tag;
    if (t == std::string(kCore) + "binary") {
        auto bytes = decode_base64(n.text);
        if (!bytes) {
            n.kind = CoreKind::Refused;
            n.text = "!!binary value contains invalid base64 data";
        } else {
            n.kind = CoreKind::Bytes;
            n.text = std::move(*bytes);
        }
        return n;
    }
    // The non-specific tag "!" counts as none: a plain scalar under it
    // resolves as an untagged one ("! 0x10" is 16), a quoted one is text.
    bool untagged = t.empty() || t == "!";
    bool resolvable = untagged || in(t, {"tag:yaml.org,2002:str", "tag:yaml.org,2002:bool",
                                         "tag:yaml.org,2002:int", "tag:yaml.org,2002:float",
                                         "tag:yaml.org,2002:null", "tag:yaml.org,2002:timestamp"});
    n.merge_form = n.text == "<<" && ((untagged && n.plain) || t == "tag:yaml.org,2002:merge");
    if (!resolvable || t == "tag:yaml.org,2002:str" || (untagged && !n.plain)) {
        n.kind = CoreKind::String;
        return n;
    }
    n.kind = resolve_plain(n.text);
    if (n.kind == CoreKind::String && n.plain && untagged) n.yaml11_form = is_yaml11_form(n.text);
    return n;
}

class Parser {
public:
    explicit Parser(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The next event's type and data; false on a syntax error.
    bool next(yaml_event_t& e) { return yaml_parser_parse(&parser_, &e) != 0; }
    std::string problem() const { return parser_.problem ? parser_.problem : "syntax error"; }

private:
    yaml_parser_t parser_;
};

inline std::string str(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// Builds the node that starts with `e` (taken over); anchors and aliases
// are not needed by the documents the program writes and are refused.
inline CoreNode node(Parser& p, yaml_event_t& e) {
    CoreNode out;
    switch (e.type) {
        case YAML_SCALAR_EVENT:
            out =
                scalar(str(e.data.scalar.tag),
                       std::string(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length),
                       e.data.scalar.style);
            yaml_event_delete(&e);
            return out;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            bool seq = e.type == YAML_SEQUENCE_START_EVENT;
            out.kind = seq ? CoreKind::Sequence : CoreKind::Mapping;
            out.tag = str(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
            yaml_event_delete(&e);
            std::optional<CoreNode> key;
            for (;;) {
                yaml_event_t child;
                if (!p.next(child)) return CoreNode{CoreKind::Refused, p.problem()};
                if (child.type == YAML_SEQUENCE_END_EVENT || child.type == YAML_MAPPING_END_EVENT) {
                    yaml_event_delete(&child);
                    return out;
                }
                CoreNode n = node(p, child);
                if (n.kind == CoreKind::Refused) return n;
                if (seq) {
                    out.items.push_back(std::move(n));
                } else if (!key) {
                    key = std::move(n);
                } else {
                    out.keys.push_back(std::move(*key));
                    out.items.push_back(std::move(n));
                    key.reset();
                }
            }
        }
        default:
            yaml_event_delete(&e);
            return CoreNode{CoreKind::Refused, "an anchor, alias or other event the test does not read"};
    }
}

}  // namespace core_detail

// How the core's reader takes one untagged plain scalar.
inline CoreKind core_kind_of_plain(std::string_view text) {
    return core_detail::resolve_plain(text);
}

// Reads one document; a node of kind Refused (anywhere) says why it cannot be read.
inline CoreNode read_as_core(std::string_view text) {
    core_detail::Parser p(text);
    for (;;) {
        yaml_event_t e;
        if (!p.next(e)) return CoreNode{CoreKind::Refused, p.problem()};
        yaml_event_type_t type = e.type;
        if (type == YAML_STREAM_END_EVENT) {
            yaml_event_delete(&e);
            return CoreNode{};
        }
        if (type == YAML_SCALAR_EVENT || type == YAML_SEQUENCE_START_EVENT ||
            type == YAML_MAPPING_START_EVENT || type == YAML_ALIAS_EVENT)
            return core_detail::node(p, e);
        yaml_event_delete(&e);
    }
}

}  // namespace norvane::values::testing
