/*
 * Builds an app around a headless backend, with the controller plugin installed and one hidden
 * window labelled "main", so that a test can invoke plugin commands through that window. start()
 * issues an invocation and returns its future, while call() also runs the backend until the reply
 * is ready or the limit passes. eventually() polls a condition by sleeping on the calling thread
 * and does not run the backend. rejection_text() unwraps the error text of a failed reply.
 */
#pragma once
// For tests only: the controller plugin in a headless shell, called as the
// front-end calls it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libs/controller/mihomo.hpp"
#include "libs/controller/plugin.hpp"
#include "libs/shell/headless.hpp"

namespace norvane::controller::testing {

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct PluginShell {
    shell::HeadlessBackend* backend = nullptr;
    std::shared_ptr<shell::App> app;

    // Without options the handler runs without its setup: no state is kept.
    explicit PluginShell(std::optional<ControllerPluginOptions> options,
                         std::vector<std::string> extra_grants = {}) {
        auto owned = std::make_unique<shell::HeadlessBackend>();
        // Taken before build() receives the unique_ptr; this pointer does not own the backend.
        backend = owned.get();
        shell::AppContext context;
        context.product_name = "Norvane";
        auto grant = controller_capability();
        // Extra commands join the controller's own capability, so they are granted under the same
        // entry.
        for (auto& g : extra_grants) grant.commands.push_back(std::move(g));
        context.capabilities = {grant};
        shell::Builder builder;
        if (options) {
            builder.plugin(controller_plugin(*options));
        } else {
            builder.plugin(shell::Plugin{std::string(kPluginName), nullptr, &dispatch_plugin_command});
        }
        auto built = builder.build(std::move(owned), std::move(context));
        if (!built) throw std::runtime_error(built.error().render());
        app = *built;
        shell::WindowSettings main;
        main.label = "main";
        main.visible = false;
        if (!app->create_window(main)) throw std::runtime_error("no window");
    }

    std::shared_future<shell::HeadlessReply> start(std::string_view command,
                                                   const nlohmann::json& args = nlohmann::json::object()) {
        // A command named x is sent as plugin:mihomo|x.
        return backend->invoke("main", std::string("plugin:mihomo|") + std::string(command), args);
    }

    shell::CommandReply call(std::string_view command, const nlohmann::json& args = nlohmann::json::object(),
                             std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        auto reply = start(command, args);
        backend->run_until(
            [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
        // run_until() may have returned because of the limit, and get() on an unready future would
        // block. The placeholder is itself a JSON string, so rejection_text() can parse it and
        // gives: no answer.
        if (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return {false, "\"no answer\""};
        }
        return reply.get().reply;
    }

    std::shared_ptr<Mihomo> state() const { return app->state<Mihomo>(); }
    std::shared_ptr<shell::HeadlessWindow> window() const { return backend->window("main"); }
};

// A failed reply must hold a JSON string, since parse() and get() throw on anything else. A
// resolved reply comes back with a prefix, so a comparison with an expected error fails and shows
// the JSON that arrived.
inline std::string rejection_text(const shell::CommandReply& r) {
    if (r.ok) return "(resolved) " + r.json;
    return nlohmann::json::parse(r.json).get<std::string>();
}

}  // namespace norvane::controller::testing
