#include "src/enhance/chain/cache_separation.hpp"

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "src/enhance/chain/bundle_files.hpp"
#include "src/enhance/chain/key_pair.hpp"
#include "src/enhance/chain/provider_paths.hpp"
#include "src/enhance/core_keys.hpp"

namespace norvane::chain {

namespace fs = std::filesystem;
using enhance::core_value;
using enhance::core_value_mut;
using enhance::KeyMatch;
using values::YamlMapping;
using values::YamlValue;

namespace {

struct Reference {
    std::string_view section;
    std::size_t index;  // of the entry in its section
};

struct DestinationGroup {
    std::map<std::string, std::vector<Reference>> by_url;
    bool fixed = false;
};

YamlMapping* section_of(YamlMapping& config, std::string_view section) {
    YamlValue* v = config.find_mut(section);
    return v != nullptr ? v->untagged().get_mapping() : nullptr;
}

const std::string* text_of(const YamlValue* v) {
    return v != nullptr ? v->untagged().get_string() : nullptr;
}

std::optional<std::string> local_destination(const fs::path& root, const std::string& path) {
    if (auto canonical = resolve_local_runtime_provider(root, path);
        canonical && is_below(*canonical, root)) {
        if (auto d = normalize_runtime_destination(canonical->lexically_relative(root).native())) return *d;
    }
    if (auto d = resolve_runtime_provider_path(root, path)) return *d;
    return std::nullopt;
}

// The last name of a path, the base of the name an escaping cache gets.
std::string last_name(const std::string& path) {
    ProviderPath parsed = parse_provider_path(path);
    for (auto it = parsed.parts.rbegin(); it != parsed.parts.rend(); ++it) {
        if (it->kind == PathPartKind::Name) return it->text;
    }
    return "provider";
}

// A destination among the program's own files and folders of the home
// folder: the core would store a download over them or read them out.
bool names_program_file(std::string_view destination) {
    static constexpr std::string_view kFiles[] = {"config.yaml",     "pallow.yaml",  "profiles.yaml",
                                                  "dns_config.yaml", "quorvel.yaml", "quorvel-check.yaml"};
    // Besides the profiles and logs: the local backups (a planted archive
    // would be offered for restore) and the icons the tray shows.
    static constexpr std::string_view kFolders[] = {"profiles", "logs", "norvane-backup", "icons"};
    std::string_view first = destination.substr(0, destination.find('/'));
    // Hidden names hold the program's state (the encryption key, staging folders).
    if (first.starts_with('.')) return true;
    for (auto folder : kFolders)
        if (first == folder) return true;
    for (auto file : kFiles)
        if (destination == file) return true;
    return false;
}

// A destination among the files the core itself keeps in the home folder:
// its web UI folder and the archive it is unpacked from, its cache database,
// and the geo data files, each as the core names it (and in other letters,
// which some file systems take for the same name).
bool names_core_file(std::string_view destination) {
    std::string_view first = destination.substr(0, destination.find('/'));
    if (codec::ascii_iequals(first, "ui")) return true;
    if (codec::ascii_iequals(destination, "cache.db") || codec::ascii_iequals(destination, "download.zip"))
        return true;
    for (auto file : kGeoDataNames)
        if (codec::ascii_iequals(destination, file)) return true;
    return false;
}

// Where a path the core reads lands below the root, or nothing when it
// leads outside the root or to the program's own files; a download also
// never lands on the core's own files.
std::optional<std::string> allowed_destination(const fs::path& root, const std::string& path, bool http) {
    std::optional<std::string> destination;
    if (http) {
        if (auto d = resolve_runtime_provider_path(root, path)) destination = std::move(*d);
    } else {
        destination = local_destination(root, path);
    }
    if (destination && (names_program_file(*destination) || (http && names_core_file(*destination))))
        destination.reset();
    return destination;
}

// A "!!binary" text the chain could not read as text: the core reads its bytes.
bool is_binary(const YamlValue* v) {
    return v != nullptr && v->is_tagged() && v->as_tagged().tag == "tag:yaml.org,2002:binary";
}

// The file the core opens for a key file's value: a relative path joined to
// the home folder and cleaned ("a/../../x" leaves it), an absolute one as
// written.
std::string opened_path(const fs::path& root, const std::string& value) {
    if (!value.empty() && value.front() == '/') return value;
    return (root / value).lexically_normal().string();
}

// Key and certificate files a proxy or listener names, judged as the core
// takes them: a "certificate" and "private-key" pair is text only when the
// two parse as a key pair, else both are files; an ssh "private-key" is text
// when it holds "PRIVATE KEY", else a file; a proxy's "ca" (hysteria,
// hysteria2 and tuic read it) is always a file ("ca-str" is the text form);
// a WireGuard key is never a path. A file is judged where the core opens it;
// one outside the home folder, or on the program's own files, gets a fresh
// name inside it. The keys are read as the core reads them: in proxies and
// listeners "Private_Key" is "private-key", the "tuic-server" section takes
// its keys as spelt.
void relocate_key_paths(YamlMapping& config, const fs::path& root, ClaimedDestinations& claimed) {
    auto relocate = [&](YamlMapping& entry, std::string_view list, KeyMatch match) {
        const std::string* type = text_of(core_value(entry, "type", match));
        if (type != nullptr && *type == "wireguard") return;
        bool ssh = type != nullptr && *type == "ssh";
        bool proxy = list == "proxy";
        YamlValue* certificate = core_value_mut(entry, "certificate", match);
        YamlValue* private_key = core_value_mut(entry, "private-key", match);
        const std::string* certificate_text = text_of(certificate);
        const std::string* key_text = text_of(private_key);
        bool inline_pair = false;
        if (ssh) {
            inline_pair = key_text != nullptr && !is_binary(private_key) &&
                          key_text->find("PRIVATE KEY") != std::string::npos;
        } else if (certificate_text != nullptr && key_text != nullptr && !is_binary(certificate) &&
                   !is_binary(private_key)) {
            // The core's certificate reader refuses more than this test
            // does (an extension twice, ...), and then opens both as paths:
            // text that as a path leaves the home is judged as that path.
            inline_pair = is_inline_key_pair(*certificate_text, *key_text) &&
                          allowed_destination(root, opened_path(root, *certificate_text), false) &&
                          allowed_destination(root, opened_path(root, *key_text), false);
        }
        for (std::string_view key : {"private-key", "certificate", "ca"}) {
            bool ca = key == "ca";
            if (ca && !proxy) continue;
            if (!ca && inline_pair) continue;
            YamlValue* value = ca                     ? core_value_mut(entry, key, match)
                               : key == "certificate" ? certificate
                                                      : private_key;
            const std::string* path = text_of(value);
            if (path == nullptr || path->empty()) continue;
            bool binary = is_binary(value);
            if (!binary && allowed_destination(root, opened_path(root, *path), false)) continue;
            std::string rewritten = unique_runtime_destination(last_name(*path), *path, claimed);
            const std::string* name = text_of(core_value(entry, "name", match));
            NV_LOG_WARN(Config, "{} {} {} path {} leads outside the home folder; using {}", list,
                        codec::outside(name != nullptr ? *name : std::string()), key, codec::outside(*path),
                        codec::outside(rewritten));
            *value = YamlValue(std::move(rewritten));
        }
    };
    auto each_entry = [&](YamlValue* list_value, std::string_view list) {
        if (list_value == nullptr || !list_value->untagged().is_sequence()) return;
        for (YamlValue& element : list_value->untagged().as_sequence()) {
            if (YamlMapping* entry = element.untagged().get_mapping())
                relocate(*entry, list, KeyMatch::AnyCaseDashes);
        }
    };
    each_entry(config.find_mut("proxies"), "proxy");
    each_entry(config.find_mut("listeners"), "listener");
    if (YamlMapping* tuic = section_of(config, "tuic-server")) relocate(*tuic, "listener", KeyMatch::Exact);
    if (YamlMapping* providers = section_of(config, "proxy-providers")) {
        for (std::size_t k = 0; k < providers->size(); ++k) {
            if (YamlMapping* provider = providers->value_at(k).untagged().get_mapping())
                each_entry(core_value_mut(*provider, "payload", KeyMatch::AnyCase), "proxy");
        }
    }
}

}  // namespace

Status relocate_runtime_provider_paths(YamlMapping& config, const fs::path& root_in) {
    std::error_code ec;
    fs::path root = fs::canonical(root_in, ec);
    if (ec) return fail(Failure::from_error_code(ec));

    ClaimedDestinations claimed;
    std::map<std::string, DestinationGroup> groups;
    // Escaping caches of one file name and one address share their new file.
    std::map<std::pair<std::string, std::string>, std::string> escaped;

    for (std::string_view section : {"proxy-providers", "rule-providers"}) {
        YamlMapping* entries = section_of(config, section);
        if (entries == nullptr) continue;
        for (std::size_t i = 0; i < entries->size(); ++i) {
            YamlMapping* entry = entries->value_at(i).untagged().get_mapping();
            if (entry == nullptr) continue;
            // "Path" or "PATH" is the provider's path to the core.
            YamlValue* path_value = core_value_mut(*entry, "path", KeyMatch::AnyCase);
            const std::string* path = text_of(path_value);
            if (path == nullptr) continue;
            bool binary = is_binary(path_value);
            const std::string* type = text_of(core_value(*entry, "type", KeyMatch::AnyCase));
            bool http = type != nullptr && *type == "http";
            const std::string* url = text_of(core_value(*entry, "url", KeyMatch::AnyCase));

            // A path outside the home folder or onto the program's own files
            // gets a fresh file inside the home folder instead.
            std::optional<std::string> destination;
            if (!binary) destination = allowed_destination(root, *path, http);
            if (!destination) {
                std::string base = last_name(*path);
                std::string source = http ? (url != nullptr ? *url : std::string()) : *path;
                auto [it, added] = escaped.try_emplace({base, source});
                if (added) it->second = unique_runtime_destination(base, source, claimed);
                NV_LOG_WARN(Config, "provider {}/{} path {} leads outside the home folder; using {}", section,
                            debug_key_text(entries->key_at(i)), codec::outside(*path),
                            codec::outside(it->second));
                *path_value = YamlValue(it->second);
                destination = it->second;
            }
            claimed.insert(*destination);
            DestinationGroup& group = groups[*destination];
            if (http && url != nullptr) {
                group.by_url[*url].push_back({section, i});
            } else {
                group.fixed = true;
            }
        }
    }

    relocate_key_paths(config, root, claimed);

    for (auto& [destination, group] : groups) {
        if (group.fixed || group.by_url.size() < 2) continue;
        for (auto& [url, references] : group.by_url) {
            std::string separated = unique_runtime_destination(destination, url, claimed);
            for (const Reference& ref : references) {
                YamlMapping* entries = section_of(config, ref.section);
                YamlMapping& entry = entries->value_at(ref.index).untagged().as_mapping();
                *core_value_mut(entry, "path", KeyMatch::AnyCase) = YamlValue(separated);
                NV_LOG_WARN(Config, "provider {}/{} shared cache {} with another source; using {}",
                            ref.section, debug_key_text(entries->key_at(ref.index)),
                            codec::outside(destination), codec::outside(separated));
            }
        }
    }
    return {};
}

}  // namespace norvane::chain
