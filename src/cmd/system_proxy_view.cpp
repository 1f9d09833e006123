/*
 * Two readers with one shape: wait on the proxy write lock, read the live settings, then write
 * them out as one JSON object. The wait comes first, so that a change half made is not reported.
 */
#include "src/cmd/system_proxy_view.hpp"

#include "libs/controller/model/json_writer.hpp"
#include "libs/sysproxy/settings.hpp"
#include "src/core/sysopt/controller.hpp"

namespace norvane::cmd {

runtime::Task<Result<std::string>> system_proxy_json() {
    co_await sysopt::wait_for_proxy_write_lock();
    auto proxy = sysproxy::read_system_proxy();
    // A failed read answers its error and no JSON at all.
    if (!proxy) co_return fail(std::move(proxy.error()));
    std::string out;
    controller::JsonObjectWriter w(out);
    w.boolean("enable", proxy->enable);
    w.string("server", proxy->host + ":" + std::to_string(proxy->port));
    w.string("bypass", proxy->bypass);
    w.close();
    co_return out;
}

runtime::Task<Result<std::string>> auto_proxy_json() {
    co_await sysopt::wait_for_proxy_write_lock();
    auto proxy = sysproxy::read_auto_proxy();
    if (!proxy) co_return fail(std::move(proxy.error()));
    std::string out;
    controller::JsonObjectWriter w(out);
    w.boolean("enable", proxy->enable);
    w.string("url", proxy->url);
    w.close();
    co_return out;
}

}  // namespace norvane::cmd
