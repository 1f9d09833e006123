#pragma once
// Bodies of the proxy commands; the command table wraps them.

#include <expected>
#include <memory>

#include "libs/controller/mihomo.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/cmd/proxy_view.hpp"

namespace norvane::cmd {

// Reads the latest runtime document and asks the core for its proxies and
// providers at the same time. Fails with the controller's text when the
// proxies cannot be read; unreadable providers only make the view say so.
runtime::Task<std::expected<ProxyViewV1, controller::MihomoPluginError>> get_proxy_view(
    std::shared_ptr<const controller::Mihomo> mihomo);

}  // namespace norvane::cmd
