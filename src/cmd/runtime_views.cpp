/*
 * Turns one runtime configuration into text for the page: JSON, YAML, the script logs, or the
 * chain of nodes leading to an exit node. The views that show nodes write the result of
 * redact_runtime_nodes, not the stored configuration; a new one must do the same to keep addresses
 * masked. Before the first generation the JSON view succeeds with nothing, while the YAML and
 * chain views fail.
 */
#include "src/cmd/runtime_views.hpp"

#include <algorithm>

#include "libs/controller/model/json_writer.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/enhance/json_text.hpp"
#include "src/enhance/redact.hpp"
#include "src/enhance/yaml_emitter.hpp"

namespace norvane::cmd {

runtime::Task<std::shared_ptr<const config::IRuntime>> current_runtime() {
    co_return (co_await config::Config::runtime()).latest();
}

namespace {

using values::YamlMapping;
using values::YamlValue;

// Names compare as text; any two non-text names count as equal.
bool same_name(const YamlValue& a, const YamlValue& b) {
    if (a.is_string() != b.is_string()) return false;
    return !a.is_string() || a.as_string() == b.as_string();
}

// Gives the first match as a pointer into nodes, so the sequence must outlive it and stay
// unchanged. With with_dialer set, same-named nodes without a link are passed over.
const YamlValue* node_named(const values::YamlSequence& nodes, const YamlValue& target, bool with_dialer) {
    for (const auto& node : nodes) {
        if (!node.is_mapping()) continue;
        const YamlValue* name = node.as_mapping().find("name");
        if (!name || !same_name(*name, target)) continue;
        if (with_dialer && !node.as_mapping().contains("dialer-proxy")) continue;
        return &node;
    }
    return nullptr;
}

}  // namespace

Result<std::optional<std::string>> runtime_config_json(const config::IRuntime& runtime) {
    if (!runtime.config) return std::optional<std::string>();
    std::string out;
    if (auto written = enhance::write_mapping_json(out, enhance::redact_runtime_nodes(*runtime.config));
        !written)
        return fail(std::move(written.error()));
    return std::optional<std::string>(std::move(out));
}

Result<std::string> runtime_config_yaml(const config::IRuntime& runtime) {
    if (!runtime.config) return fail("failed to parse config to yaml file");
    auto text = values::write_yaml_mapping(enhance::redact_runtime_nodes(*runtime.config));
    if (!text) return fail(std::move(text.error()).context("failed to convert config to yaml"));
    return enhance::emit_yaml(*text);
}

std::string runtime_logs_json(const config::IRuntime& runtime) {
    std::string out;
    controller::JsonObjectWriter w(out);
    for (const auto& [uid, lines] : runtime.script_logs) {
        std::string& list = w.key(uid);
        list += '[';
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) list += ',';
            list += '[';
            controller::append_json_string(list, lines[i].first);
            list += ',';
            controller::append_json_string(list, lines[i].second);
            list += ']';
        }
        list += ']';
    }
    w.close();
    return out;
}

Result<std::string> runtime_proxy_chain_yaml(const config::IRuntime& runtime, std::string_view exit_node) {
    if (!runtime.config) return fail("failed to parse config to yaml file");
    // Must live until the nodes are copied to hops, as chain holds pointers into it.
    YamlMapping masked = enhance::redact_runtime_nodes(*runtime.config);
    const YamlValue* proxies = masked.find("proxies");
    if (!proxies || !proxies->is_sequence()) return fail("failed to get proxies or proxy-groups");
    const auto& nodes = proxies->as_sequence();

    std::vector<const YamlValue*> chain;
    YamlValue target{std::string(exit_node)};
    // Walks from the exit towards the first hop, over nodes that have a link. For C -> B -> A it
    // collects C and B and leaves A in target. Each turn adds a node not yet in chain, so the walk
    // ends.
    for (;;) {
        const YamlValue* node = node_named(nodes, target, true);
        if (!node) break;
        // A cycle of links ends the walk at the first node met again.
        if (std::find(chain.begin(), chain.end(), node) != chain.end()) break;
        chain.push_back(node);
        // find cannot return null here, as node_named was asked for a node with that key.
        target = *node->as_mapping().find("dialer-proxy");
    }
    // The last target may name a node without a link, which the walk passed over: A in that
    // example. Nothing is added when no node has that name or the one found is already in the
    // chain, as after a cycle. An exit node without a link gives an empty list, not itself.
    if (!chain.empty()) {
        const YamlValue* first_hop = node_named(nodes, target, false);
        if (first_hop && std::find(chain.begin(), chain.end(), first_hop) == chain.end())
            chain.push_back(first_hop);
    }
    std::reverse(chain.begin(), chain.end());

    values::YamlSequence hops;
    hops.reserve(chain.size());
    for (const YamlValue* node : chain) hops.push_back(*node);
    YamlMapping out;
    out.insert(YamlValue("proxies"), YamlValue(std::move(hops)));
    auto text = values::write_yaml_mapping(out);
    if (!text) return fail(std::move(text.error()).context("YAML generation failed"));
    return enhance::emit_yaml(*text);
}

}  // namespace norvane::cmd
