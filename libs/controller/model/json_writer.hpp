#pragma once
// Compact JSON for the web view: no white space, records' members in their
// declared order, texts with the standard escapes and every other character
// as UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/codec/json_string.hpp"
#include "libs/controller/model/other_fields.hpp"

namespace norvane::controller {

// Texts are written with the codec's JSON string writer.
using codec::append_json_string;

// Writes members one after another, each after a comma but the first.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    // Starts a member and leaves the value to the caller.
    std::string& key(std::string_view k);
    void string(std::string_view k, std::string_view v);
    void boolean(std::string_view k, bool v);
    void unsigned_int(std::string_view k, std::uint64_t v);
    void signed_int(std::string_view k, std::int64_t v);
    void null(std::string_view k);
    void string_list(std::string_view k, const std::vector<std::string>& v);
    void optional_string_list_or_null(std::string_view k, const std::optional<std::vector<std::string>>& v);
    void json(std::string_view k, const values::JsonValue& v);
    // The entries of other_fields, leaving out any whose key is in `written`:
    // a key is never written twice in one object.
    void other_fields(const OtherFields& fields, const std::vector<std::string_view>& written = {});
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

void append_string_list(std::string& out, const std::vector<std::string>& items);

}  // namespace norvane::controller
