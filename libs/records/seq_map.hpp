#pragma once
// The content of a Rules, Proxies or Groups chain item file: entries to put
// in front of and behind the target list, and entries to remove from it.

#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"
#include "libs/values/yaml_node.hpp"

namespace norvane::config {

struct SeqMap {
    std::vector<values::YamlValue> prepend;
    std::vector<values::YamlValue> append;
    // A text entry equal to one of these, or a mapping whose name is one, goes.
    std::vector<std::string> delete_;

    friend bool operator==(const SeqMap&, const SeqMap&) = default;
};

// Reads the document's root node (nullptr for an empty document). All three
// keys are required; each list may be empty.
Result<SeqMap> visit_seq_map_yaml(values::YamlReader& reader, const values::YamlNode* root);
// Reads a chain item file's text as exactly one YAML document.
Result<SeqMap> read_seq_map_yaml(std::string_view text);

}  // namespace norvane::config
