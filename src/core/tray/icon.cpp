/*
 * Picks the tray state from the settings and the live flags, then loads the image for it. Each
 * state maps to a file prefix and to the setting that asks for a custom icon. When that setting is
 * on, the file is searched and read on a blocking thread; any failure there ends in the built-in
 * image.
 */
#include "src/core/tray/icon.hpp"

#include <string_view>

#include "src/utils/files/files.hpp"
#include "src/utils/icons/icons.hpp"

namespace norvane::tray {

namespace {

struct StateIcon {
    std::string_view prefix;
    // A pointer to the settings member, so one line in load_tray_icon can read the right switch
    // for whichever state applies.
    std::optional<bool> config::IPallow::*custom;
};

StateIcon state_icon(TrayIconState state) {
    switch (state) {
        case TrayIconState::Sysproxy:
            return {"sysproxy", &config::IPallow::sysproxy_tray_icon};
        case TrayIconState::Tun:
            return {"tun", &config::IPallow::tun_tray_icon};
        case TrayIconState::Common:
            break;
    }
    return {"common", &config::IPallow::common_tray_icon};
}

TrayIconImage builtin(TrayIconState state) {
    auto bytes = builtin_tray_icon(state);
    return {false, {bytes.begin(), bytes.end()}};
}

}  // namespace

TrayIconState tray_icon_state(const config::IPallow& settings, bool tun_usable, bool system_proxy) {
    if (settings.enable_tun_mode.value_or(false) && tun_usable) return TrayIconState::Tun;
    if (system_proxy) return TrayIconState::Sysproxy;
    return TrayIconState::Common;
}

runtime::Task<TrayIconImage> load_tray_icon(const config::IPallow& settings, bool tun_usable,
                                            bool system_proxy) {
    TrayIconState state = tray_icon_state(settings, tun_usable, system_proxy);
    StateIcon icon = state_icon(state);
    // An unset switch counts as off, and the disk is then not touched.
    if (!(settings.*icon.custom).value_or(false)) co_return builtin(state);
    // Capturing by reference works because the coroutine frame, which holds `icon`, stays
    // suspended until the blocking call returns.
    auto found = co_await runtime::run_blocking([&]() -> Result<std::string> {
        auto name = icons::find_icon_file(icon.prefix);
        if (!name) return fail(std::move(name.error()));
        // A search that succeeds but finds no file becomes a failure too, so the one check below
        // handles every fallback.
        if (!*name) return fail("no custom icon");
        auto dir = icons::icons_dir();
        if (!dir) return fail(std::move(dir.error()));
        return files::read_file_bytes_blocking(*dir / **name);
    });
    if (!found) co_return builtin(state);
    co_return TrayIconImage{true, {found->begin(), found->end()}};
}

Status check_tray_icon_image(std::span<const std::uint8_t> bytes) {
    // Views the same bytes as characters without copying them.
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!icons::is_valid_icon_content(view)) return fail("the tray icon is not a PNG, ICO or BMP image");
    return {};
}

}  // namespace norvane::tray
