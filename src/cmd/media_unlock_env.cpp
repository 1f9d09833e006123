#include "src/cmd/media_unlock_env.hpp"

#include <optional>

#include "libs/logging/log.hpp"
#include "libs/media-unlock/endpoints.hpp"
#include "src/core/manager/mixed_port_fallback.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::cmd {

namespace {

// Read once, on first use: the hosts and tokens do not change while the
// program runs. A broken file is reported and the built-in values serve.
const media_unlock::UnlockEndpoints& unlock_endpoints() {
    static const media_unlock::UnlockEndpoints endpoints = [] {
        auto dir = dirs::app_resources_dir();
        if (!dir) {
            NV_LOG_WARN(Network, "media unlock checks use their built-in hosts: {}", dir.error().render());
            return media_unlock::UnlockEndpoints{};
        }
        auto read = media_unlock::read_unlock_endpoints(*dir / media_unlock::kEndpointsFileName);
        if (!read) {
            NV_LOG_ERROR(Network, "media unlock checks use their built-in hosts: {}", read.error().render());
            return media_unlock::UnlockEndpoints{};
        }
        return *read;
    }();
    return endpoints;
}

}  // namespace

runtime::Task<Result<std::shared_ptr<const media_unlock::CheckEnv>>> build_unlock_check_env() {
    auto port = co_await manager::resolve_mixed_proxy_port();
    auto client = media_unlock::build_unlock_client({port, std::nullopt});
    if (!client) co_return fail(std::move(client.error()));
    co_return std::make_shared<const media_unlock::CheckEnv>(
        media_unlock::CheckEnv{std::move(*client), unlock_endpoints()});
}

}  // namespace norvane::cmd
