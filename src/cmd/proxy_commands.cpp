/*
 * Collects what the proxy view needs and hands it to build_proxy_view. Group names and provider
 * members come from one runtime document, which stays held across the request because the mapping
 * pointer leads into it.
 */
#include "src/cmd/proxy_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "src/config/config.hpp"
#include "src/enhance/group_readers.hpp"

namespace norvane::cmd {

runtime::Task<std::expected<ProxyViewV1, controller::MihomoPluginError>> get_proxy_view(
    std::shared_ptr<const controller::Mihomo> mihomo) {
    using namespace boost::asio::experimental::awaitable_operators;
    // A reference to the value of this moment: newer generations may land
    // while the view is built.
    auto runtime_doc = (co_await config::Config::runtime()).latest();
    const values::YamlMapping* mapping = runtime_doc->config ? &*runtime_doc->config : nullptr;
    auto group_names = enhance::collect_runtime_group_names(mapping);
    auto group_members = enhance::collect_group_provider_members(mapping);

    // Both requests run together and report failure as values, so failed providers do not discard
    // the proxies that were read.
    auto [proxies, providers] = co_await (mihomo->request_proxies() && mihomo->request_proxy_providers());
    if (!proxies) co_return std::unexpected(std::move(proxies.error()));
    std::optional<controller::ProxyProviders> fetched;
    if (providers) fetched = std::move(*providers);
    co_return build_proxy_view(group_names, *proxies, group_members, fetched);
}

}  // namespace norvane::cmd
