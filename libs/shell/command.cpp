/*
 * Carries one call from a page to its single answer. A CommandRequest holds the parsed call and a
 * Responder, whose copies share one State; the first copy to answer passes the reply to the
 * ReplySink, and State's destructor rejects the call if none did. Commands that wait go through
 * spawn_command, which keeps the request inside a task until its body ends. A Channel can send
 * messages meanwhile and finds its window by label on every send.
 */
#include "libs/shell/command.hpp"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>

#include "libs/shell/app.hpp"
#include "libs/shell/command_task.hpp"

namespace norvane::shell {

namespace {

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CommandReply reply_value(const nlohmann::json& value) {
    return {true, dump(value)};
}
CommandReply reply_rejection(const nlohmann::json& value) {
    return {false, dump(value)};
}
CommandReply reply_rejection_message(std::string_view message) {
    return {false, dump(nlohmann::json(std::string(message)))};
}

struct Responder::State {
    std::shared_ptr<ReplySink> sink;
    std::string key;
    std::atomic<bool> answered{false};

    // Runs when the last copy of the Responder goes away, on whichever thread drops it.
    ~State() {
        if (!answered.load() && sink) {
            sink->deliver(reply_rejection_message(fmt::format("command {} ended without an answer", key)));
        }
    }
};

Responder::Responder(std::shared_ptr<ReplySink> sink, std::string command_key)
    : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
    state_->key = std::move(command_key);
}

bool Responder::answer(CommandReply reply) const {
    // The atomic exchange lets just one of several racing threads through. It comes before the
    // JSON check, so invalid text also uses up the call: the page gets a rejection and the caller
    // still gets true.
    if (state_->answered.exchange(true)) return false;
    if (!nlohmann::json::accept(reply.json)) {
        reply = reply_rejection_message(
            fmt::format("command {} answered with text that is not JSON", state_->key));
    }
    state_->sink->deliver(std::move(reply));
    return true;
}

bool Responder::resolve(const nlohmann::json& value) const {
    return answer(reply_value(value));
}
bool Responder::resolve_json_text(std::string json_text) const {
    return answer({true, std::move(json_text)});
}
bool Responder::reject(const nlohmann::json& value) const {
    return answer(reply_rejection(value));
}
bool Responder::reject_message(std::string_view message) const {
    return answer(reply_rejection_message(message));
}
bool Responder::answered() const {
    return state_->answered.load();
}

Result<Channel> Channel::parse(std::string_view text, std::string window_label, std::weak_ptr<App> app) {
    auto invalid = [&] {
        return fail(
            fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text, kPrefix));
    };
    if (!text.starts_with(kPrefix)) return invalid();
    std::string_view digits = text.substr(kPrefix.size());
    // One plus sign is removed by hand because from_chars does not read it: +7 gives 7, while ++1
    // still starts with a sign and fails.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return invalid();
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The end check refuses trailing text such as 1x, and ec reports a value beyond 32 bits, such
    // as 4294967296.
    if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();
    return Channel(id, std::move(window_label), std::move(app));
}

Status Channel::send(const nlohmann::json& message) const {
    return send_json_text(dump(message));
}

Status Channel::send_json_text(std::string_view message_json) const {
    // The weak reference keeps a long stream from holding the App alive; the lock holds it just
    // for this send.
    auto app = app_.lock();
    if (!app) return fail("the application has ended");
    auto window = app->get_window(window_label_);
    if (!window) return fail(fmt::format("window `{}` of channel {} is gone", window_label_, id_));
    return window->send_channel_message(id_, message_json);
}

// Null args become an empty object, so args() can dereference its pointer without a check.
CommandRequest::CommandRequest(std::string key, std::string window_label,
                               std::shared_ptr<const nlohmann::json> args, Responder responder,
                               std::weak_ptr<App> app, std::shared_ptr<const std::string> message_text)
    : key_(std::move(key)),
      window_label_(std::move(window_label)),
      args_(args ? std::move(args) : std::make_shared<const nlohmann::json>(nlohmann::json::object())),
      responder_(std::move(responder)),
      app_(std::move(app)),
      message_text_(std::move(message_text)) {}

// The result is a view into key_, valid only while this request lives and is not moved. For
// plugin:demo|echo it is demo; without a bar, all the text after the prefix counts as the plugin.
std::string_view CommandRequest::plugin() const {
    std::string_view key = key_;
    if (!key.starts_with(kPluginPrefix)) return {};
    key.remove_prefix(kPluginPrefix.size());
    auto bar = key.find('|');
    return bar == std::string_view::npos ? key : key.substr(0, bar);
}

std::string_view CommandRequest::command() const {
    std::string_view key = key_;
    if (!key.starts_with(kPluginPrefix)) return key;
    // The first bar splits the key, as in plugin(): in plugin:demo|echo it is at index 11, so the
    // command starts at 12.
    auto bar = key.find('|');
    return bar == std::string_view::npos ? std::string_view{} : key.substr(bar + 1);
}

Result<Channel> CommandRequest::channel(std::string_view text) const {
    return Channel::parse(text, window_label_, app_);
}

namespace {

// Both parameters are taken by value so that they live in the coroutine frame: body gets request
// by reference and may suspend, and a lambda's captures live inside body.
runtime::Task<void> run_command(CommandRequest request, CommandBody body) {
    Responder responder = request.responder();
    CommandReply reply;
    std::string fault;
    try {
        reply = co_await body(request);
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown fault";
    }
    if (!fault.empty()) {
        reply = reply_rejection_message(fmt::format("command {} failed: {}", request.key(), fault));
    }
    responder.answer(std::move(reply));
}

}  // namespace

// A caller that moves its request in must not read args() afterwards, because the moved-from
// pointer is null.
void spawn_command(CommandRequest request, CommandBody body) {
    runtime::spawn(run_command(std::move(request), std::move(body)), "command task");
}

}  // namespace norvane::shell
