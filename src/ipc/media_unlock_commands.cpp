#include "src/ipc/media_unlock_commands.hpp"

#include <mutex>
#include <optional>

#include "libs/logging/log.hpp"
#include "libs/media-unlock/endpoints.hpp"
#include "libs/media-unlock/lib.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/mixed_port_fallback.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::ipc {

template <>
inline constexpr std::string_view kResultName<media_unlock::UnlockItem> = "UnlockItem";

namespace {

using media_unlock::UnlockItem;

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

runtime::Task<std::expected<std::shared_ptr<const media_unlock::CheckEnv>, TextFailure>> build_check_env() {
    // Checks go through the port the running core really serves.
    auto port = co_await manager::resolve_mixed_proxy_port();
    auto client = media_unlock::build_unlock_client({port, std::nullopt});
    if (!client) co_return std::unexpected(TextFailure{client.error().render()});
    co_return std::make_shared<const media_unlock::CheckEnv>(
        media_unlock::CheckEnv{std::move(*client), unlock_endpoints()});
}

}  // namespace

void add_media_unlock_commands(std::vector<CommandEntry>& commands) {
    // Lists the thirteen checked services in their order, each with status "Pending".
    commands.push_back(sync_command<>(
        {.name = "get_unlock_items",},
        {}, [](const shell::CommandRequest&) { return media_unlock::default_unlock_items(); }));

    // Checks every service through the core's mixed port, at most four at a time, sending each result
    // on the channel as it finishes; answers all results in that order.
    commands.push_back(task_command<shell::Channel>(
        {.name = "check_media_unlock",
         .failure = FailureForm::Text,
         .channel = "UnlockItem"},
        {"onComplete"},
        [](const shell::CommandRequest&,
           shell::Channel on_complete) -> runtime::Task<std::expected<std::vector<UnlockItem>, TextFailure>> {
            auto env = co_await build_check_env();
            if (!env) co_return std::unexpected(std::move(env.error()));
            // A message the page cannot take is dropped; the result still holds the item.
            co_return co_await media_unlock::check_all_unlock_items(
                std::move(*env), [channel = std::move(on_complete)](const UnlockItem& item) {
                    (void)channel.send_json_text(media_unlock::serialize_unlock_item(item));
                });
        }));

    // Checks one service, named by its display name exactly, through the core's mixed port.
    commands.push_back(task_command<std::string>(
        {.name = "check_media_unlock_item",
         .failure = FailureForm::Text},
        {"name"},
        [](const shell::CommandRequest&,
           std::string name) -> runtime::Task<std::expected<UnlockItem, TextFailure>> {
            auto env = co_await build_check_env();
            if (!env) co_return std::unexpected(std::move(env.error()));
            auto item = co_await media_unlock::check_unlock_item_by_name(std::move(*env), std::move(name));
            if (!item) co_return std::unexpected(TextFailure{std::move(item.error())});
            co_return std::move(*item);
        }));
}

}  // namespace norvane::ipc
