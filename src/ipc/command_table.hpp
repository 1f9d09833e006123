#pragma once
// The command table: every application command described once, with its
// body. The dispatcher is built from it, and the front-end's bindings are
// generated from the same descriptions (name, argument keys and types, result
// and failure, kind, documentation).
//
//   sync_command<>({.name = "take_service_repair_notice"},
//                  {}, [](const shell::CommandRequest&) { return take_service_repair_notice(); });
//   task_command<std::string>({.name = "read_profile_file", ...}, {"index"},
//                  [](const shell::CommandRequest&, std::string index) -> runtime::Task<...> {...});

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "libs/shell/command.hpp"
#include "libs/shell/command_task.hpp"
#include "src/ipc/arguments.hpp"
#include "src/ipc/results.hpp"

namespace norvane::ipc {

// Sync commands are decoded, run and answered on the thread that delivers
// the call (the main thread) and must not wait; task commands run as tasks
// on the task runtime.
enum class CommandKind : std::uint8_t { Sync, Task };

// How a command's failures reach the page.
enum class FailureForm : std::uint8_t {
    // It does not fail (argument errors aside).
    None,
    // It rejects with a CommandFailure object.
    CommandFailure,
    // It rejects with a plain JSON text.
    Text,
    // It answers a CommandFailure (or null) as its result value.
    InResult,
};

struct ArgumentEntry {
    // The camelCase key in the call's argument object.
    std::string_view key;
    // The type's name in the bindings, in the same notation as the result.
    std::string_view type;
    bool optional = false;
};

// What a command is, apart from its arguments and body.
struct CommandInfo {
    std::string_view name;
    // The success value's type in the bindings, in the notation of
    // src/bindings/command_catalogue.hpp ("u16", "X | null", "X[]", own type
    // names). Only for a body whose C++ result does not name its type
    // (pre-written JSON); otherwise the type comes from the body.
    std::string_view result;
    FailureForm failure = FailureForm::None;
    // The fixed failure code, if the command has one; `sysproxy_codes` says
    // that a system-proxy failure replaces it with its SYSPROXY_* code (or
    // gives the only code when there is no fixed one).
    std::string_view code;
    bool sysproxy_codes = false;
    std::string_view doc;
    // The type of the messages the command sends on its Channel argument.
    std::string_view channel;
};

using SyncHandler = std::function<shell::CommandReply(const shell::CommandRequest& request)>;
using TaskHandler = std::function<runtime::Task<shell::CommandReply>(const shell::CommandRequest& request)>;

struct CommandEntry {
    CommandInfo info;
    CommandKind kind = CommandKind::Sync;
    std::vector<ArgumentEntry> arguments;
    // The success value's type as the body's C++ result names it ("null" for
    // nothing); empty when that type does not tell (see kResultName).
    std::string result_type;
    // The one that matches `kind` is set.
    SyncHandler sync;
    TaskHandler task;
};

namespace table_detail {

// An argument that cannot be read fails the call in the form the command's
// binding declares: a CommandFailure whose detail is the reading message, or
// the plain text for the other commands.
inline shell::CommandReply argument_rejection(FailureForm form, const Failure& failure) {
    if (form == FailureForm::CommandFailure || form == FailureForm::InResult)
        return serialize_command_failure(command_failure_from_detail(failure.render()));
    return shell::reply_rejection_message(failure.render());
}

template <class... Args>
std::vector<ArgumentEntry> describe(const std::array<std::string_view, sizeof...(Args)>& keys) {
    std::vector<ArgumentEntry> out;
    std::size_t i = 0;
    ((out.push_back({keys[i++], ArgumentCodec<Args>::type_name, kOptionalArgument<Args>})), ...);
    return out;
}

// A coroutine with every input taken by value: nothing it reads lives in a
// caller's frame or in the table.
template <class... Args, class F>
runtime::Task<shell::CommandReply> run_task(std::array<std::string_view, sizeof...(Args)> keys, F body,
                                            FailureForm form, const shell::CommandRequest& request) {
    auto args = decode_arguments<Args...>(request, keys);
    if (!args) co_return argument_rejection(form, args.error());
    auto call = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return body(request, std::move(std::get<I>(*args))...);
    };
    using Out = typename std::invoke_result_t<F&, const shell::CommandRequest&, Args...>::value_type;
    if constexpr (std::is_void_v<Out>) {
        co_await call(std::index_sequence_for<Args...>{});
        co_return void_reply();
    } else {
        co_return to_reply(co_await call(std::index_sequence_for<Args...>{}));
    }
}

}  // namespace table_detail

// A command run on the calling thread. `body(request, args...)` returns its
// outcome (see results.hpp).
template <class... Args, class F>
CommandEntry sync_command(CommandInfo info, std::array<std::string_view, sizeof...(Args)> keys, F body) {
    using Out = std::invoke_result_t<const F&, const shell::CommandRequest&, Args...>;
    CommandEntry entry{
        info, CommandKind::Sync, table_detail::describe<Args...>(keys), result_type_name<Out>(), {}, {}};
    entry.sync = [keys, form = info.failure,
                  body = std::move(body)](const shell::CommandRequest& request) -> shell::CommandReply {
        auto args = decode_arguments<Args...>(request, keys);
        if (!args) return table_detail::argument_rejection(form, args.error());
        return std::apply(
            [&](auto&&... values) -> shell::CommandReply {
                if constexpr (std::is_void_v<Out>) {
                    body(request, std::move(values)...);
                    return void_reply();
                } else {
                    return to_reply(body(request, std::move(values)...));
                }
            },
            std::move(*args));
    };
    return entry;
}

// A command run as a task. `body(request, args...)` returns a
// runtime::Task of its outcome.
template <class... Args, class F>
CommandEntry task_command(CommandInfo info, std::array<std::string_view, sizeof...(Args)> keys, F body) {
    using Out = typename std::invoke_result_t<F&, const shell::CommandRequest&, Args...>::value_type;
    CommandEntry entry{
        info, CommandKind::Task, table_detail::describe<Args...>(keys), result_type_name<Out>(), {}, {}};
    entry.task = [keys, form = info.failure, body = std::move(body)](const shell::CommandRequest& request) {
        return table_detail::run_task<Args...>(keys, body, form, request);
    };
    return entry;
}

}  // namespace norvane::ipc
