/*
 * Builds the JSON by appending to one string, with indentation, commas and brackets written by
 * hand. String values go through append_json_string; keys go in as they are, so a key must need no
 * escaping. Each piece has to leave the right comma for the one after it.
 */
#include "libs/records/update_prefs.hpp"

#include "libs/controller/model/json_writer.hpp"

namespace norvane::config {
namespace {

void optional_member(std::string& out, const char* key, const std::optional<std::string>& value, bool last) {
    out += "  \"";
    out += key;
    out += "\": ";
    if (value) {
        controller::append_json_string(out, *value);
    } else {
        out += "null";
    }
    out += last ? "\n" : ",\n";
}

// Ends in a comma whatever follows, so it cannot write the last member of an object; rand_label
// closes each one.
void line_member(std::string& out, const char* key, const std::string& value) {
    out += "      \"";
    out += key;
    out += "\": ";
    controller::append_json_string(out, value);
    out += ",\n";
}

}  // namespace

std::string serialize_update_prefs_json(const UpdatePrefs& prefs) {
    std::string out = "{\n";
    optional_member(out, "line", prefs.line, false);
    optional_member(out, "device_id", prefs.device_id, false);
    optional_member(out, "last_pub_date", prefs.last_pub_date, false);
    out += "  \"lines\": ";
    // An unset list gives null and an empty one gives [], which keeps the two apart in the text.
    if (!prefs.lines) {
        out += "null";
    } else if (prefs.lines->empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < prefs.lines->size(); ++i) {
            const UpdateLine& l = (*prefs.lines)[i];
            out += "    {\n";
            line_member(out, "id", l.id);
            line_member(out, "name_zh", l.name_zh);
            line_member(out, "name_en", l.name_en);
            line_member(out, "base", l.base);
            out += "      \"rand_label\": ";
            out += l.rand_label ? "true" : "false";
            out += "\n    }";
            // With two entries, i = 0 tests 1 < 2 and adds a comma; i = 1 tests 2 < 2 and adds
            // none.
            out += i + 1 < prefs.lines->size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += ",\n";
    optional_member(out, "lines_issued", prefs.lines_issued, true);
    out += "}";
    return out;
}

}  // namespace norvane::config
