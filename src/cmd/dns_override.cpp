/*
 * Switches the DNS override of the current profile on or off and reports whether it took effect or
 * still needs a confirmation. Turning it on first compares the confirmation with the fingerprint
 * of the profile's DNS policy and reads the DNS settings file; turning it off skips both. The
 * choice is then edited as a draft and the runtime configuration updated. The chain's own decision
 * is read back before the draft is committed and saved.
 */
#include "src/cmd/dns_override.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/draft/commit_group.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/enhance/dns_fingerprint.hpp"
#include "src/enhance/plain_keys.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::cmd {

std::string dns_override_outcome_json(const DnsOverrideOutcome& outcome) {
    nlohmann::ordered_json j;
    if (outcome.applied) {
        j["status"] = "applied";
    } else {
        j["status"] = "confirmation_required";
        j["source"] = outcome.source;
    }
    return j.dump();
}

runtime::Task<Result<DnsOverrideOutcome>> set_dns_override(std::string profile_uid, bool enabled,
                                                           std::optional<std::string> confirmation) {
    // Both guards live until the coroutine ends, across every await, so the profile check and the
    // commit below belong to one update.
    auto profiles_lock = co_await config::lock_profiles_update();
    auto update_lock = co_await config::lock_config_update();

    auto profiles = (co_await config::Config::profiles()).committed();
    if (!profiles->current || *profiles->current != profile_uid) {
        co_return fail("The active profile changed; retry the DNS setting");
    }
    auto mapping = co_await config::read_current_profile_mapping(*profiles);
    if (!mapping) co_return fail(mapping.error());
    // The policy as the chain reads it (tags and merge keys resolved), or the
    // confirmation asked for here would never match the chain's.
    enhance::normalize_keys(*mapping);
    auto fingerprint = enhance::profile_dns_fingerprint(profile_uid, *mapping);
    if (!fingerprint) co_return fail(fingerprint.error());

    if (enabled) {
        // The result holds an optional: empty means the profile has no policy to confirm. A
        // missing confirmation compares unequal to any fingerprint, so it asks again just as a
        // stale one does.
        if (*fingerprint && confirmation != **fingerprint) co_return DnsOverrideOutcome{false, **fingerprint};
        auto home = dirs::app_home_dir();
        if (!home) co_return fail(home.error());
        // The file only has to be there and be a mapping.
        auto dns = co_await files::read_yaml_mapping(*home / "dns_config.yaml");
        if (!dns) co_return fail(dns.error());
    }

    auto settings = co_await config::Config::pallow();
    auto edit = draft::run_checks_until_failure({&settings});
    if (!edit) {
        co_return fail(
            fmt::format("configuration layer {} is being changed elsewhere", edit.error().message()));
    }
    settings.edit_draft([&](config::IPallow& doc) {
        doc.profile_dns_settings[profile_uid] =
            config::ProfileDnsSettings{enabled, enabled ? *fingerprint : std::nullopt};
    });
    // A failed update drops the edit with the group: nothing is stored.
    if (auto applied = co_await manager::core_manager()->update_runtime_config(); !applied) {
        co_return fail(applied.error());
    }
    DnsOverrideOutcome outcome;
    auto decision = (co_await config::Config::runtime()).committed()->dns_override;
    // The chain has the last word. A choice it did not put into effect is stored as off without a
    // fingerprint, and the chain's fingerprint, if present, goes back to be confirmed.
    if (enabled && decision && !decision->effective) {
        settings.edit_draft([&](config::IPallow& doc) {
            doc.profile_dns_settings[profile_uid] = config::ProfileDnsSettings{false, std::nullopt};
        });
        if (decision->policy_fingerprint) outcome = {false, *decision->policy_fingerprint};
    }
    edit->commit();
    Status saved = co_await config::save_pallow_config(*settings.committed());
    // The commit has already changed the settings in memory, so both refreshes go out before a
    // failed save is returned.
    notify::announce_frontend_refresh(notify::RefreshKind::Pallow);
    notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    if (!saved) co_return fail(saved.error());
    co_return outcome;
}

}  // namespace norvane::cmd
