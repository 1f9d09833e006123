/*
 * Appends the JSON of basic values, strings, ready JSON and the command outcomes to a caller's
 * string; the header's templates build optionals, arrays and whole answers from these. Nothing
 * here clears `out`, so callers can write brackets and commas around the calls.
 */
#include "src/ipc/results.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/shell/command_task.hpp"
#include "libs/values/json.hpp"

namespace norvane::ipc {

void write_json(std::string& out, std::nullptr_t) {
    out += "null";
}
void write_json(std::string& out, bool value) {
    out += value ? "true" : "false";
}
void write_json(std::string& out, std::uint64_t value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
}
void write_json(std::string& out, std::int64_t value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
}
void write_json(std::string& out, unsigned __int128 value) {
    // Decimal digits, lowest first.
    char digits[40];
    std::size_t n = 0;
    // Runs at least once so that 0 gives "0". For 120 it stores 0, 2, 1, and the loop after it
    // reads them back as "120". The largest value has 39 digits, so 40 places suffice.
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    while (n > 0) out += digits[--n];
}
void write_json(std::string& out, std::string_view value) {
    values::write_json_value(out, values::JsonValue(std::string(value)));
}
void write_json(std::string& out, const std::string& value) {
    // The explicit view selects the other overload; passing `value` itself would recurse
    // endlessly.
    write_json(out, std::string_view(value));
}
void write_json(std::string& out, const nlohmann::json& value) {
    values::write_json_value(out, value);
}
void write_json(std::string& out, const CommandFailure& failure) {
    out += command_failure_json(failure);
}
void write_json(std::string& out, const ValidationOutcome& outcome) {
    out += serialize_validation_outcome(outcome);
}
void write_json(std::string& out, const ServiceInstallOutcome& outcome) {
    out += serialize_service_install_outcome(outcome);
}

namespace results_detail {

shell::CommandReply text_rejection(std::string_view text) {
    return shell::reply_rejection_message(text);
}

}  // namespace results_detail

}  // namespace norvane::ipc
