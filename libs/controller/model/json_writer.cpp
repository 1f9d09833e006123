/*
 * Appends compact JSON to a string owned by the caller, which must outlive the writer. The
 * constructor opens the object, each member method goes through key for the comma and name and
 * then appends its value, and close has to be called last to end the object.
 */
#include "libs/controller/model/json_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norvane::controller {

// An empty list gives [], and two items give ["a","b"] with no comma at either end.
void append_string_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, items[i]);
    }
    out += ']';
}

// Returns the output itself so that the value can be appended right behind the colon. Exactly one
// value must follow before the next call: the first key gives "a": and the second starts with a
// comma.
std::string& JsonObjectWriter::key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, k);
    out_ += ':';
    return out_;
}

void JsonObjectWriter::string(std::string_view k, std::string_view v) {
    append_json_string(key(k), v);
}
void JsonObjectWriter::boolean(std::string_view k, bool v) {
    key(k) += v ? "true" : "false";
}
void JsonObjectWriter::unsigned_int(std::string_view k, std::uint64_t v) {
    fmt::format_to(std::back_inserter(key(k)), "{}", v);
}
void JsonObjectWriter::signed_int(std::string_view k, std::int64_t v) {
    fmt::format_to(std::back_inserter(key(k)), "{}", v);
}
void JsonObjectWriter::null(std::string_view k) {
    key(k) += "null";
}
void JsonObjectWriter::string_list(std::string_view k, const std::vector<std::string>& v) {
    append_string_list(key(k), v);
}
void JsonObjectWriter::optional_string_list_or_null(std::string_view k,
                                                    const std::optional<std::vector<std::string>>& v) {
    // An absent list is written as null, while a present but empty one is written as [], so the
    // two stay distinct.
    if (v) {
        string_list(k, *v);
    } else {
        null(k);
    }
}
void JsonObjectWriter::json(std::string_view k, const values::JsonValue& v) {
    values::write_json_value(key(k), v);
}

void JsonObjectWriter::other_fields(const OtherFields& fields, const std::vector<std::string_view>& written) {
    for (const auto& [k, v] : fields.entries()) {
        // Compares the plain key text before anything is appended, so a skipped entry leaves no
        // stray comma.
        if (std::find(written.begin(), written.end(), k) != written.end()) continue;
        json(k, *v);
    }
}

}  // namespace norvane::controller
