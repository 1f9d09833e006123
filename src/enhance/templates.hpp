#pragma once
// The profile record and first file content of a new chain item (Merge,
// Script, Rules, Proxies, Groups). The content travels in the record's
// in-memory file text; writing it is the caller's part.

#include <optional>
#include <string>

#include "libs/records/profiles.hpp"

namespace norvane::enhance {

// With a uid (first-run initialisation gives "Merge") the text carries the
// "profile:" block; a generated uid gives the title line only.
config::PrfItem merge_template_text(std::optional<std::string> uid = std::nullopt);
config::PrfItem script_template_text(std::optional<std::string> uid = std::nullopt);
config::PrfItem rules_template_text();
config::PrfItem proxies_template_text();
config::PrfItem groups_template_text();

// The prefix letter followed by 11 random letters and digits.
std::string generate_item_uid(char prefix);

}  // namespace norvane::enhance
