#include "src/enhance/runtime/runtime_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/ranges.h>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/enhance/base_only_keys.hpp"
#include "src/enhance/builtin.hpp"
#include "src/enhance/chain/cache_separation.hpp"
#include "src/enhance/core_keys.hpp"
#include "src/enhance/group_refs.hpp"
#include "src/enhance/listener_ports.hpp"
#include "src/enhance/plain_keys.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::config {

namespace fs = std::filesystem;

namespace {

Result<fs::path> runtime_file_path() {
    auto home = dirs::app_home_dir();
    if (!home) return home;
    return *home / kRuntimeConfigFile;
}

constexpr std::string_view kDefaultCoreName = "pallow-mihomo";

// The runtime file is replaced whole (a temporary file beside it, owner-only,
// renamed over it), so the core never reads half of one. It is not flushed to
// the disk: it is written again before every start of the core, and the core
// and the service read it at once, from memory; the flushes would only make
// every configuration update wait for the disk.
Status replace_runtime_file(const fs::path& path, std::string_view bytes) {
    fs::path tmp;
    int fd = -1;
    for (;;) {
        tmp = files::temporary_path_for(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) break;
        if (errno == EEXIST) continue;
        return fail(Failure::from_errno(errno).context(fmt::format(
            "failed to create temporary file {} for {}", files::quote_path(tmp), files::quote_path(path))));
    }
    files::UniqueFd file(fd);
    auto give_up = [&](Failure f) -> Status {
        file.reset();
        ::unlink(tmp.c_str());
        return fail(std::move(f));
    };
    // Owner-only whatever the umask: it holds the controller's secret.
    if (::fchmod(file.get(), 0600) != 0)
        return give_up(Failure::from_errno(errno).context("failed to restrict " + files::quote_path(tmp)));
    if (auto s = files::write_all(file.get(), bytes); !s)
        return give_up(
            std::move(s.error()).context("failed to write temporary file for " + files::quote_path(path)));
    if (::close(file.release()) != 0 && errno != EINTR)
        return give_up(Failure::from_errno(errno).context("failed to write temporary file for " +
                                                          files::quote_path(path)));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return give_up(
            Failure::from_errno(errno).context("failed to replace file " + files::quote_path(path)));
    return {};
}

// The base configuration's outbound mode as a generation puts it into the
// runtime configuration: the base's value, through the built-in
// enhancements; nothing when the base has none (the profile's then stays).
std::optional<values::YamlValue> runtime_mode(const IClashTemp& base, const IPallow& settings) {
    const values::YamlValue* mode = base.find("mode");
    if (mode == nullptr) return std::nullopt;
    values::YamlMapping only;
    only.insert(values::YamlValue("mode"), *mode);
    only = enhance::apply_builtin_enhancements(std::move(only),
                                               settings.clash_core.value_or(std::string(kDefaultCoreName)),
                                               settings.enable_builtin_enhanced.value_or(true));
    return *only.find("mode");
}

}  // namespace

IRuntime runtime_document_from(chain::EnhancedConfig enhanced) {
    IRuntime doc;
    doc.config = std::move(enhanced.config);
    const chain::ProfileDnsDecision& d = enhanced.dns_decision;
    doc.dns_override = DnsOverrideRecord{d.profile_uid, d.fingerprint, d.confirmation, d.apply, d.enabled};
    doc.chain_keys = std::move(enhanced.present_keys);
    for (auto& [uid, lines] : enhanced.chain_logs) {
        auto& out = doc.script_logs[uid];
        out.reserve(lines.size());
        for (auto& line : lines) out.emplace_back(std::move(line.level), std::move(line.text));
    }
    return doc;
}

runtime::Task<Status> build_runtime_draft(const IProfiles& profiles) {
    auto enhanced = co_await chain::build_enhanced_config(profiles);
    if (!enhanced) co_return std::unexpected(std::move(enhanced.error()));
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    if (auto s = chain::relocate_runtime_provider_paths(enhanced->config, *home); !s) co_return s;
    enhance::prune_dangling_tunnels(enhanced->config);
    if (std::uint16_t port = mixed_port_override(); port != 0) {
        enhanced->config.insert(values::YamlValue("mixed-port"),
                                values::YamlValue(static_cast<std::uint64_t>(port)));
    }
    IRuntime doc = runtime_document_from(std::move(*enhanced));
    auto draft = co_await Config::runtime();
    draft.edit_draft([&doc](IRuntime& value) { value = std::move(doc); });
    co_return Status{};
}

runtime::Task<Status> generate_runtime_config() {
    auto profiles = co_await Config::profiles();
    std::shared_ptr<const IProfiles> snapshot = profiles.latest();
    co_return co_await build_runtime_draft(*snapshot);
}

runtime::Task<Result<std::string>> serialize_runtime_config() {
    auto draft = co_await Config::runtime();
    auto clash = co_await Config::clash();
    auto settings = co_await Config::pallow();
    try {
        co_return co_await runtime::run_blocking([draft, clash, settings]() -> Result<std::string> {
            try {
                std::shared_ptr<const IRuntime> latest = draft.latest();
                std::shared_ptr<const IRuntime> committed = draft.committed();
                const values::YamlMapping* chosen = nullptr;
                if (latest->config) {
                    chosen = &*latest->config;
                } else if (committed->config) {
                    chosen = &*committed->config;
                } else {
                    return fail(std::string(kNoRuntimeConfig));
                }
                // A mode chosen since the generation (tray, hotkey,
                // patch_clash_mode) is saved in the base configuration
                // alone; the core started or reloaded from this file runs it.
                std::optional<values::YamlMapping> with_mode;
                if (auto mode = runtime_mode(*clash.latest(), *settings.latest())) {
                    const values::YamlValue* generated = chosen->find("mode");
                    if (generated == nullptr || !(*generated == *mode)) {
                        with_mode = *chosen;
                        with_mode->insert(values::YamlValue("mode"), std::move(*mode));
                        chosen = &*with_mode;
                    }
                }
                auto text = values::write_yaml_mapping(*chosen);
                if (!text) return std::unexpected(std::move(text.error()));
                return files::with_header(*text, std::string(kRuntimeHeader));
            } catch (const std::exception& e) {
                return fail(std::string("runtime serialization task failed: ") + e.what());
            }
        });
    } catch (const std::exception& e) {
        co_return fail(std::string("runtime serialization task failed: ") + e.what());
    }
}

runtime::Task<Result<fs::path>> write_runtime_file(std::string text) {
    auto path = runtime_file_path();
    if (!path) co_return path;
    if (auto s = co_await runtime::run_blocking([&path, &text] { return replace_runtime_file(*path, text); });
        !s)
        co_return std::unexpected(std::move(s.error()));
    co_return *path;
}

runtime::Task<Result<fs::path>> generate_runtime_file() {
    auto text = co_await serialize_runtime_config();
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return co_await write_runtime_file(std::move(*text));
}

runtime::Task<Status> save_runtime_config(std::string message, notify::NoticeStatus status) {
    auto path = runtime_file_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto clash = co_await Config::clash();
    auto settings = co_await Config::pallow();
    // The base configuration with the listeners and the controller as a
    // generation would have them: a hostile profile that makes the check
    // fail must not open what the settings keep closed. Its keys are read
    // as the core reads them first ("!!binary", tags, merge keys), as a
    // generation reads them.
    IClashTemp base = *clash.latest();
    if (auto dropped = enhance::normalize_keys(base); !dropped.empty())
        NV_LOG_WARN(Config, "the base configuration holds keys the core cannot take; dropped: {}",
                    fmt::join(codec::outside_each(dropped.names()), ", "));
    bool lan_allowed = enhance::base_allows_lan(base);
    IClashTemp fallback = enhance::apply_listener_ports(IClashTemp{}, std::move(base), *settings.latest());
    // The TUN device as the settings' switch has it, as a generation sets
    // it: the base's "tun" options (a restored archive's, say) act only
    // through that switch.
    bool tun_mode = settings.latest()->enable_tun_mode.value_or(false);
    if (values::YamlValue* tun = fallback.find_mut("tun"); tun != nullptr && tun->untagged().is_mapping()) {
        tun->untagged().as_mapping().insert("enable", tun_mode);
    } else if (tun_mode) {
        values::YamlMapping on;
        on.insert("enable", true);
        fallback.insert("tun", std::move(on));
    }
    // The base's own proxies, listeners and providers as a generation has
    // them too (a restored archive may have brought them): each checked key
    // in the spelling the core reads, listeners on loopback without LAN
    // access, files the core reads or writes inside the home folder.
    if (auto dropped = enhance::keep_core_spellings(fallback); !dropped.empty())
        NV_LOG_WARN(Config, "the base configuration spells keys twice; dropped: {}",
                    fmt::join(codec::outside_each(dropped.names()), ", "));
    if (auto bound = enhance::bind_listeners_to_loopback(fallback, lan_allowed); !bound.dropped.empty())
        NV_LOG_WARN(Config, "the base configuration listens beyond loopback without a port; dropped: {}",
                    fmt::join(codec::outside_each(bound.dropped), ", "));
    if (auto s = chain::relocate_runtime_provider_paths(fallback, path->parent_path()); !s) co_return s;
    auto draft = co_await Config::runtime();
    draft.edit_draft([&fallback](IRuntime& value) {
        value = IRuntime{};
        value.config = fallback;
    });
    if (auto s = co_await files::save_mapping_yaml(*path, fallback, std::string(kRuntimeFallbackHeader)); !s)
        co_return s;
    notify::post_notice(status, message);
    co_return Status{};
}

}  // namespace norvane::config
