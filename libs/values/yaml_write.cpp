// YamlValue to YAML text through libyaml's emitter. The emitter only knows
// syntax, so the types are resolved here: strings that the core's reader
// would take for something else are quoted (may_write_plain), multi-line
// text gets a literal block only when that block reads back as the same text.

#include <yaml.h>

#include <fmt/format.h>

#include <bitset>
#include <optional>

#include "libs/codec/utf8.hpp"
#include "libs/values/libyaml_parser.hpp"
#include "libs/values/scalar.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::values {

namespace {

struct WriteError {
    Failure failure;
};

yaml_char_t* chars(std::string_view s) {
    return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data()));
}

// libyaml writes characters beyond the Basic Multilingual Plane (emoji,
// for example) only as \U escapes in double quotes. To have them written as
// UTF-8, each one is stood in for while emitting by three private-use
// characters, a marker that occurs nowhere in the document followed by two
// that hold its 20 bits, and put back in the finished text.
class WideCharacters {
public:
    // The stand-in scheme for a document, or nothing when it needs none.
    static std::optional<WideCharacters> for_document(const YamlValue& root) {
        Scan scan;
        scan.value(root);
        return from_scan(scan);
    }
    static std::optional<WideCharacters> for_document(const YamlMapping& root) {
        Scan scan;
        scan.mapping(root);
        return from_scan(scan);
    }

private:
    struct Scan;
    static std::optional<WideCharacters> from_scan(const Scan& scan) {
        if (!scan.wide) return std::nullopt;
        for (char32_t marker = 0xF8FF; marker >= 0xF000; --marker) {
            if (!scan.used_markers[marker - 0xF000]) return WideCharacters(marker);
        }
        return std::nullopt;
    }

public:
    // The text with every four-byte sequence replaced by its stand-in.
    std::string encode(std::string_view text) const {
        std::string out;
        out.reserve(text.size() + 8);
        for (std::size_t i = 0; i < text.size();) {
            auto lead = static_cast<unsigned char>(text[i]);
            if (lead >= 0xF0 && lead <= 0xF4 && is_wide_at(text, i)) {
                char32_t cp = ((lead & 0x07u) << 18) | ((byte(text, i + 1) & 0x3Fu) << 12) |
                              ((byte(text, i + 2) & 0x3Fu) << 6) | (byte(text, i + 3) & 0x3Fu);
                char32_t bits = cp - 0x10000;
                append_utf8(out, marker_);
                append_utf8(out, 0xE000 + (bits >> 10));
                append_utf8(out, 0xE000 + (bits & 0x3FF));
                i += 4;
            } else {
                out.push_back(text[i]);
                ++i;
            }
        }
        return out;
    }

    // The emitted text with the stand-ins turned back into their characters.
    std::string decode(std::string_view text) const {
        std::string marker;
        append_utf8(marker, marker_);
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            if (text.compare(i, marker.size(), marker) == 0 && i + 9 <= text.size()) {
                char32_t high = three_byte_value(text, i + 3) - 0xE000;
                char32_t low = three_byte_value(text, i + 6) - 0xE000;
                append_utf8(out, 0x10000 + ((high << 10) | low));
                i += 9;
            } else {
                out.push_back(text[i]);
                ++i;
            }
        }
        return out;
    }

private:
    explicit WideCharacters(char32_t marker) : marker_(marker) {}

    struct Scan {
        bool wide = false;
        std::bitset<0x900> used_markers;  // U+F000 to U+F8FF

        void text(std::string_view t) {
            for (std::size_t i = 0; i < t.size(); ++i) {
                auto c = static_cast<unsigned char>(t[i]);
                if (c >= 0xF0 && c <= 0xF4) wide = true;
                // U+F000..U+F8FF is EF 80 80 to EF A3 BF.
                if (c == 0xEF && i + 2 < t.size()) {
                    char32_t cp = three_byte_value(t, i);
                    if (cp >= 0xF000 && cp <= 0xF8FF) used_markers.set(cp - 0xF000);
                }
            }
        }
        void mapping(const YamlMapping& m) {
            for (const auto& entry : m) {
                value(entry.key);
                value(entry.value);
            }
        }
        void value(const YamlValue& v) {
            switch (v.kind()) {
                case YamlKind::String:
                    text(v.as_string());
                    break;
                case YamlKind::Sequence:
                    for (const auto& item : v.as_sequence()) value(item);
                    break;
                case YamlKind::Mapping:
                    mapping(v.as_mapping());
                    break;
                case YamlKind::Tagged:
                    value(v.as_tagged().value);
                    break;
                default:
                    break;
            }
        }
    };

    static unsigned byte(std::string_view t, std::size_t i) { return static_cast<unsigned char>(t[i]); }

    static bool is_wide_at(std::string_view t, std::size_t i) {
        if (i + 4 > t.size()) return false;
        for (std::size_t k = 1; k < 4; ++k) {
            if ((byte(t, i + k) & 0xC0u) != 0x80u) return false;
        }
        return true;
    }

    static char32_t three_byte_value(std::string_view t, std::size_t i) {
        return ((byte(t, i) & 0x0Fu) << 12) | ((byte(t, i + 1) & 0x3Fu) << 6) | (byte(t, i + 2) & 0x3Fu);
    }

    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            return;
        }
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }

    char32_t marker_;
};

// libyaml writes a tag's ",", "[" and "]" as they are, and a reader takes
// them for flow indicators ("a: !t, x" no longer holds the tag "!t,"). A tag
// holding one is emitted as a stand-in tag "!<token>-<n>-", whose token
// occurs in no text or tag of the document, and the stand-in is replaced in
// the finished text by the tag written with those characters percent-encoded.
class TagStandIns {
public:
    // The stand-in scheme for a document, or nothing when no tag needs it.
    template <class Root>
    static std::optional<TagStandIns> for_document(const Root& root) {
        Texts texts;
        texts.add(root);
        if (!texts.flow_tag) return std::nullopt;
        // The token starts with a letter that no escape of a double-quoted
        // scalar ends in, so no written escape can complete it.
        for (std::uint64_t n = 0;; ++n) {
            std::string token = "qvtag" + std::to_string(n);
            if (!texts.contain(token)) return TagStandIns(std::move(token));
        }
    }

    static bool needs_stand_in(std::string_view tag) {
        return tag.find_first_of(",[]") != std::string_view::npos;
    }

    // The tag libyaml is handed for `tag`. libyaml measures a key by this
    // tag when it decides between an implicit key and the explicit "? " form,
    // and a reader takes no implicit key beyond 1024 characters: the stand-in
    // is padded to at least the length of the tag written in its place.
    std::string stand_in(std::string_view tag) {
        std::string written = written_form(tag);
        std::string s = "!" + token_ + "-" + std::to_string(tags_.size()) + "-";
        if (s.size() < written.size()) s.append(written.size() - s.size(), '_');
        tags_.push_back({s, std::move(written)});
        return s;
    }

    std::string decode(std::string_view text) const {
        std::string marker = "!" + token_ + "-";
        std::string out;
        out.reserve(text.size());
        std::size_t i = 0;
        for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, i)) {
            out.append(text.substr(i, at - i));
            std::size_t digits = at + marker.size();
            std::size_t end = text.find('-', digits);
            const Tag& tag = tags_.at(std::stoul(std::string(text.substr(digits, end - digits))));
            out += tag.written;
            i = at + tag.stand_in.size();
        }
        out.append(text.substr(i));
        return out;
    }

private:
    explicit TagStandIns(std::string token) : token_(std::move(token)) {}

    // As libyaml writes a tag (the "!" and "!!" handles, else verbatim), with
    // every byte outside its set of plain URI characters percent-encoded,
    // the flow indicators included.
    static std::string written_form(std::string_view tag) {
        std::string out;
        std::string_view suffix;
        if (tag.size() > 1 && tag.front() == '!') {
            out = "!";
            suffix = tag.substr(1);
        } else if (tag.size() > detail::kCoreTagPrefix.size() && tag.starts_with(detail::kCoreTagPrefix)) {
            out = "!!";
            suffix = tag.substr(detail::kCoreTagPrefix.size());
        } else {
            out = "!<";
            suffix = tag;
        }
        static constexpr std::string_view kPlain = "-_;/?:@&=+$.~*'()";
        for (char ch : suffix) {
            auto c = static_cast<unsigned char>(ch);
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (alnum || kPlain.find(ch) != std::string_view::npos) {
                out.push_back(ch);
            } else {
                out += fmt::format("%{:02X}", c);
            }
        }
        if (out.starts_with("!<")) out.push_back('>');
        return out;
    }

    // Every text and tag of a document.
    struct Texts {
        std::vector<std::string_view> all;
        bool flow_tag = false;

        void add(const YamlMapping& m) {
            for (const auto& entry : m) {
                add(entry.key);
                add(entry.value);
            }
        }
        void add(const YamlValue& v) {
            switch (v.kind()) {
                case YamlKind::String:
                    all.push_back(v.as_string());
                    break;
                case YamlKind::Sequence:
                    for (const auto& item : v.as_sequence()) add(item);
                    break;
                case YamlKind::Mapping:
                    add(v.as_mapping());
                    break;
                case YamlKind::Tagged:
                    all.push_back(v.as_tagged().tag);
                    flow_tag = flow_tag || needs_stand_in(v.as_tagged().tag);
                    add(v.as_tagged().value);
                    break;
                default:
                    break;
            }
        }
        bool contain(std::string_view token) const {
            for (auto text : all)
                if (text.find(token) != std::string_view::npos) return true;
            return false;
        }
    };

    struct Tag {
        std::string stand_in;
        std::string written;
    };

    std::string token_;
    std::vector<Tag> tags_;
};

class Emitter {
public:
    explicit Emitter(std::string& out, const WideCharacters* wide = nullptr, TagStandIns* tags = nullptr)
        : out_(out), wide_(wide), tags_(tags) {
        yaml_emitter_initialize(&emitter_);
        yaml_emitter_set_output(&emitter_, &Emitter::write_handler, &out_);
        yaml_emitter_set_width(&emitter_, -1);
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_indent(&emitter_, 2);
        yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    }
    ~Emitter() { yaml_emitter_delete(&emitter_); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    void emit(yaml_event_t& event, int initialized) {
        if (!initialized) {
            throw WriteError{Failure(fmt::format("failed to write YAML: {}", "text is not valid UTF-8"))};
        }
        if (!yaml_emitter_emit(&emitter_, &event)) {
            std::string problem = emitter_.problem ? emitter_.problem : "emitter error";
            throw WriteError{Failure("failed to write YAML: " + problem)};
        }
    }

    void begin_document() {
        yaml_event_t e;
        emit(e, yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING));
        emit(e, yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1));
    }

    void end_document() {
        yaml_event_t e;
        emit(e, yaml_document_end_event_initialize(&e, 1));
        emit(e, yaml_stream_end_event_initialize(&e));
        yaml_emitter_flush(&emitter_);
    }

    void scalar(std::string_view tag, std::string_view text, bool plain_implicit, bool quoted_implicit,
                yaml_scalar_style_t style) {
        // libyaml lets encoded surrogates and code points past U+10FFFF
        // through, and its reader refuses them: such a file would not load.
        require_utf8(tag);
        require_utf8(text);
        yaml_event_t e;
        emit(e, yaml_scalar_event_initialize(&e, nullptr, tag.empty() ? nullptr : chars(tag), chars(text),
                                             static_cast<int>(text.size()), plain_implicit, quoted_implicit,
                                             style));
    }

    void value(const YamlValue& v, std::string_view tag = {}) {
        bool untagged = tag.empty();
        switch (v.kind()) {
            case YamlKind::Null:
                scalar(tag, "null", untagged, false, YAML_PLAIN_SCALAR_STYLE);
                break;
            case YamlKind::Bool:
                scalar(tag, v.as_bool() ? "true" : "false", untagged, false, YAML_PLAIN_SCALAR_STYLE);
                break;
            case YamlKind::UInt:
                number(tag, fmt::format_int(v.as_uint()).str());
                break;
            case YamlKind::Int:
                number(tag, fmt::format_int(v.as_int()).str());
                break;
            case YamlKind::Float:
                number(tag, format_yaml_float(v.as_float()));
                break;
            case YamlKind::String:
                // Checked before the stand-ins hide a bad four-byte sequence.
                require_utf8(v.as_string());
                if (wide_) {
                    string(wide_->encode(v.as_string()), tag, v.written_plain());
                } else {
                    string(v.as_string(), tag, v.written_plain());
                }
                break;
            case YamlKind::Sequence: {
                require_utf8(tag);
                yaml_event_t e;
                emit(e, yaml_sequence_start_event_initialize(&e, nullptr, untagged ? nullptr : chars(tag),
                                                             untagged, YAML_ANY_SEQUENCE_STYLE));
                for (const auto& item : v.as_sequence()) value(item);
                emit(e, yaml_sequence_end_event_initialize(&e));
                break;
            }
            case YamlKind::Mapping: {
                require_utf8(tag);
                yaml_event_t e;
                emit(e, yaml_mapping_start_event_initialize(&e, nullptr, untagged ? nullptr : chars(tag),
                                                            untagged, YAML_ANY_MAPPING_STYLE));
                for (const auto& entry : v.as_mapping()) {
                    value(entry.key);
                    value(entry.value);
                }
                emit(e, yaml_mapping_end_event_initialize(&e));
                break;
            }
            case YamlKind::Tagged: {
                const YamlTagged& t = v.as_tagged();
                if (!untagged) {
                    // A tag on a tag cannot be written; the outer one wins.
                    value(t.value, tag);
                } else {
                    // libyaml needs a NUL-terminated tag.
                    std::string owned = tag_to_emit(t.tag);
                    value(t.value, owned.c_str());
                }
                break;
            }
        }
    }

private:
    // The tag as libyaml is handed it; fails for a tag that would not read
    // back as itself.
    std::string tag_to_emit(const std::string& tag) {
        if (tag.find('\0') != std::string::npos)
            throw WriteError{Failure("failed to write YAML: a tag holds a NUL byte")};
        if (tag.empty()) throw WriteError{Failure("failed to write YAML: a tag is empty")};
        // The non-specific tag: a reader gives the plain value.
        if (tag == "!") throw WriteError{Failure("failed to write YAML: the tag \"!\" reads back as no tag")};
        require_utf8(tag);
        if (tags_ != nullptr && TagStandIns::needs_stand_in(tag)) return tags_->stand_in(tag);
        return tag;
    }

    static void require_utf8(std::string_view text) {
        if (!codec::is_valid_utf8(text))
            throw WriteError{Failure(fmt::format("failed to write YAML: {}", "text is not valid UTF-8"))};
    }

    void number(std::string_view tag, const std::string& text) {
        scalar(tag, text, tag.empty(), false, YAML_PLAIN_SCALAR_STYLE);
    }

    void string(const std::string& s, std::string_view tag, bool written_plain) {
        if (written_plain && tag.empty() && s.find('\n') == std::string::npos) {
            // As the user wrote it: libyaml keeps it plain whenever the syntax allows.
            scalar(tag, s, true, true, YAML_PLAIN_SCALAR_STYLE);
            return;
        }
        if (s.find('\n') != std::string::npos) {
            yaml_scalar_style_t style =
                literal_reads_back(s) ? YAML_LITERAL_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
            scalar(tag, s, false, tag.empty(), style);
            return;
        }
        if (!tag.empty()) {
            // Under a tag neither reader looks at the style, only at the
            // text: plain whenever the syntax allows ("!!binary Null").
            scalar(tag, s, false, false, YAML_ANY_SCALAR_STYLE);
            return;
        }
        bool plain = may_write_plain(s);
        scalar(tag, s, plain, true, YAML_ANY_SCALAR_STYLE);
    }

    // Writes the text alone as a literal block and reads it back.
    static bool literal_reads_back(const std::string& s) {
        std::string text;
        try {
            Emitter probe(text);
            probe.begin_document();
            probe.scalar({}, s, false, true, YAML_LITERAL_SCALAR_STYLE);
            probe.end_document();
        } catch (const WriteError&) {
            return false;
        }
        detail::EventParser parser(text);
        for (;;) {
            const yaml_event_t* e = parser.next();
            if (!e || e->type == YAML_STREAM_END_EVENT) return false;
            if (e->type == YAML_SCALAR_EVENT) {
                return e->data.scalar.style == YAML_LITERAL_SCALAR_STYLE && detail::scalar_text(*e) == s;
            }
        }
    }

    static int write_handler(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    std::string& out_;
    const WideCharacters* wide_;
    TagStandIns* tags_;
    yaml_emitter_t emitter_;
};

}  // namespace

Result<std::string> write_yaml_value(const YamlValue& value) {
    auto wide = WideCharacters::for_document(value);
    auto tags = TagStandIns::for_document(value);
    std::string out;
    try {
        Emitter emitter(out, wide ? &*wide : nullptr, tags ? &*tags : nullptr);
        emitter.begin_document();
        emitter.value(value);
        emitter.end_document();
    } catch (const WriteError& e) {
        return fail(e.failure);
    }
    if (wide) out = wide->decode(out);
    return tags ? tags->decode(out) : out;
}

Result<std::string> write_yaml_mapping(const YamlMapping& mapping) {
    // Mappings are written through a value that borrows nothing: copy-free
    // wrapping is not possible with an owning value, so write the entries here.
    auto wide = WideCharacters::for_document(mapping);
    auto tags = TagStandIns::for_document(mapping);
    std::string out;
    try {
        Emitter emitter(out, wide ? &*wide : nullptr, tags ? &*tags : nullptr);
        emitter.begin_document();
        yaml_event_t e;
        emitter.emit(e, yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1, YAML_ANY_MAPPING_STYLE));
        for (const auto& entry : mapping) {
            emitter.value(entry.key);
            emitter.value(entry.value);
        }
        emitter.emit(e, yaml_mapping_end_event_initialize(&e));
        emitter.end_document();
    } catch (const WriteError& e) {
        return fail(e.failure);
    }
    if (wide) out = wide->decode(out);
    return tags ? tags->decode(out) : out;
}

}  // namespace norvane::values
