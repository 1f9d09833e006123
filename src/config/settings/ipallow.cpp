#include "src/config/settings/ipallow.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>

#include "libs/values/json.hpp"
#include "src/config/settings/pallow_fields.hpp"

namespace norvane::config {

OptionalJson::OptionalJson() noexcept = default;
OptionalJson::OptionalJson(const nlohmann::json& value)
    : value_(std::make_unique<nlohmann::json>(values::json_value_clone_value(value))) {}
OptionalJson::OptionalJson(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
OptionalJson::OptionalJson(const OptionalJson& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(values::json_value_clone_value(*other.value_))
                          : nullptr) {}
OptionalJson::OptionalJson(OptionalJson&& other) noexcept = default;
OptionalJson& OptionalJson::operator=(const OptionalJson& other) {
    if (this != &other) *this = OptionalJson(other);
    return *this;
}
OptionalJson& OptionalJson::operator=(OptionalJson&& other) noexcept = default;
OptionalJson::~OptionalJson() = default;

void OptionalJson::reset() noexcept {
    value_.reset();
}

bool operator==(const OptionalJson& a, const OptionalJson& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return values::json_values_equal(*a.value_, *b.value_);
}

std::string start_page_route(const IPallow& settings) {
    const auto& page = settings.start_page;
    if (!page || page->empty() || (*page)[0] != '/' || page->starts_with("//")) return "/";
    for (char c : *page) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\\' || u < 0x20 || u == 0x7F) return "/";
    }
    return *page;
}

void merge_pallow_patch(IPallow& target, const IPallow& patch) {
    for (const auto& field : detail::kPallowFields) {
        if (field.kind == detail::FieldKind::DnsMap) continue;
        std::visit(
            [&](auto member) {
                using M = std::remove_cvref_t<decltype(target.*member)>;
                if constexpr (!std::is_same_v<M, ProfileDnsSettingsMap>) {
                    if (patch.*member) target.*member = patch.*member;
                }
            },
            field.member);
    }
}

namespace detail {

std::size_t match_pallow_settings_field(std::string_view key) {
    for (std::size_t i = 0; i < kPallowFields.size(); ++i) {
        if (kPallowFields[i].key == key) return i;
    }
    return kPallowFieldCount;
}

bool field_is_set(const IPallow& doc, const FieldInfo& field) {
    return std::visit(
        [&](auto member) -> bool {
            using M = std::remove_cvref_t<decltype(doc.*member)>;
            if constexpr (std::is_same_v<M, ProfileDnsSettingsMap>) {
                return !(doc.*member).empty();
            } else {
                return static_cast<bool>(doc.*member);
            }
        },
        field.member);
}

}  // namespace detail

}  // namespace norvane::config
