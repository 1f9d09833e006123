#pragma once
// A reader of the tests' own for the file the core is given: libyaml's
// events made into values here, without the program's reader. Scalars are
// resolved as the core's reader resolves them for the keys the tests look
// at: quoted and block text is text; a plain scalar is null for "", "~" and
// "null" in its three spellings, a boolean for "true" and "false" in theirs,
// a number when it is decimal digits with an optional sign, else text; a
// scalar under any tag other than "!!str" keeps its tag ("!!binary" is
// decoded by the test that reads it). A mapping with the same key twice is
// refused, as the core refuses such a file.

#include <yaml.h>

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libs/values/value.hpp"

namespace norvane::own_yaml {

class Reader {
public:
    explicit Reader(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Reader() { yaml_parser_delete(&parser_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The document's top-level mapping; nothing, with `error` saying why,
    // for anything else.
    std::optional<values::YamlMapping> mapping() {
        Event stream, document, top;
        if (!next(stream) || stream.type() != YAML_STREAM_START_EVENT) return refuse("no stream");
        if (!next(document) || document.type() != YAML_DOCUMENT_START_EVENT) return refuse("no document");
        if (!next(top)) return std::nullopt;
        std::optional<values::YamlValue> value = node(top.event);
        if (!value) return std::nullopt;
        if (!value->is_mapping()) return refuse("the document is not a mapping");
        return value->as_mapping();
    }

    std::string error;

private:
    struct Event {
        yaml_event_t event{};
        bool held = false;
        ~Event() {
            if (held) yaml_event_delete(&event);
        }
        yaml_event_type_t type() const { return event.type; }
    };

    std::nullopt_t refuse(std::string why) {
        if (error.empty()) error = std::move(why);
        return std::nullopt;
    }

    bool next(Event& e) {
        if (!yaml_parser_parse(&parser_, &e.event)) {
            refuse(std::string("not YAML: ") + (parser_.problem != nullptr ? parser_.problem : "?"));
            return false;
        }
        e.held = true;
        return true;
    }

    static std::string text_of(const unsigned char* p, std::size_t n) {
        return std::string(reinterpret_cast<const char*>(p), n);
    }

    static values::YamlValue plain(const std::string& s) {
        if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return values::YamlValue();
        if (s == "true" || s == "True" || s == "TRUE") return values::YamlValue(true);
        if (s == "false" || s == "False" || s == "FALSE") return values::YamlValue(false);
        std::string_view digits = s;
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc{} && end == digits.data() + digits.size()) {
                if (!negative) return values::YamlValue(n);
                if (n <= std::uint64_t{1} << 62) return values::YamlValue(-static_cast<std::int64_t>(n));
            }
        }
        return values::YamlValue(s);
    }

    std::optional<values::YamlValue> node(const yaml_event_t& e) {
        std::optional<values::YamlValue> out;
        const unsigned char* anchor = nullptr;
        switch (e.type) {
            case YAML_ALIAS_EVENT: {
                auto found = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
                if (found == anchors_.end()) return refuse("an alias of no anchor");
                return found->second;
            }
            case YAML_SCALAR_EVENT: {
                anchor = e.data.scalar.anchor;
                std::string text = text_of(e.data.scalar.value, e.data.scalar.length);
                std::string tag = e.data.scalar.tag != nullptr
                                      ? reinterpret_cast<const char*>(e.data.scalar.tag)
                                      : std::string();
                if (!tag.empty() && tag != "!" && tag != YAML_STR_TAG) {
                    out = values::YamlValue::tagged(tag, values::YamlValue(text));
                } else if (e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && tag.empty()) {
                    out = plain(text);
                } else {
                    out = values::YamlValue(text);
                }
                break;
            }
            case YAML_SEQUENCE_START_EVENT: {
                anchor = e.data.sequence_start.anchor;
                values::YamlSequence items;
                for (;;) {
                    Event item;
                    if (!next(item)) return std::nullopt;
                    if (item.type() == YAML_SEQUENCE_END_EVENT) break;
                    auto value = node(item.event);
                    if (!value) return std::nullopt;
                    items.push_back(std::move(*value));
                }
                out = values::YamlValue(std::move(items));
                break;
            }
            case YAML_MAPPING_START_EVENT: {
                anchor = e.data.mapping_start.anchor;
                values::YamlMapping entries;
                for (;;) {
                    Event key_event;
                    if (!next(key_event)) return std::nullopt;
                    if (key_event.type() == YAML_MAPPING_END_EVENT) break;
                    auto key = node(key_event.event);
                    if (!key) return std::nullopt;
                    Event value_event;
                    if (!next(value_event)) return std::nullopt;
                    auto value = node(value_event.event);
                    if (!value) return std::nullopt;
                    if (entries.find(*key) != nullptr) {
                        const std::string* k = key->untagged().get_string();
                        return refuse("a key written twice: " + (k != nullptr ? *k : std::string("?")));
                    }
                    entries.insert(std::move(*key), std::move(*value));
                }
                out = values::YamlValue(std::move(entries));
                break;
            }
            default:
                return refuse("an event out of place");
        }
        if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = *out;
        return out;
    }

    yaml_parser_t parser_{};
    std::map<std::string, values::YamlValue> anchors_;
};

}  // namespace norvane::own_yaml
