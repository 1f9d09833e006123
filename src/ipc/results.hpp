#pragma once
// Turning what a command's body gives back into the call's answer. A body
// returns its value (it cannot fail), std::expected<value, CommandFailure>
// (it rejects with the failure object) or std::expected<value, TextFailure>
// (it rejects with a plain text); `void` as the value answers null.
//
// A value type becomes usable as a result through a `write_json(std::string&
// out, const T&)` that appends its compact JSON; it is found by argument-
// dependent lookup, so record types bring theirs in their own namespace.

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/shell/command.hpp"
#include "src/ipc/command_failure.hpp"
#include "src/utils/results/result_encodings.hpp"

namespace norvane::ipc {

// A rejection with a plain JSON text.
struct TextFailure {
    std::string text;
};

void write_json(std::string& out, std::nullptr_t);
void write_json(std::string& out, bool value);
void write_json(std::string& out, std::uint64_t value);
void write_json(std::string& out, std::int64_t value);
void write_json(std::string& out, std::string_view value);
void write_json(std::string& out, const std::string& value);
void write_json(std::string& out, const nlohmann::json& value);
void write_json(std::string& out, const CommandFailure& failure);
void write_json(std::string& out, const ValidationOutcome& outcome);
void write_json(std::string& out, const ServiceInstallOutcome& outcome);
// Counts the bindings describe as 128-bit (the uptime in milliseconds).
void write_json(std::string& out, unsigned __int128 value);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, std::uint64_t> && !std::same_as<T, std::int64_t> &&
         !std::same_as<T, char> && !std::same_as<T, unsigned __int128>)
void write_json(std::string& out, T value) {
    if constexpr (std::is_unsigned_v<T>) {
        write_json(out, static_cast<std::uint64_t>(value));
    } else {
        write_json(out, static_cast<std::int64_t>(value));
    }
}

template <class T>
void write_json(std::string& out, const std::optional<T>& value);
template <class T>
void write_json(std::string& out, const std::vector<T>& values);

template <class T>
void write_json(std::string& out, const std::optional<T>& value) {
    if (!value) {
        write_json(out, nullptr);
        return;
    }
    write_json(out, *value);
}

template <class T>
void write_json(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        write_json(out, values[i]);
    }
    out += ']';
}

template <class T>
std::string to_json_text(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

namespace results_detail {

shell::CommandReply text_rejection(std::string_view text);

template <class T>
struct Outcome {
    // A plain value: the command cannot fail.
    static shell::CommandReply reply(T&& value) { return {true, to_json_text(value)}; }
};

template <class T, class E>
struct Outcome<std::expected<T, E>> {
    static shell::CommandReply reply(std::expected<T, E>&& outcome) {
        if (!outcome) {
            if constexpr (std::same_as<E, CommandFailure>) {
                return serialize_command_failure(outcome.error());
            } else {
                static_assert(std::same_as<E, TextFailure>,
                              "a command fails with CommandFailure or TextFailure");
                return text_rejection(outcome.error().text);
            }
        }
        if constexpr (std::is_void_v<T>) {
            return {true, "null"};
        } else {
            return {true, to_json_text(*outcome)};
        }
    }
};

}  // namespace results_detail

// The bindings' name of a success value's C++ type, in the notation of the
// command table ("u16", "X | null", "X[]", "[A, B]", own type names). A
// record type gets its name by a specialisation of kResultName beside its
// write_json; a type with none (pre-written JSON) names nothing, and the
// command then declares its result.
template <class T>
inline constexpr std::string_view kResultName{};
template <>
inline constexpr std::string_view kResultName<void> = "null";
template <>
inline constexpr std::string_view kResultName<bool> = "boolean";
template <>
inline constexpr std::string_view kResultName<std::uint16_t> = "u16";
template <>
inline constexpr std::string_view kResultName<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view kResultName<std::uint64_t> = "u64";
template <>
inline constexpr std::string_view kResultName<std::int64_t> = "i64";
template <>
inline constexpr std::string_view kResultName<unsigned __int128> = "u128";
template <>
inline constexpr std::string_view kResultName<std::string> = "string";
template <>
inline constexpr std::string_view kResultName<CommandFailure> = "CommandFailure";
template <>
inline constexpr std::string_view kResultName<ValidationOutcome> = "ValidationOutcome";
template <>
inline constexpr std::string_view kResultName<ServiceInstallOutcome> = "ServiceInstallOutcome";

namespace results_detail {

template <class T>
struct ResultTypeName {
    static std::string name() { return std::string(kResultName<T>); }
};
template <class T>
struct ResultTypeName<std::optional<T>> {
    static std::string name() {
        std::string inner = ResultTypeName<T>::name();
        return inner.empty() ? inner : inner + " | null";
    }
};
template <class T>
struct ResultTypeName<std::vector<T>> {
    static std::string name() {
        std::string inner = ResultTypeName<T>::name();
        return inner.empty() ? inner : inner + "[]";
    }
};
template <class A, class B>
struct ResultTypeName<std::pair<A, B>> {
    static std::string name() {
        std::string a = ResultTypeName<A>::name();
        std::string b = ResultTypeName<B>::name();
        return a.empty() || b.empty() ? std::string() : "[" + a + ", " + b + "]";
    }
};
// The success side of what a body returns.
template <class T>
struct SuccessOf {
    using type = T;
};
template <class T, class E>
struct SuccessOf<std::expected<T, E>> {
    using type = T;
};

}  // namespace results_detail

// The success value's type name for a body that returns `Out`; empty when
// its C++ type does not tell.
template <class Out>
std::string result_type_name() {
    return results_detail::ResultTypeName<typename results_detail::SuccessOf<Out>::type>::name();
}

// The call's answer for what a body returned.
template <class Out>
shell::CommandReply to_reply(Out&& out) {
    return results_detail::Outcome<std::remove_cvref_t<Out>>::reply(std::move(out));
}
inline shell::CommandReply void_reply() {
    return {true, "null"};
}

}  // namespace norvane::ipc
