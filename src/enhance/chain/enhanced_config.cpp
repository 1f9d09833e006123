#include "src/enhance/chain/enhanced_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/ranges.h>

#include "libs/codec/utf8.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/enhance/base_only_keys.hpp"
#include "src/enhance/builtin.hpp"
#include "src/enhance/chain/chain_items.hpp"
#include "src/enhance/core_keys.hpp"
#include "src/enhance/dns_fingerprint.hpp"
#include "src/enhance/dns_tun.hpp"
#include "src/enhance/group_refs.hpp"
#include "src/enhance/listener_ports.hpp"
#include "src/enhance/merge.hpp"
#include "src/enhance/plain_keys.hpp"
#include "src/enhance/seq_edit.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::chain {

namespace fs = std::filesystem;
using values::YamlMapping;

namespace {

constexpr std::string_view kDnsSettingsFile = "dns_config.yaml";
constexpr std::string_view kDefaultCoreName = "pallow-mihomo";

// The user's DNS settings file as a mapping; nothing when it is missing,
// unreadable or not a mapping (the step is then skipped without a word).
// The DNS settings file, bounded as every settings file is; one that is
// there and cannot be read is left out and named, never passed over in
// silence: the user turned its settings on.
runtime::Task<std::optional<YamlMapping>> read_dns_settings_file() {
    auto home = dirs::app_home_dir();
    if (!home) co_return std::nullopt;
    fs::path path = *home / kDnsSettingsFile;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) co_return std::nullopt;
    auto text = co_await files::read_yaml_text(path, files::kMaxDocumentBytes);
    Result<std::optional<YamlMapping>> read =
        text ? enhance::read_dns_settings_text(*text)
             : Result<std::optional<YamlMapping>>(std::unexpected(text.error()));
    if (!read) {
        NV_LOG_WARN(Config, "dns_config.yaml was left out of the configuration: {}", read.error().render());
        co_return std::nullopt;
    }
    co_return std::move(*read);
}

bool is_same_item(const enhance::ChainItem& profile_slot, const enhance::ChainItem& global_slot) {
    return !profile_slot.uid.empty() && profile_slot.uid == global_slot.uid;
}

// An item that fits neither pair slot: the pair step passes over it.
enhance::ChainItem no_item() {
    return enhance::ChainItem::make_seq("", enhance::ChainKind::Rules, config::SeqMap{});
}

}  // namespace

std::pair<bool, std::optional<std::string>> lookup_profile_dns_settings(const config::IPallow& settings,
                                                                        std::string_view profile_uid) {
    auto found = settings.profile_dns_settings.find(std::string(profile_uid));
    if (found != settings.profile_dns_settings.end())
        return {found->second.enabled, found->second.confirmation};
    return {settings.enable_dns_settings.value_or(false), std::nullopt};
}

ProfileDnsDecision decide_profile_dns(std::string profile_uid, std::optional<std::string> fingerprint,
                                      bool enabled, std::optional<std::string> confirmation) {
    bool apply = false;
    if (enabled) apply = !fingerprint || (confirmation && *confirmation == *fingerprint);
    return {std::move(fingerprint), std::move(confirmation), std::move(profile_uid), apply, enabled};
}

runtime::Task<Result<EnhancedConfig>> build_enhanced_config(const config::IProfiles& profiles,
                                                            const YamlMapping& base_in,
                                                            const config::IPallow& settings,
                                                            ChainOptions options) {
    // 1-2. Base configuration and settings, read once.
    YamlMapping base = base_in;
    // Keys the core cannot take (merge keys that merge nothing, keys that
    // are a sequence or a mapping), dropped anywhere in this build.
    enhance::DroppedKeys dropped_keys = enhance::normalize_keys(base);
    std::string core_name = settings.clash_core.value_or(std::string(kDefaultCoreName));
    bool tun_mode = settings.enable_tun_mode.value_or(false);
    bool builtin = settings.enable_builtin_enhanced.value_or(true);
    std::string current = profiles.current.value_or("");
    auto [dns_enabled, dns_confirmation] = lookup_profile_dns_settings(settings, current);

    // 3. Chain.
    ProfileChain chain;
    if (profiles.current) {
        auto loaded = co_await load_profile_chain(profiles);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        chain = std::move(*loaded);
    } else {
        chain = default_profile_chain();
    }

    // The core reads "!x dns" as "dns" and applies what "<<" lends: no step
    // may pass a key over for its tag or for standing under a merge key.
    dropped_keys += enhance::normalize_keys(chain.config);

    // 4-5. Fingerprint and decision.
    auto fingerprint = enhance::profile_dns_fingerprint(current, chain.config);
    if (!fingerprint) co_return std::unexpected(std::move(fingerprint.error()));
    ProfileDnsDecision decision =
        decide_profile_dns(current, std::move(*fingerprint), dns_enabled, std::move(dns_confirmation));

    // 6. The profile's own lists first.
    YamlMapping config = enhance::apply_seq_chain_items(std::move(chain.config), std::move(chain.rules),
                                                        std::move(chain.proxies), std::move(chain.groups));
    // And the same for what the sequence edits brought in.
    dropped_keys += enhance::normalize_keys(config);
    // 7. Present keys of the profile.
    std::vector<std::string> present_keys;
    for (const auto& entry : config) {
        if (const std::string* key = enhance::key_text(entry.key))
            present_keys.push_back(enhance::to_ascii_lowercase_key(*key).as_string());
    }
    // 8-11. Base configuration, listeners, built-ins, TUN.
    auto tun_keys = enhance::collect_tun_keys_present(base);
    // A profile opens no controller, UI, authentication bypass or LAN access
    // that the base configuration does not have.
    bool lan_allowed = enhance::base_allows_lan(base);
    std::vector<std::string> profile_discarded = enhance::keep_base_only_keys(config, base);
    // The user's own listeners, proxies, groups and providers, against which
    // outside content's devices, served folders and interface bindings are
    // told, as the built-in enhancements leave them (a hysteria "alpn" made
    // a list).
    // Most bases hold none, and then there is nothing to run them over.
    YamlMapping base_sections = enhance::base_entry_sections(base);
    if (!base_sections.empty())
        base_sections = enhance::apply_builtin_enhancements(std::move(base_sections), core_name, builtin);
    config = enhance::apply_listener_ports(std::move(config), std::move(base), settings);
    config = enhance::apply_builtin_enhancements(std::move(config), core_name, builtin);
    config = enhance::adjust_dns_fake_ip_ipv6(std::move(config), tun_mode);

    // 12. The DNS settings file, when the decision allows it.
    YamlMapping dns_guard;
    std::vector<std::string> dns_file_dropped;
    if (decision.apply) {
        if (auto file = co_await read_dns_settings_file()) {
            dropped_keys += enhance::normalize_keys(*file);
            // Whoever wrote the file (a restored archive, the user on the
            // page, the first start's default ":53"), its DNS server listens
            // where this installation's LAN access allows, judged anew at
            // every generation; the file on disk stays as written.
            enhance::LoopbackBinding file_bound = enhance::bind_dns_settings_to_loopback(*file, lan_allowed);
            if (file_bound.changed != 0)
                NV_LOG_INFO(Config,
                            "the DNS server of dns_config.yaml is bound to 127.0.0.1: LAN access is off");
            if (!file_bound.dropped.empty())
                NV_LOG_WARN(Config,
                            "the DNS server of dns_config.yaml listens where no loopback address can stand "
                            "and LAN access is off; it was left out: {}",
                            fmt::join(file_bound.dropped, ", "));
            dns_file_dropped = std::move(file_bound.dropped);
            auto [applied, guarded] = enhance::apply_dns_settings(std::move(config), std::move(*file));
            config = std::move(applied);
            dns_guard = std::move(guarded);
        }
    }

    // 13-15. Guard, then the global pair and the profile's pair.
    enhance::GuardSnapshot guard = enhance::build_guard_snapshot(config, tun_keys, std::move(dns_guard));
    ChainLogs chain_logs;
    // A profile without Merge or Script items of its own names the global
    // ones; running them a second time would repeat what a script adds
    // (rules prepended twice, ...), so they run once, in the global pair.
    enhance::ChainItem profile_merge =
        is_same_item(chain.merge, chain.global_merge) ? no_item() : std::move(chain.merge);
    enhance::ChainItem profile_script =
        is_same_item(chain.script, chain.global_script) ? no_item() : std::move(chain.script);
    config = co_await apply_chain_pair(std::move(config), std::move(chain.global_merge),
                                       std::move(chain.global_script), chain.profile_name, guard,
                                       present_keys, chain_logs, dropped_keys, options);
    config =
        co_await apply_chain_pair(std::move(config), std::move(profile_merge), std::move(profile_script),
                                  chain.profile_name, guard, present_keys, chain_logs, dropped_keys, options);

    // Inside proxies, listeners and providers the core reads "Path" or
    // "Private_Key" when "path" or "private-key" is missing: the checks from
    // here on judge the entry it reads, and no second spelling stays for it
    // to read instead.
    dropped_keys += enhance::keep_core_spellings(config);
    // What makes a device, serves files or binds traffic to an interface
    // comes from the base configuration alone.
    std::vector<std::string> base_only_dropped = enhance::drop_base_only_entries(config, base_sections);
    // Before the guarded values go back (the DNS settings file's, judged
    // above by the same rule).
    enhance::LoopbackBinding bound = enhance::bind_listeners_to_loopback(config, lan_allowed);
    if (bound.changed != 0)
        NV_LOG_INFO(Config, "{} listening addresses are bound to 127.0.0.1: LAN access is off",
                    bound.changed);

    // 16-17. One report of what the items tried to change, then the guarded values back.
    auto final_capture = enhance::capture_guard_snapshot(guard, config);
    auto discarded = enhance::merge_discarded_keys(
        profile_discarded, enhance::collect_discarded_keys(guard, guard, final_capture));
    auto add_discarded = [&discarded](std::string key) {
        if (std::find(discarded.begin(), discarded.end(), key) == discarded.end())
            discarded.push_back(std::move(key));
    };
    for (auto& key : dropped_keys.names()) add_discarded(std::move(key));
    for (auto& key : base_only_dropped) add_discarded(std::move(key));
    for (auto& key : bound.dropped) add_discarded(std::move(key));
    for (auto& key : dns_file_dropped) add_discarded(std::move(key));
    enhance::report_discarded_keys(std::move(discarded));
    config = enhance::apply_guard_snapshot(std::move(guard), std::move(config));

    // 18-21. Normalising edits and the key order.
    config = enhance::apply_allow_lan_bind_address(std::move(config));
    config = enhance::apply_global_client_fingerprint(std::move(config));
    config = enhance::check_group_member_references(std::move(config));
    config = enhance::order_runtime_config_keys(std::move(config));

    EnhancedConfig result;
    result.config = std::move(config);
    result.present_keys = std::set<std::string>(std::make_move_iterator(present_keys.begin()),
                                                std::make_move_iterator(present_keys.end()));
    result.chain_logs = std::move(chain_logs);
    result.dns_decision = std::move(decision);
    co_return result;
}

runtime::Task<Result<EnhancedConfig>> build_enhanced_config(const config::IProfiles& profiles) {
    auto clash = co_await config::Config::clash();
    auto settings = co_await config::Config::pallow();
    std::shared_ptr<const config::IClashTemp> base = clash.latest();
    std::shared_ptr<const config::IPallow> latest_settings = settings.latest();
    co_return co_await build_enhanced_config(profiles, *base, *latest_settings);
}

}  // namespace norvane::chain
