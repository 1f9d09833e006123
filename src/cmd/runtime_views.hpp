#pragma once
// Read-only views of the generated runtime configuration for the page: node
// addresses masked, the script log as recorded, and the dialer chain that
// ends at one node.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/runtime_doc.hpp"

namespace norvane::cmd {

// The configuration the views read: the open edit copy when an update holds
// one, else the committed value.
runtime::Task<std::shared_ptr<const config::IRuntime>> current_runtime();

// The masked configuration as one JSON object; nothing before the first
// generation. Fails with the JSON writer's message for a key it cannot write.
Result<std::optional<std::string>> runtime_config_json(const config::IRuntime& runtime);

// The masked configuration as YAML text. "failed to parse config to yaml file"
// before the first generation, "failed to convert config to yaml" when it
// cannot be written.
Result<std::string> runtime_config_yaml(const config::IRuntime& runtime);

// {"<item uid>": [[level, text], ...], ...}
std::string runtime_logs_json(const config::IRuntime& runtime);

// "proxies:" with the masked nodes that lead, by their "dialer-proxy" links,
// to `exit_node`, first hop first. A cycle of links ends at the first node met
// twice. Fails with "failed to parse config to yaml file", "failed to get
// proxies or proxy-groups" or "YAML generation failed".
Result<std::string> runtime_proxy_chain_yaml(const config::IRuntime& runtime, std::string_view exit_node);

}  // namespace norvane::cmd
