// YamlValue to YAML text through libyaml's emitter. The emitter only knows
// syntax, so the types are resolved here: strings that would read back as
// something else are quoted, multi-line text gets a literal block only when
// that block reads back as the same text.

#include <yaml.h>

#include <fmt/format.h>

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

class Emitter {
public:
    explicit Emitter(std::string& out) : out_(out) {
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
                string(v.as_string(), tag, v.written_plain());
                break;
            case YamlKind::Sequence: {
                yaml_event_t e;
                emit(e, yaml_sequence_start_event_initialize(&e, nullptr, untagged ? nullptr : chars(tag),
                                                             untagged, YAML_ANY_SEQUENCE_STYLE));
                for (const auto& item : v.as_sequence()) value(item);
                emit(e, yaml_sequence_end_event_initialize(&e));
                break;
            }
            case YamlKind::Mapping: {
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
                    std::string owned = t.tag;
                    value(t.value, owned.c_str());
                }
                break;
            }
        }
    }

private:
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
        if (plain_text_reads_as_other(s)) {
            scalar(tag, s, false, tag.empty(),
                   tag.empty() ? YAML_ANY_SCALAR_STYLE : YAML_SINGLE_QUOTED_SCALAR_STYLE);
            return;
        }
        scalar(tag, s, tag.empty(), tag.empty(), YAML_ANY_SCALAR_STYLE);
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
    yaml_emitter_t emitter_;
};

}  // namespace

Result<std::string> write_yaml_value(const YamlValue& value) {
    std::string out;
    try {
        Emitter emitter(out);
        emitter.begin_document();
        emitter.value(value);
        emitter.end_document();
    } catch (const WriteError& e) {
        return fail(e.failure);
    }
    return out;
}

Result<std::string> write_yaml_mapping(const YamlMapping& mapping) {
    // Mappings are written through a value that borrows nothing: copy-free
    // wrapping is not possible with an owning value, so write the entries here.
    std::string out;
    try {
        Emitter emitter(out);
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
    return out;
}

}  // namespace norvane::values
