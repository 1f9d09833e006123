#pragma once
// The command bridge as the application sees it: one request per call from
// a page, answered exactly once with a JSON value or a JSON rejection, and
// the channels through which a long command streams messages to the page.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::shell {

class App;

// The answer to one call: a JSON value on success, a JSON value on rejection.
struct CommandReply {
    bool ok = false;
    std::string json;
};

// Where a reply goes; each kind of shell brings its own.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Called once per call, from any thread.
    virtual void deliver(CommandReply reply) = 0;
};

// Answers one call. Copies share the call; the first answer wins and later
// ones are ignored. A call that is dropped unanswered is rejected, so the
// page never waits for ever.
class Responder {
public:
    Responder(std::shared_ptr<ReplySink> sink, std::string command_key);

    // Each returns false when the call was already answered.
    bool resolve(const nlohmann::json& value) const;
    // `json_text` must be one JSON value; anything else rejects the call instead.
    bool resolve_json_text(std::string json_text) const;
    bool reject(const nlohmann::json& value) const;
    // Rejects with the text as a JSON string.
    bool reject_message(std::string_view message) const;

    // Answers with a prepared reply.
    bool answer(CommandReply reply) const;

    bool answered() const;

private:
    struct State;

    std::shared_ptr<State> state_;
};

// A channel the page created and passed as an argument ("__CHANNEL__:<id>"),
// bound to the window that made the call.
class Channel {
public:
    static constexpr std::string_view kPrefix = "__CHANNEL__:";

    // Reads the argument text; fails with "invalid channel value `{text}`,
    // expected a string in the `__CHANNEL__:ID` format".
    static Result<Channel> parse(std::string_view text, std::string window_label, std::weak_ptr<App> app);

    std::uint32_t id() const { return id_; }
    const std::string& window_label() const { return window_label_; }

    // Queues one message to the page; fails when the window or the
    // application is gone.
    Status send(const nlohmann::json& message) const;
    // `message_json` must be one JSON value.
    Status send_json_text(std::string_view message_json) const;

private:
    Channel(std::uint32_t id, std::string window_label, std::weak_ptr<App> app)
        : id_(id), window_label_(std::move(window_label)), app_(std::move(app)) {}

    std::uint32_t id_;
    std::string window_label_;
    std::weak_ptr<App> app_;
};

// One call from a page.
class CommandRequest {
public:
    // `message_text` is the call as the page sent it, when there is one.
    CommandRequest(std::string key, std::string window_label, std::shared_ptr<const nlohmann::json> args,
                   Responder responder, std::weak_ptr<App> app,
                   std::shared_ptr<const std::string> message_text = nullptr);

    // The whole name as called: "exit_app", or "plugin:<plugin>|<command>".
    const std::string& key() const { return key_; }
    // The plugin part of a plugin command; empty for the application's own.
    std::string_view plugin() const;
    // The command's own name, without the plugin part.
    std::string_view command() const;
    // Label of the window whose page made the call.
    const std::string& window_label() const { return window_label_; }
    // The argument object (or whatever JSON value the page sent).
    const nlohmann::json& args() const { return *args_; }
    // The whole call as sent ({"cmd":..., "args":...}); args() sorts object
    // keys, so readers that must keep the page's key order read this text.
    // Null for requests built without one.
    const std::string* message_text() const { return message_text_.get(); }
    const Responder& responder() const { return responder_; }
    // The application, while it lives.
    std::shared_ptr<App> app() const { return app_.lock(); }

    // A channel argument, bound to the calling window.
    Result<Channel> channel(std::string_view text) const;

private:
    std::string key_;
    std::string window_label_;
    std::shared_ptr<const nlohmann::json> args_;
    Responder responder_;
    std::weak_ptr<App> app_;
    std::shared_ptr<const std::string> message_text_;
};

// The prefix of plugin command keys.
inline constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace norvane::shell
