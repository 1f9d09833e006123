#pragma once
// Reading the services' JSON answers: whole documents with a nesting limit,
// and one-member records in the reader's usual form (an object with that
// member, or an array holding exactly its value).

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string_view>

namespace norvane::media_unlock {

// Deeper documents are refused, so a hostile answer cannot exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

// The document, or nothing for text that is not exactly one JSON value
// (white space aside), nests deeper than kMaxJsonDepth, or repeats one of
// `unique_keys` inside one object.
std::optional<nlohmann::json> parse_json_document(std::string_view text,
                                                  std::initializer_list<std::string_view> unique_keys = {});

// The member `name` of a record: an object's member, or the only element of
// an array of one; null otherwise.
const nlohmann::json* record_member(const nlohmann::json& record, std::string_view name);

// A record's text member, or nothing.
std::optional<std::string> record_text(std::string_view body, std::string_view name);

}  // namespace norvane::media_unlock
