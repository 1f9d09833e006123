/*
 * Rewrites the "dialer-proxy" links of the runtime configuration's nodes and has the core check
 * and apply the result. The update flag is taken first and the draft is edited only after the
 * group's check succeeds. On every exit the locals unwind in reverse, so the draft group goes
 * before the flag is released.
 */
#include "src/cmd/proxy_chain.hpp"

#include <fmt/format.h>

#include "libs/draft/commit_group.hpp"
#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/core_manager.hpp"

namespace norvane::cmd {

void apply_proxy_chain(values::YamlMapping& config, const std::optional<values::YamlValue>& chain) {
    values::YamlValue* proxies = config.find_mut("proxies");
    if (!proxies || !proxies->is_sequence()) return;
    auto& nodes = proxies->as_sequence();
    for (auto& node : nodes) {
        if (node.is_mapping()) node.as_mapping().remove("dialer-proxy");
    }
    // The old links are already gone here, so a missing chain or one that is not a list clears the
    // chaining.
    if (!chain || !chain->is_sequence()) return;
    const auto& names = chain->as_sequence();
    // Starts at 1 because the first hop has no predecessor: [A, B, C] gives B the dialer A and C
    // the dialer B. Only the first node with a matching name is linked.
    for (std::size_t i = 1; i < names.size(); ++i) {
        for (auto& node : nodes) {
            if (!node.is_mapping()) continue;
            const values::YamlValue* name = node.as_mapping().find("name");
            if (!name || !(*name == names[i])) continue;
            node.as_mapping().insert(values::YamlValue("dialer-proxy"), names[i - 1]);
            break;
        }
    }
}

runtime::Task<Result<enhance::ValidationOutcome>> update_proxy_chain_in_runtime(
    std::optional<values::YamlValue> chain) {
    auto manager = manager::core_manager();
    if (!manager->try_begin_update()) {
        NV_LOG_DEBUG(Core, "Configuration update is already running");
        co_return enhance::ValidationOutcome::busy();
    }
    struct Release {
        manager::CoreManager* m;
        ~Release() { m->release_update_flag(); }
    } release{manager.get()};

    auto runtime_doc = co_await config::Config::runtime();
    auto group = draft::run_checks_until_failure({&runtime_doc});
    if (!group)
        co_return fail(
            fmt::format("configuration layer {} is being changed elsewhere", group.error().message()));
    runtime_doc.edit_draft([&](config::IRuntime& doc) {
        if (doc.config) apply_proxy_chain(*doc.config, chain);
    });
    auto outcome = co_await manager->validate_and_apply_runtime();
    // Committed only when valid; otherwise the group drops the edited draft.
    if (outcome && manager::is_valid(*outcome)) group->commit();
    co_return outcome;
}

}  // namespace norvane::cmd
