/*
 * Reads the version from the manifest's JSON and keeps the built-in manifest's answer in a
 * function-local static, which the language initialises once even when several threads ask first.
 */
#include "src/app/package_version.hpp"

#include <nlohmann/json.hpp>

namespace norvane::app {

std::string read_package_metadata(std::string_view manifest) {
    // With exceptions turned off, broken or empty text gives a discarded value, which the next
    // check turns into the fallback.
    nlohmann::json parsed = nlohmann::json::parse(manifest, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::string(kFallbackPackageVersion);
    auto it = parsed.find("version");
    if (it == parsed.end() || !it->is_string()) return std::string(kFallbackPackageVersion);
    return it->get<std::string>();
}

const std::string& package_version() {
    static const std::string version = read_package_metadata();
    return version;
}

}  // namespace norvane::app
