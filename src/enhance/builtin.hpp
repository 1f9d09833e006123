#pragma once
// The built-in enhancements for the two shipped cores: proxy mode "script"
// becomes "rule", and a hysteria proxy's alpn text becomes a list.

#include <string_view>

#include "libs/values/value.hpp"

namespace norvane::enhance {

// `enabled` is the settings' enable_builtin_enhanced (unset counts as on);
// `core_name` the settings' clash_core ("pallow-mihomo" when unset). For any
// other core, or when disabled, the mapping comes back unchanged.
values::YamlMapping apply_builtin_enhancements(values::YamlMapping config, std::string_view core_name,
                                               bool enabled);

}  // namespace norvane::enhance
