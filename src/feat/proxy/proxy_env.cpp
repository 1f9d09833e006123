/*
 * Turns the latest settings into a shell command that sets the proxy variables, and hands it to
 * whatever clipboard writer is installed. The copy action picks and checks the host, asks the
 * manager for the port, formats the text and then writes it; the first step that fails ends the
 * run with its error. The installed writer is the state kept between calls, and a mutex guards it.
 */
#include "src/feat/proxy/proxy_env.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "libs/codec/utf8.hpp"
#include "libs/sysproxy/host.hpp"
#include "src/config/config.hpp"
#include "src/core/manager/mixed_port_fallback.hpp"
#include "src/enhance/runtime/mixed_port_override.hpp"

namespace norvane::feat {

namespace {

std::mutex g_writer_mutex;
ClipboardWriter g_writer;

}  // namespace

Result<std::string> proxy_env_text(std::optional<std::string_view> env_type, std::string_view host,
                                   std::uint16_t port) {
    // The helper brackets an IPv6 host: "::1" with port 7897 becomes "[::1]:7897".
    std::string host_port = sysproxy::host_port_text(host, port);
    std::string http = "http://" + host_port;
    std::string socks = "socks5://" + host_port;
    std::string_view type = env_type.value_or("powershell");
    // Names are compared exactly, so "Bash" falls through to the failure at the end.
    if (type == "bash")
        return fmt::format("export https_proxy={0} http_proxy={0} all_proxy={1}", http, socks);
    if (type == "cmd") return fmt::format("set http_proxy={0}\r\nset https_proxy={0}", http);
    if (type == "powershell") return fmt::format("$env:HTTP_PROXY=\"{0}\"; $env:HTTPS_PROXY=\"{0}\"", http);
    // Doubled braces are how fmt writes one literal brace.
    if (type == "nushell")
        return fmt::format("load-env {{ http_proxy: \"{0}\", https_proxy: \"{0}\" }}", http);
    if (type == "fish") return fmt::format("set -x http_proxy {0}; set -x https_proxy {0}", http);
    return fail(fmt::format("Invalid environment variable format: {}", type));
}

Result<std::string> proxy_env_host(const std::optional<std::string>& proxy_host) {
    std::string host = "127.0.0.1";
    // A variable that is set but empty still wins over the setting, and validation then refuses
    // it; one that is not valid UTF-8 is passed over.
    if (const char* reverse = std::getenv("QUORVEL_REV_IP"); reverse && codec::is_valid_utf8(reverse)) {
        host = reverse;
    } else if (proxy_host) {
        host = *proxy_host;
    }
    return sysproxy::validate_proxy_host(host);
}

void set_clipboard_writer(ClipboardWriter writer) {
    std::lock_guard lock(g_writer_mutex);
    g_writer = std::move(writer);
}

runtime::Task<Status> copy_proxy_env_to_clipboard() {
    const config::Config* store = co_await config::global_config();
    auto settings = store->pallow_draft().latest();
    auto host = proxy_env_host(settings->proxy_host);
    if (!host) co_return fail(host.error());
    // The port the running core listens on (a fallback port, say), else the configured one.
    std::uint16_t port = co_await manager::resolve_mixed_proxy_port();
    std::optional<std::string_view> env_type;
    if (settings->env_type) env_type = *settings->env_type;
    auto text = proxy_env_text(env_type, *host, port);
    if (!text) co_return fail(text.error());
    ClipboardWriter writer;
    {
        // The writer is copied so that the mutex is not held across the co_await below.
        std::lock_guard lock(g_writer_mutex);
        writer = g_writer;
    }
    // Calling an empty std::function would throw, so this case becomes an ordinary failure.
    if (!writer) {
        co_return fail(Failure("no clipboard is available")
                           .context("Failed to write proxy environment variables to clipboard"));
    }
    if (auto written = co_await writer(std::move(*text)); !written)
        co_return fail(written.error().context("Failed to write proxy environment variables to clipboard"));
    co_return Status{};
}

}  // namespace norvane::feat
