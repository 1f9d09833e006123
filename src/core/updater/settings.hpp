#pragma once
// What the self-update needs to know about this build: the identifier that
// names the product in update addresses, the public key every signed payload
// is checked against, the built-in update lines and the trust roots. The
// program takes them from build settings; tests construct their own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/records/update_prefs.hpp"

namespace norvane::updater {

using config::UpdateLine;
using config::UpdatePrefs;

inline constexpr std::string_view kAppIdentifier = "com.norvane.pallow";
inline constexpr std::string_view kProductName = "Norvane";

// Waits and limits of the update traffic; tests shorten them.
struct UpdateTimings {
    std::chrono::milliseconds probe_timeout{6000};
    std::chrono::milliseconds check_timeout{20000};
    std::chrono::milliseconds download_timeout{3600000};
    std::chrono::milliseconds connect_ceiling{8000};
    // The longest wait for the next piece of a package body.
    std::chrono::milliseconds stall_limit{30000};
    // The throughput window of a package download.
    std::chrono::milliseconds window{30000};
    std::chrono::milliseconds check_cache_ttl{60000};
    std::chrono::milliseconds probe_cache_ttl{300000};
    std::chrono::milliseconds label_ttl{600000};
    // The background task: first cycle, then the pause plus up to `jitter`.
    std::chrono::milliseconds first_cycle{10000};
    std::chrono::milliseconds cycle_pause{21600000};
    std::chrono::milliseconds cycle_jitter{1800000};
    // The start-up offer's wait for the installation.
    std::chrono::milliseconds startup_install_wait{30000};
    // Pass 1's minimum bytes per window.
    std::uint64_t first_pass_minimum = 524288;
};

struct UpdaterSettings {
    std::string identifier = std::string(kAppIdentifier);
    std::string product_name = std::string(kProductName);
    // The running application's version text.
    std::string running_version;
    // Base64 of a minisign public key document; absent: the updater is not configured.
    std::optional<std::string> pubkey;
    bool require_signed_version = true;
    // The lines that always come first.
    std::vector<UpdateLine> builtin_lines;
    // Empty: the platform's roots; otherwise the only roots trusted.
    std::filesystem::path roots_file;
    UpdateTimings timings;
};

// The settings of this build (build settings; nothing at run time replaces them).
UpdaterSettings build_updater_settings();

// "norvane" for this application's identifier, "varrocloud" for any other.
std::string update_product_name(std::string_view identifier);
// "{os}-{arch}" of the build: the key of the manifest's file maps.
std::string platform_build_key();

}  // namespace norvane::updater
