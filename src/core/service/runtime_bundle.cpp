/*
 * Builds the payload for the service from a runtime configuration file: YAML text, asset pairs,
 * remote providers and the core's path. The coroutine takes the core name from the settings and
 * passes it to the blocking builder, which resolves the core, parses the file, has the bundle
 * files collected and serializes the resulting configuration. A failure at any step returns an
 * error and no partial payload.
 */
#include "src/core/service/runtime_bundle.hpp"

#include <fmt/format.h>

#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/enhance/chain/bundle_files.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::service {

namespace fs = std::filesystem;

Result<service_ipc::RuntimePayload> build_runtime_bundle_for(const fs::path& config_file,
                                                             const std::optional<std::string>& core_name) {
    // With no core chosen in the settings, the stable one is used.
    std::string name = core_name.value_or(std::string(validate::kStableCoreName));
    // Only the two shipped cores: a setting chooses between them, never another program.
    auto core = validate::core_executable_path(name);
    if (!core)
        return fail(Failure(
            fmt::format("failed to locate the current executable while resolving Service core {}", name),
            std::move(core.error())));

    auto text = files::read_file_bytes_blocking(config_file);
    if (!text)
        return fail(Failure(fmt::format("failed to read runtime config {}", config_file.string()),
                            std::move(text.error())));
    auto parsed = values::parse_yaml_value(*text);
    if (!parsed)
        return fail(Failure(fmt::format("failed to parse runtime config {}", config_file.string()),
                            std::move(parsed.error())));
    // Text can parse and still be a list or a scalar at the top level; that is refused before
    // collecting.
    if (!parsed->is_mapping())
        return fail(Failure(fmt::format("failed to parse runtime config {}", config_file.string()),
                            Failure("the configuration is not a mapping")));
    // The parent is the base directory for collecting: "/data/run/config.yaml" gives "/data/run",
    // while a bare "config.yaml" has none and fails.
    if (!config_file.has_parent_path()) return fail("runtime config has no parent directory");

    // The parsed tree is moved away here, so later steps must use the configuration in the result.
    auto files = chain::collect_runtime_bundle_files(std::move(*parsed), config_file.parent_path());
    if (!files) return fail(std::move(files.error()));
    auto yaml = values::write_yaml_value(files->config);
    if (!yaml) return fail(Failure("failed to serialize service runtime config", std::move(yaml.error())));

    service_ipc::RuntimePayload out;
    out.yaml = std::move(*yaml);
    for (auto& a : files->assets) out.assets.push_back({std::move(a.source), std::move(a.destination)});
    for (auto& r : files->remote_providers)
        out.remote_providers.push_back({std::move(r.destination), std::move(r.url)});
    out.core_path = core->string();
    return out;
}

// The path is taken by value so that it stays alive in the coroutine across the suspension; the
// build itself then runs without suspending.
runtime::Task<Result<service_ipc::RuntimePayload>> build_service_runtime_bundle(std::string config_file) {
    auto settings = co_await config::Config::pallow();
    std::optional<std::string> core_name = settings.latest()->clash_core;
    co_return build_runtime_bundle_for(config_file, core_name);
}

}  // namespace norvane::service
