#include "src/core/updater/settings.hpp"

namespace norvane::updater {

namespace {

// Build settings (CMake cache variables); empty texts mean "not set".
constexpr std::string_view kPubkey = NORVANE_UPDATER_PUBKEY;
constexpr std::string_view kSmartLineBase = NORVANE_UPDATE_LINE_SMART;
constexpr std::string_view kTelecomLineBase = NORVANE_UPDATE_LINE_TELECOM;

}  // namespace

UpdaterSettings build_updater_settings() {
    UpdaterSettings settings;
    if (!kPubkey.empty()) settings.pubkey = std::string(kPubkey);
    // A build without a line address has no such line (and makes no request for it).
    if (!kSmartLineBase.empty())
        settings.builtin_lines.push_back(
            UpdateLine{"smart", "智能线路", "Smart line", std::string(kSmartLineBase), true});
    if (!kTelecomLineBase.empty())
        settings.builtin_lines.push_back(
            UpdateLine{"telecom", "电信线路", "China Telecom line", std::string(kTelecomLineBase), false});
    return settings;
}

std::string update_product_name(std::string_view identifier) {
    return identifier == kAppIdentifier ? "norvane" : "varrocloud";
}

std::string platform_build_key() {
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#else
    constexpr std::string_view arch = "unknown";
#endif
    return std::string("linux-") + std::string(arch);
}

}  // namespace norvane::updater
