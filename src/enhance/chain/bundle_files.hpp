#pragma once
// The files that go along with the runtime configuration when the core runs
// under the privileged service: local provider files, ssh private keys and
// the geo data files, each with its place in the service's runtime folder;
// the http providers with their cache place and address; and the
// configuration with every shipped path rewritten to its place there.
//
// Only files below the configuration root are ever shipped: a local path
// that leads outside it makes the whole collection fail, so the service (a
// privileged program) is never asked to read a file the user chose outside it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/values/value.hpp"
#include "src/enhance/chain/provider_paths.hpp"

namespace norvane::chain {

struct BundleAsset {
    std::string source;       // canonical path on this machine
    std::string destination;  // place in the runtime folder
    friend bool operator==(const BundleAsset&, const BundleAsset&) = default;
};

struct RemoteProviderEntry {
    std::string name;  // the provider's key when it is text, else empty
    std::string destination;
    std::string url;
    std::string section;  // "proxy-providers" or "rule-providers"
    friend bool operator==(const RemoteProviderEntry&, const RemoteProviderEntry&) = default;
};

struct RuntimeBundleFiles {
    std::vector<BundleAsset> assets;
    std::vector<RemoteProviderEntry> remote_providers;
    values::YamlValue config;
};

// The geo data files, in the order they are shipped.
inline constexpr std::string_view kGeoDataNames[] = {"Country.mmdb", "ASN.mmdb",     "geoip.dat",
                                                     "geosite.dat",  "geoip.metadb", "GeoSite.dat"};

// Takes the configuration over; on failure it is dropped.
Result<RuntimeBundleFiles> collect_runtime_bundle_files(values::YamlValue config,
                                                        const std::filesystem::path& root);

// The entries of one provider section; `root` is already canonical.
Status stage_provider_entry(values::YamlValue& config, std::string_view section,
                            const std::filesystem::path& root, ClaimedDestinations& claimed,
                            std::vector<BundleAsset>& assets, std::vector<RemoteProviderEntry>& remotes);

// A YAML key in the debug notation log lines use: String("name"), Number(3),
// Bool(true), Null.
std::string debug_key_text(const values::YamlValue& key);

}  // namespace norvane::chain
