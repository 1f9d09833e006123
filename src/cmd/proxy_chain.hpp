#pragma once
// Setting a chain of nodes in the runtime configuration: each node after the
// first dials through the one before it.

#include <optional>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/values/value.hpp"
#include "src/enhance/validation.hpp"

namespace norvane::cmd {

// Removes every "dialer-proxy" of "proxies", then links the nodes the chain
// names (a sequence of names, first hop first); anything else sets no link.
void apply_proxy_chain(values::YamlMapping& config, const std::optional<values::YamlValue>& chain);

// Edits the runtime document's draft with the chain and has the core check
// and apply it: busy at once while another configuration update runs.
runtime::Task<Result<enhance::ValidationOutcome>> update_proxy_chain_in_runtime(
    std::optional<values::YamlValue> chain);

}  // namespace norvane::cmd
