#include "src/enhance/chain/bundle_files.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/failure_text.hpp"
#include "src/enhance/core_keys.hpp"

namespace norvane::chain {

namespace fs = std::filesystem;
using enhance::core_value;
using enhance::core_value_mut;
using enhance::KeyMatch;
using values::YamlMapping;
using values::YamlValue;

namespace {

constexpr std::string_view kOutsideRoot = "local runtime provider is outside the config root: ";

YamlMapping* as_mapping_mut(YamlValue* v) {
    return v != nullptr ? v->untagged().get_mapping() : nullptr;
}
const std::string* as_text(const YamlValue* v) {
    return v != nullptr ? v->untagged().get_string() : nullptr;
}

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A local path that names a place outside the root: written outside it, or
// through "..". Drive and share forms name no place on this system (the core
// would read them as odd relative names) and are only warned about.
bool leads_outside(const fs::path& root, const ProviderPath& parsed) {
    if (parsed.has_foreign_form()) return false;
    fs::path candidate = parsed.absolute ? system_path(parsed) : root / system_path(parsed);
    return !is_below(candidate.lexically_normal(), root);
}

// Resolves a local file for the bundle. Nothing (after the caller's warning)
// when the file is simply not there below the root; a failure when the path
// leads outside the root.
Result<std::optional<fs::path>> resolve_shipped_file(const fs::path& root, std::string_view text) {
    auto resolved = resolve_local_runtime_provider(root, text);
    if (resolved) return std::optional<fs::path>(std::move(*resolved));
    if (resolved.error().message().starts_with(kOutsideRoot)) return fail(std::move(resolved.error()));
    ProviderPath parsed = parse_provider_path(text);
    if (leads_outside(root, parsed)) {
        return fail(std::string(kOutsideRoot) + codec::utf8_lossy(text));
    }
    return std::optional<fs::path>();
}

// A key naming a share, an extended-length or a device path (drive forms excepted).
bool names_share(std::string_view text) {
    ProviderPath parsed = parse_provider_path(text);
    return !parsed.parts.empty() && parsed.parts.front().kind == PathPartKind::SharePrefix;
}

void stage_private_keys(YamlMapping& config, const fs::path& root, ClaimedDestinations& claimed,
                        std::vector<BundleAsset>& assets, Status& status) {
    std::vector<values::YamlSequence*> lists;
    for (std::size_t i = 0; i < config.size(); ++i) {
        const std::string* key = as_text(&config.key_at(i));
        if (key == nullptr) continue;
        YamlValue& value = config.value_at(i).untagged();
        if (*key == "proxies" && value.is_sequence()) {
            lists.push_back(&value.as_sequence());
        } else if (*key == "proxy-providers" && value.is_mapping()) {
            YamlMapping& providers = value.as_mapping();
            for (std::size_t k = 0; k < providers.size(); ++k) {
                YamlMapping* provider = as_mapping_mut(&providers.value_at(k));
                if (provider == nullptr) continue;
                YamlValue* payload = core_value_mut(*provider, "payload", KeyMatch::AnyCase);
                if (payload != nullptr && payload->untagged().is_sequence())
                    lists.push_back(&payload->untagged().as_sequence());
            }
        }
    }
    for (values::YamlSequence* list : lists) {
        for (YamlValue& element : *list) {
            YamlMapping* proxy = as_mapping_mut(&element);
            if (proxy == nullptr) continue;
            // Read as the core reads a proxy: "Private_Key" is "private-key".
            const std::string* type = as_text(core_value(*proxy, "type", KeyMatch::AnyCaseDashes));
            if (type == nullptr || *type != "ssh") continue;
            YamlValue* key_value = core_value_mut(*proxy, "private-key", KeyMatch::AnyCaseDashes);
            const std::string* key_text = as_text(key_value);
            if (key_text == nullptr || key_text->empty()) continue;
            // The key itself, or a place this system cannot ship from: left as it is.
            if (key_text->find("PRIVATE KEY") != std::string::npos || names_share(*key_text)) continue;

            auto shipped = resolve_shipped_file(root, *key_text);
            if (!shipped) {
                status = fail(std::move(shipped.error()));
                return;
            }
            if (!*shipped || !is_regular(**shipped)) {
                const std::string* name = as_text(core_value(*proxy, "name", KeyMatch::AnyCaseDashes));
                NV_LOG_WARN(
                    Config,
                    "ssh proxy {} private key is unavailable below the config root; leaving it to the core",
                    name != nullptr ? *name : std::string());
                continue;
            }
            std::string source = path_text(**shipped);
            std::string destination = unique_runtime_destination("ssh-private-key", source, claimed);
            assets.push_back({source, destination});
            *key_value = YamlValue(destination);
        }
    }
}

}  // namespace

std::string debug_key_text(const YamlValue& key) {
    const YamlValue& v = key.untagged();
    switch (v.kind()) {
        case values::YamlKind::String:
            return "String(" + values::quote_text(v.as_string()) + ")";
        case values::YamlKind::UInt:
            return fmt::format("Number({})", v.as_uint());
        case values::YamlKind::Int:
            return fmt::format("Number({})", v.as_int());
        case values::YamlKind::Float:
            return fmt::format("Number({})", v.as_float());
        case values::YamlKind::Bool:
            return fmt::format("Bool({})", v.as_bool());
        case values::YamlKind::Null:
            return "Null";
        case values::YamlKind::Sequence:
            return "Sequence";
        default:
            return "Mapping";
    }
}

Status stage_provider_entry(YamlValue& config, std::string_view section, const fs::path& root,
                            ClaimedDestinations& claimed, std::vector<BundleAsset>& assets,
                            std::vector<RemoteProviderEntry>& remotes) {
    YamlMapping* top = config.untagged().get_mapping();
    if (top == nullptr) return {};
    YamlMapping* entries = as_mapping_mut(top->find_mut(section));
    if (entries == nullptr) return {};
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const YamlValue& key = entries->key_at(i);
        YamlMapping* entry = as_mapping_mut(&entries->value_at(i));
        if (entry == nullptr) continue;
        // Read as the core reads a provider: "Path" is "path".
        YamlValue* path_value = core_value_mut(*entry, "path", KeyMatch::AnyCase);
        const std::string* path = as_text(path_value);
        if (path == nullptr) continue;
        const std::string* type = as_text(core_value(*entry, "type", KeyMatch::AnyCase));
        bool remote = type != nullptr && *type == "http";

        if (!remote) {
            auto shipped = resolve_shipped_file(root, *path);
            if (!shipped) return fail(std::move(shipped.error()));
            if (!*shipped) {
                NV_LOG_WARN(Config, "local provider {} is unavailable at {}; leaving its path to the core",
                            debug_key_text(key), codec::outside(*path));
                continue;
            }
            const fs::path& canonical = **shipped;
            if (!is_below(canonical, root))
                return fail("runtime provider path is outside the config root: " + path_text(canonical));
            auto destination = normalize_runtime_destination(canonical.lexically_relative(root).native());
            if (!destination) return fail(std::move(destination.error()));
            if (claimed.insert(*destination).second) assets.push_back({path_text(canonical), *destination});
            *path_value = YamlValue(*destination);
            continue;
        }

        const std::string* url = as_text(core_value(*entry, "url", KeyMatch::AnyCase));
        if (url == nullptr) {
            NV_LOG_WARN(Config, "remote provider {} declares no url; leaving its path to the core",
                        debug_key_text(key));
            continue;
        }
        auto destination = resolve_runtime_provider_path(root, *path);
        if (!destination) return fail(std::move(destination.error()));
        bool found = false;
        for (const auto& r : remotes) {
            if (r.destination != *destination) continue;
            if (r.url != *url) {
                return fail(fmt::format(
                    "runtime provider destination {} is declared for two different sources", *destination));
            }
            found = true;
            break;
        }
        if (!found) {
            if (!claimed.insert(*destination).second) {
                return fail(
                    fmt::format("runtime provider destination {} is claimed more than once", *destination));
            }
            const std::string* name = as_text(&key);
            remotes.push_back(
                {name != nullptr ? *name : std::string(), *destination, *url, std::string(section)});
        }
        *path_value = YamlValue(*destination);
    }
    return {};
}

Result<RuntimeBundleFiles> collect_runtime_bundle_files(YamlValue config, const fs::path& root_in) {
    std::error_code ec;
    fs::path root = fs::canonical(root_in, ec);
    if (ec) return fail(Failure::from_error_code(ec));

    ClaimedDestinations claimed;
    RuntimeBundleFiles files;
    for (std::string_view section : {"proxy-providers", "rule-providers"}) {
        if (auto s =
                stage_provider_entry(config, section, root, claimed, files.assets, files.remote_providers);
            !s)
            return fail(std::move(s.error()));
    }
    if (YamlMapping* top = config.untagged().get_mapping()) {
        Status status;
        stage_private_keys(*top, root, claimed, files.assets, status);
        if (!status) return fail(std::move(status.error()));
    }
    for (std::string_view name : kGeoDataNames) {
        fs::path file = root / name;
        if (!is_regular(file)) continue;
        if (!claimed.insert(std::string(name)).second) continue;
        fs::path canonical = fs::canonical(file, ec);
        if (ec) return fail(Failure::from_error_code(ec));
        files.assets.push_back({path_text(canonical), std::string(name)});
    }
    files.config = std::move(config);
    return files;
}

}  // namespace norvane::chain
