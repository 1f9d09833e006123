/*
 * Keeps the unnamed members in a string-keyed map that is allocated on the first insertion, so a
 * record without such members carries just a null pointer. The reading methods treat a null map_
 * and an allocated map without entries alike, which matters because erase can leave the latter
 * behind. Copies clone the map; moves hand it over and leave the source empty.
 */
#include "libs/controller/model/other_fields.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

namespace norvane::controller {

struct OtherFields::Map {
    std::map<std::string, values::JsonValue, std::less<>> entries;
};

OtherFields::OtherFields() = default;
OtherFields::OtherFields(const OtherFields& other)
    : map_(other.map_ ? std::make_unique<Map>(*other.map_) : nullptr) {}
OtherFields::OtherFields(OtherFields&& other) noexcept = default;
OtherFields& OtherFields::operator=(const OtherFields& other) {
    // The clone is built before the old map is released, so a copy that throws leaves this object
    // unchanged.
    if (this != &other) map_ = other.map_ ? std::make_unique<Map>(*other.map_) : nullptr;
    return *this;
}
OtherFields& OtherFields::operator=(OtherFields&& other) noexcept = default;
OtherFields::~OtherFields() = default;

bool OtherFields::empty() const {
    return !map_ || map_->entries.empty();
}
std::size_t OtherFields::size() const {
    return map_ ? map_->entries.size() : 0;
}

const values::JsonValue* OtherFields::find(std::string_view key) const {
    if (!map_) return nullptr;
    auto it = map_->entries.find(key);
    return it == map_->entries.end() ? nullptr : &it->second;
}

void OtherFields::insert_or_assign(std::string key, values::JsonValue value) {
    if (!map_) map_ = std::make_unique<Map>();
    map_->entries.insert_or_assign(std::move(key), std::move(value));
}

bool OtherFields::erase(std::string_view key) {
    if (!map_) return false;
    auto it = map_->entries.find(key);
    if (it == map_->entries.end()) return false;
    map_->entries.erase(it);
    return true;
}

// The views and pointers borrow from the map and last until their entry is erased or the map is
// destroyed.
std::vector<std::pair<std::string_view, const values::JsonValue*>> OtherFields::entries() const {
    std::vector<std::pair<std::string_view, const values::JsonValue*>> out;
    if (!map_) return out;
    out.reserve(map_->entries.size());
    for (const auto& [k, v] : map_->entries) out.emplace_back(k, &v);
    return out;
}

bool operator==(const OtherFields& a, const OtherFields& b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // From here both maps are allocated and equally long, so one end check serves both iterators.
    auto ia = a.map_->entries.begin();
    for (auto ib = b.map_->entries.begin(); ib != b.map_->entries.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !values::json_values_equal(ia->second, ib->second)) return false;
    }
    return true;
}

}  // namespace norvane::controller
