/*
 * Brings the stored DNS choice of a profile in line with the record of the last committed
 * generation. settle_profile_dns_setting decides on plain data, while reconcile_dns_override adds
 * the lock, the draft, the commit and the save. A switch-off also sets a flag that
 * take_dns_override_notice hands out once.
 */
#include "src/enhance/runtime/dns_reconcile.hpp"

#include <atomic>

#include "libs/draft/commit_group.hpp"
#include "src/config/config.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/enhance/chain/enhanced_config.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::config {

namespace {

std::atomic<bool> g_notice_flag{false};

}  // namespace

bool settle_profile_dns_setting(IPallow& settings, const DnsOverrideRecord& record) {
    if (record.profile_uid.empty()) return false;
    auto [enabled, confirmation] = chain::lookup_profile_dns_settings(settings, record.profile_uid);
    // The user changed the choice since the generation: a later one records it.
    if (enabled != record.requested || confirmation != record.confirmation) return false;
    auto store = [&](ProfileDnsSettings entry) {
        settings.profile_dns_settings[record.profile_uid] = std::move(entry);
    };
    // A confirmation holds only for the fingerprint it was given for. With "fp" confirmed and
    // "fp2" or no fingerprint recorded, it is dropped and the effective state stored.
    if (confirmation) {
        if (!record.policy_fingerprint || *record.policy_fingerprint != *confirmation) {
            store({record.effective, std::nullopt});
            return true;
        }
        if (record.effective != enabled) {
            store({record.effective, confirmation});
            return true;
        }
        return false;
    }
    if (record.effective != enabled) {
        store({record.effective, std::nullopt});
        return true;
    }
    // Without an entry the choice came from the general setting; storing it pins the profile to
    // that value.
    if (!settings.profile_dns_settings.contains(record.profile_uid)) {
        store({enabled, std::nullopt});
        return true;
    }
    return false;
}

runtime::Task<Status> reconcile_dns_override() {
    auto lock = co_await lock_config_update();
    auto runtime_doc = co_await Config::runtime();
    std::optional<DnsOverrideRecord> record = runtime_doc.committed()->dns_override;
    if (!record) co_return Status{};
    auto settings = co_await Config::pallow();
    auto group = draft::run_checks_until_failure({&settings});
    if (!group) co_return fail(group.error());
    bool changed =
        settings.edit_draft([&](IPallow& doc) { return settle_profile_dns_setting(doc, *record); });
    if (!changed) co_return Status{};  // the group drops the untouched draft
    group->commit();
    // A change that merely drops a confirmation or stores a default posts no notice.
    if (record->requested && !record->effective) {
        g_notice_flag.store(true, std::memory_order_release);
        notify::post_notice(notify::NoticeStatus::DnsOverrideAutoDisabled, "");
    }
    Status saved = co_await save_pallow_config(*settings.committed());
    // Announced even when saving failed, because the commit has already changed the settings in
    // memory.
    announce_refresh(RefreshKind::Settings);
    co_return saved;
}

bool take_dns_override_notice() {
    // Reading and clearing in one step keeps two concurrent callers from both getting true.
    return g_notice_flag.exchange(false, std::memory_order_acq_rel);
}

}  // namespace norvane::config
