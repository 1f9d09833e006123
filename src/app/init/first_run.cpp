#include "src/app/init/first_run.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "src/app/init/log_housekeeping.hpp"
#include "src/config/clash.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/settings/pallow_template.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/platform/folders.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::init {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultCore = "pallow-mihomo";
constexpr std::string_view kAlphaCore = "pallow-mihomo-alpha";

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The stored documents hold the controller secret, subscription addresses
// with their tokens and the encrypted WebDAV account: readable by the user
// only. Later atomic saves keep the mode. The home folder is private as well,
// so a failure here is not worth stopping the start for.
// A new failure with the given text that keeps the causes of `f`.
Failure retitled(std::string text, const Failure& f) {
    if (const Failure* cause = f.cause()) return Failure(std::move(text), *cause);
    return Failure(std::move(text));
}

}  // namespace

runtime::Task<Status> ensure_app_folders() {
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    const std::pair<std::string_view, fs::path> folders[] = {
        {"app_home", *home},
        {"app_profiles", *home / "profiles"},
        {"app_logs", *home / "logs"},
        {"service_logs", *home / "logs" / "service"},
    };
    for (const auto& [label, dir] : folders) {
        if (present(dir)) continue;
        // The home folder holds the settings key and secrets: the user's only.
        auto made = co_await runtime::run_blocking([&dir] { return platform::create_private_dirs(dir); });
        if (!made) {
            co_return fail(fmt::format("Failed to create {} directory {}: {}", label, files::quote_path(dir),
                                       made.error().root_cause().message()));
        }
        NV_LOG_INFO(Setup, "Created {} directory: {}", label, files::quote_path(dir));
    }
    co_return Status{};
}

runtime::Task<Status> create_default_config_files() {
    const std::string header(config::kFirstRunHeader);
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    // Each file is made on its own: one that cannot be written (a link of
    // the user's into a folder not there yet, or not writable) keeps none
    // of the others from being made.
    std::vector<Failure> failed;
    auto made = [&](const Status& saved, std::string_view what, const fs::path& path) {
        if (!saved) {
            failed.push_back(retitled(
                fmt::format("Failed to create {} config: {}", what, saved.error().message()), saved.error()));
            return;
        }
        files::make_owner_only(path);
        NV_LOG_INFO(Setup, "Created {} config at {}", what, files::quote_path(path));
    };
    if (fs::path path = *home / "config.yaml"; !present(path))
        made(co_await config::save_clash_yaml(path, config::default_clash_config(), header), "clash", path);
    if (fs::path path = *home / "pallow.yaml"; !present(path))
        made(co_await config::save_pallow_yaml(path, config::pallow_settings_template(), header), "pallow",
             path);
    if (fs::path path = *home / "profiles.yaml"; !present(path))
        made(co_await config::save_profiles_yaml(path, config::IProfiles{}, header), "profiles", path);
    if (failed.empty()) co_return Status{};
    if (failed.size() == 1) co_return fail(std::move(failed.front()));
    std::vector<std::string> messages;
    for (const auto& f : failed) messages.push_back(f.message());
    co_return fail(fmt::format("{}", fmt::join(messages, "; ")));
}

runtime::Task<Status> validate_pallow_config() {
    auto path = dirs::pallow_config_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto read = co_await config::read_pallow_yaml(*path);
    config::IPallow settings = read ? std::move(*read) : config::pallow_settings_template();

    const auto& core = settings.clash_core;
    if (core == kDefaultCore || core == kAlphaCore) {
        NV_LOG_DEBUG(Config, "clash_core配置验证通过: {}", *core);
        co_return Status{};
    }
    if (!core) {
        NV_LOG_INFO(Config, "启动时发现未配置clash_core, 将设置为默认值 'pallow-mihomo'");
    } else {
        // A restored archive may have written it.
        NV_LOG_WARN(Config, "启动时发现无效的clash_core配置: '{}', 将自动修正为 'pallow-mihomo'",
                    codec::outside(*core));
    }
    settings.clash_core = std::string(kDefaultCore);

    NV_LOG_DEBUG(Config, "正在保存修正后的配置文件...");
    auto saved = co_await config::save_pallow_yaml(*path, settings, std::string(config::kPallowConfigHeader));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    // The settings hold the controller secret and WebDAV login: the rewritten file is the owner's alone.
    files::make_owner_only(*path);
    NV_LOG_INFO(Config, "配置文件修正完成，需要重新加载配置");
    NV_LOG_INFO(Config, "内存配置已强制更新，新的clash_core: Some(\"{}\")", *settings.clash_core);

    auto draft = co_await config::Config::pallow();
    draft.edit_draft([&settings](config::IPallow& doc) { doc = settings; });
    draft.commit();
    co_return Status{};
}

runtime::Task<Status> init_app_files() {
    if (auto s = co_await ensure_app_folders(); !s) co_return s;
    // A default file that cannot be made is reported once the rest is done:
    // the program runs on the settings it has.
    Status defaults = co_await create_default_config_files();
    if (auto s = co_await validate_pallow_config(); !s) {
        Failure validated = retitled("Failed to validate pallow config: " + s.error().message(), s.error());
        if (!defaults)
            co_return fail(Failure(defaults.error().message() + "; " + validated.message(), validated));
        co_return fail(std::move(validated));
    }
    runtime::spawn(delete_expired_logs(), "log housekeeping");
    co_return defaults;
}

}  // namespace norvane::init
