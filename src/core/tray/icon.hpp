#pragma once
// The tray icon's image: which state it shows (TUN, system proxy or
// neither) and the image for it, the user's own file when the settings ask
// for one and it can be read, else the built-in one.

#include <cstdint>
#include <span>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/settings/ipallow.hpp"

namespace norvane::tray {

enum class TrayIconState : std::uint8_t { Common, Sysproxy, Tun };

// TUN wins over the system proxy; TUN counts only while it can work now,
// the system proxy only while it is shown on (`system_proxy`).
TrayIconState tray_icon_state(const config::IPallow& settings, bool tun_usable, bool system_proxy);

// PNG images compiled into the program.
std::span<const std::uint8_t> builtin_tray_icon(TrayIconState state);

struct TrayIconImage {
    bool custom = false;
    std::vector<std::uint8_t> bytes;
};

// A custom file is looked for in the icons folder by the state's prefix
// ("common", "sysproxy", "tun"); a missing or unreadable one falls back to
// the built-in image without a word.
runtime::Task<TrayIconImage> load_tray_icon(const config::IPallow& settings, bool tun_usable,
                                            bool system_proxy);

// Fails unless the bytes are a PNG, ICO or BMP image.
Status check_tray_icon_image(std::span<const std::uint8_t> bytes);

}  // namespace norvane::tray
