/*
 * Builds the chain of the current profile from its files. load_profile_chain reads the profile's
 * mapping, settles on a uid for each of its own five slots, looks the items up and has
 * load_chain_item read them together with the two global ones. The results are laid over
 * default_profile_chain, so a slot that loaded nothing keeps its default. Only the profile itself
 * can make the build fail: trouble with a chain item ends as an empty optional.
 */
#include "src/enhance/chain/chain_items.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "libs/records/seq_map.hpp"
#include "libs/values/failure_text.hpp"
#include "src/config/profiles/store.hpp"
#include "src/enhance/default_script.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::chain {

namespace fs = std::filesystem;
using enhance::ChainItem;
using enhance::ChainKind;
using Loaded = std::optional<ChainItem>;

namespace {

// The path is taken by value because the coroutine may still be suspended when the caller's
// argument is gone. A failure carries the quoted path in place of the underlying cause.
runtime::Task<Result<std::string>> read_utf8(fs::path path) {
    co_return co_await runtime::run_blocking([path = std::move(path)]() -> Result<std::string> {
        auto text = files::read_utf8_file_blocking(path);
        if (!text) return fail("failed to read the file " + files::quote_path(path));
        return text;
    });
}

// Owns its item, since the arguments at the call are temporaries and the load continues after a
// suspension.
runtime::Task<Loaded> load_slot(std::optional<config::PrfItem> item) {
    if (!item) co_return std::nullopt;
    co_return co_await load_chain_item(std::move(*item));
}

// A uid that no item has is no error for a slot: the failure is dropped and the default stays.
std::optional<config::PrfItem> lookup(const config::IProfiles& profiles, std::string_view uid) {
    auto found = config::find_profile_item(profiles, uid);
    if (!found) return std::nullopt;
    return std::move(*found);
}

ChainItem seq_default(ChainKind kind) {
    return ChainItem::make_seq("", kind, config::SeqMap{});
}

}  // namespace

ChainItem default_merge_item(std::string uid) {
    return ChainItem::make_merge(std::move(uid), values::YamlMapping{});
}

ChainItem default_script_item(std::string uid) {
    return ChainItem::make_script(std::move(uid), std::string(enhance::kDefaultScriptText));
}

runtime::Task<Loaded> load_chain_item(config::PrfItem item) {
    if (!item.itype || !item.file) co_return std::nullopt;
    std::string uid = item.uid.value_or("");
    // Must come before the join below: joining an absolute name such as "/etc/passwd" to a folder
    // with operator/ would discard the folder altogether.
    if (auto bare = config::check_profile_file_name(*item.file); !bare) {
        NV_LOG_WARN(Config,
                    "chain item {} names the file {}, which is not a bare file name; using the default", uid,
                    values::quote_text(*item.file));
        co_return std::nullopt;
    }
    auto dir = dirs::app_profiles_dir();
    if (!dir) co_return std::nullopt;
    fs::path path = *dir / fs::path(*item.file);
    struct stat st {};
    // A file that is not there gives nothing without a warning; the warning further down is for a
    // sequence file that exists but cannot be read or parsed.
    if (::stat(path.c_str(), &st) != 0) co_return std::nullopt;

    const std::string& type = *item.itype;
    // A read failure of any kind leaves the slot to its default.
    if (type == "merge") {
        auto mapping = co_await files::read_yaml_mapping(path);
        if (!mapping) co_return std::nullopt;
        co_return ChainItem::make_merge(std::move(uid), std::move(*mapping));
    }
    if (type == "script") {
        auto text = co_await read_utf8(path);
        if (!text) co_return std::nullopt;
        co_return ChainItem::make_script(std::move(uid), std::move(*text));
    }
    // The three sequence kinds share one file format, so only the kind differs. The type is
    // compared exactly, which leaves out "Merge" in capitals as well as plain profile types such
    // as "local".
    ChainKind kind;
    if (type == "rules") {
        kind = ChainKind::Rules;
    } else if (type == "proxies") {
        kind = ChainKind::Proxies;
    } else if (type == "groups") {
        kind = ChainKind::Groups;
    } else {
        co_return std::nullopt;
    }
    auto seq = co_await files::read_yaml_file<config::SeqMap>(
        path, [](std::string_view text) { return config::read_seq_map_yaml(text); });
    if (!seq) {
        // Left to its default like a Merge item that cannot be read, and said why.
        NV_LOG_WARN(Config, "chain item {} cannot be read and is left out: {}", codec::outside(uid),
                    seq.error().render());
        co_return std::nullopt;
    }
    co_return ChainItem::make_seq(std::move(uid), kind, std::move(*seq));
}

ProfileChain default_profile_chain() {
    // The values are matched to the fields of ProfileChain by position, so both orders must change
    // together. The global slots carry their fixed uids even as defaults, the others an empty one.
    return ProfileChain{default_merge_item(""),
                        default_script_item(""),
                        seq_default(ChainKind::Rules),
                        seq_default(ChainKind::Proxies),
                        seq_default(ChainKind::Groups),
                        default_merge_item(std::string(kGlobalMergeUid)),
                        default_script_item(std::string(kGlobalScriptUid)),
                        values::YamlMapping{},
                        std::string()};
}

// The task keeps a reference to the document, which must outlive it.
runtime::Task<Result<ProfileChain>> load_profile_chain(const config::IProfiles& profiles) {
    std::string current = profiles.current.value_or("");
    auto mapping = co_await config::read_current_profile_mapping(profiles);
    if (!mapping) {
        co_return std::unexpected(
            std::move(mapping.error())
                .context(fmt::format("failed to read current profile \"{}\"", current)));
    }
    auto item = config::find_profile_item(profiles, current);
    if (!item) {
        co_return std::unexpected(
            std::move(item.error()).context(fmt::format("failed to get current profile \"{}\"", current)));
    }
    const std::optional<config::PrfOption>& option = item->option;
    // Falls back to the fixed uid only when the option is absent; an empty string that is set is
    // used as it stands. As "Merge" and "Script" are also the global uids, a profile without these
    // options gets the global item in its own slot too, loaded twice.
    auto slot_uid = [&](const std::optional<std::string> config::PrfOption::*field, std::string_view fixed) {
        if (option && (*option).*field) return *((*option).*field);
        return std::string(fixed);
    };
    std::string merge_uid = slot_uid(&config::PrfOption::merge, "Merge");
    std::string script_uid = slot_uid(&config::PrfOption::script, "Script");
    std::string rules_uid = slot_uid(&config::PrfOption::rules, "Rules");
    std::string proxies_uid = slot_uid(&config::PrfOption::proxies, "Proxies");
    std::string groups_uid = slot_uid(&config::PrfOption::groups, "Groups");

    using namespace boost::asio::experimental::awaitable_operators;
    // The seven loads run together: the build waits for the slowest file only.
    auto [merge, script, rules, proxies, groups, global_merge, global_script] =
        co_await (load_slot(lookup(profiles, merge_uid)) && load_slot(lookup(profiles, script_uid)) &&
                  load_slot(lookup(profiles, rules_uid)) && load_slot(lookup(profiles, proxies_uid)) &&
                  load_slot(lookup(profiles, groups_uid)) && load_slot(lookup(profiles, kGlobalMergeUid)) &&
                  load_slot(lookup(profiles, kGlobalScriptUid)));

    ProfileChain chain = default_profile_chain();
    // The item's kind is not compared with the slot, so a Script item named by the merge option
    // sits in the merge slot as a Script.
    auto take = [](Loaded& loaded, ChainItem& slot) {
        if (loaded) slot = std::move(*loaded);
    };
    take(merge, chain.merge);
    take(script, chain.script);
    take(rules, chain.rules);
    take(proxies, chain.proxies);
    take(groups, chain.groups);
    take(global_merge, chain.global_merge);
    take(global_script, chain.global_script);
    chain.config = std::move(*mapping);
    chain.profile_name = item->name.value_or("");
    co_return chain;
}

}  // namespace norvane::chain
