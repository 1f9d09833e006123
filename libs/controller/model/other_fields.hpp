#pragma once
// The members of a controller object whose keys a record does not name,
// kept with their JSON values so that a record read and written again loses
// nothing. No order is promised to callers; entries are kept by key.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/values/json.hpp"

namespace norvane::controller {

class OtherFields {
public:
    OtherFields();
    OtherFields(const OtherFields& other);
    OtherFields(OtherFields&& other) noexcept;
    OtherFields& operator=(const OtherFields& other);
    OtherFields& operator=(OtherFields&& other) noexcept;
    ~OtherFields();

    bool empty() const;
    std::size_t size() const;
    const values::JsonValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // A key given again replaces the earlier value.
    void insert_or_assign(std::string key, values::JsonValue value);
    bool erase(std::string_view key);

    // Each entry, in ascending key order.
    std::vector<std::pair<std::string_view, const values::JsonValue*>> entries() const;

    // Same keys with values of the same kinds and contents (1 and 1.0 differ).
    friend bool operator==(const OtherFields& a, const OtherFields& b);

private:
    struct Map;
    std::unique_ptr<Map> map_;
};

}  // namespace norvane::controller
