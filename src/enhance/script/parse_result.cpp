/*
 * Turns a script's result text into a YAML mapping, and escapes names for a single-quoted literal.
 */
#include "libs/values/json.hpp"
#include "src/enhance/script/engine.hpp"
#include "src/enhance/text.hpp"

namespace norvane::script {

Result<values::YamlMapping> parse_script_result(std::string_view text) {
    std::string_view t = enhance::trim_unicode_space(text);
    // One matching outer pair goes, so '{"a":1}' parses as {"a":1}; the size test stops a lone
    // quote from matching itself and size() - 2 from wrapping.
    if (t.size() >= 2 && ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"'))) {
        t = t.substr(1, t.size() - 2);
    }
    return values::parse_json_text_to_yaml_mapping(t);
}

std::string escape_script_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // A single pass never escapes its own backslashes again: it's becomes it\'s.
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace norvane::script
