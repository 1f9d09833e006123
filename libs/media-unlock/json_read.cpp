/*
 * Parses JSON answers strictly and picks single members out of them. A callback watches depth and
 * repeated keys while the parser builds the document, and a private exception breaks the parse
 * off. That exception stays inside: callers see a refusal as an empty result, the same as for
 * broken text.
 */
#include "libs/media-unlock/json_read.hpp"

#include <set>
#include <string>
#include <vector>

namespace norvane::media_unlock {

namespace {

struct Refused {};

}  // namespace

std::optional<nlohmann::json> parse_json_document(std::string_view text,
                                                  std::initializer_list<std::string_view> unique_keys) {
    // The keys seen in each open object, for the duplicate check.
    std::vector<std::set<std::string>> open;
    // A false from this callback would only drop one value and parse on, so a refusal has to be
    // thrown.
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) -> bool {
        using E = nlohmann::json::parse_event_t;
        if (depth > kMaxJsonDepth) throw Refused{};
        if (event == E::object_start) open.emplace_back();
        if (event == E::object_end && !open.empty()) open.pop_back();
        if (event == E::key && !open.empty() && unique_keys.size() > 0) {
            const auto& key = value.get_ref<const std::string&>();
            for (auto name : unique_keys) {
                // Each open object has its own set: {"code":0,"code":0} is refused, while a nested
                // object may use the name again.
                if (key == name && !open.back().insert(key).second) throw Refused{};
            }
        }
        return true;
    };
    try {
        auto doc = nlohmann::json::parse(text.begin(), text.end(), watch, true, false);
        if (doc.is_discarded()) return std::nullopt;
        return doc;
    } catch (const Refused&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

const nlohmann::json* record_member(const nlohmann::json& record, std::string_view name) {
    if (record.is_object()) {
        auto it = record.find(std::string(name));
        // Points into the record, so it is valid only while the record lives unchanged.
        return it == record.end() ? nullptr : &*it;
    }
    // In ["abc"] the place stands for the name, which is not compared.
    if (record.is_array() && record.size() == 1) return &record[0];
    return nullptr;
}

std::optional<std::string> record_text(std::string_view body, std::string_view name) {
    auto doc = parse_json_document(body, {name});
    if (!doc) return std::nullopt;
    const nlohmann::json* member = record_member(*doc, name);
    if (!member || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

}  // namespace norvane::media_unlock
