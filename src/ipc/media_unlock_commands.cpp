#include "src/ipc/media_unlock_commands.hpp"

#include "libs/media-unlock/lib.hpp"
#include "src/cmd/media_unlock_env.hpp"

namespace norvane::ipc {

template <>
inline constexpr std::string_view kResultName<media_unlock::UnlockItem> = "UnlockItem";

namespace {

using media_unlock::UnlockItem;

// The checks' setup, its failure as text.
runtime::Task<std::expected<std::shared_ptr<const media_unlock::CheckEnv>, TextFailure>> build_check_env() {
    auto env = co_await cmd::build_unlock_check_env();
    if (!env) co_return std::unexpected(TextFailure{env.error().render()});
    co_return std::move(*env);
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
