/*
 * Turns a Failure, or a bare text, into the CommandFailure a command rejects with, and that into
 * the JSON object the page receives. The builders differ in whether the detail holds the failure's
 * own message or its whole chain; all of them leave the operation empty for the caller to set.
 */
#include "src/ipc/command_failure.hpp"

#include <nlohmann/json.hpp>

#include "libs/sysproxy/failure_kind.hpp"

namespace norvane::ipc {

CommandFailure command_failure_from_detail(std::string detail) {
    return {std::nullopt, std::move(detail), {}};
}

CommandFailure command_failure_with_code(std::string_view code, const Failure& failure) {
    return {std::string(code), failure.message(), {}};
}

CommandFailure command_failure_with_chain(std::string_view code, const Failure& failure) {
    return {std::string(code), failure.render(), {}};
}

CommandFailure command_failure_from_error(const Failure& failure,
                                          std::optional<std::string_view> default_code) {
    CommandFailure out{std::nullopt, failure.render(), {}};
    if (auto kind = sysproxy::find_system_proxy_failure_kind(failure)) {
        out.code = std::string(sysproxy::system_proxy_failure_code(*kind));
    } else if (default_code) {
        out.code = std::string(*default_code);
    }
    return out;
}

std::string command_failure_json(const CommandFailure& failure) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (failure.code) out["code"] = *failure.code;
    out["detail"] = failure.detail;
    if (failure.operation) out["operation"] = notify::failed_operation_text(*failure.operation);
    // The replace handler turns invalid UTF-8 in a detail into U+FFFD; the default handler would
    // throw here, and the failure would never reach the page.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

shell::CommandReply serialize_command_failure(const CommandFailure& failure) {
    return {false, command_failure_json(failure)};
}

}  // namespace norvane::ipc
