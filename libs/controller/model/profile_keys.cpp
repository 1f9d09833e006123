/*
 * Turns a YAML mapping key into an optional enumerator by finding its text in a short list. The
 * public wrappers give their key list to match_as, which gets an index from match_yaml_field_key
 * and casts it. A failure means the key could not be read as text, while an empty optional means
 * the text is not in the list.
 */
#include "libs/controller/model/profile_keys.hpp"

#include <array>

namespace norvane::controller {
namespace {

template <class E>
Result<std::optional<E>> match_as(values::YamlReader& r, const values::YamlNode& key,
                                  std::span<const std::string_view> keys) {
    auto index = match_yaml_field_key(r, key, keys);
    if (!index) return std::unexpected(index.error());
    if (!*index) return std::optional<E>();
    // The cast needs the key list in enumerator order: "now" is at index 1, which is
    // PrfSelectedField::Now.
    return std::optional<E>(static_cast<E>(**index));
}

}  // namespace

Result<std::optional<std::size_t>> match_yaml_field_key(values::YamlReader& r, const values::YamlNode& key,
                                                        std::span<const std::string_view> keys) {
    auto node = r.resolve(key);
    if (!node) return std::unexpected(node.error());
    if (!(*node)->is_scalar()) return std::unexpected(r.invalid_type_at(**node, "field identifier"));
    std::string_view text = r.text(**node);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == text) return std::optional<std::size_t>(i);
    }
    return std::optional<std::size_t>();
}

Result<std::optional<PrfSelectedField>> match_prf_selected_key(values::YamlReader& r,
                                                               const values::YamlNode& key) {
    static constexpr std::array<std::string_view, 2> kKeys{"name", "now"};
    return match_as<PrfSelectedField>(r, key, kKeys);
}

Result<std::optional<PrfExtraField>> match_prf_extra_key(values::YamlReader& r, const values::YamlNode& key) {
    static constexpr std::array<std::string_view, 4> kKeys{"upload", "download", "total", "expire"};
    return match_as<PrfExtraField>(r, key, kKeys);
}

}  // namespace norvane::controller
