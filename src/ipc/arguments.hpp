#pragma once
// Reading a command's arguments from the call's argument object: each
// argument is looked up by its camelCase key and read into its declared type.
// A missing required key or a value of the wrong shape fails the call before
// the body runs, with a text that names the command and the key.
//
// A type becomes usable as an argument through a specialisation of
// ArgumentCodec<T> with `type_name` (its name in the front-end bindings) and
// `read` (the value of the key into T). A record type also sets
// `static constexpr bool kRecord = true`: a key repeated anywhere in its value
// as the page sent it is then refused ("duplicate field `x`") instead of one
// of the values being kept.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/shell/command.hpp"
#include "libs/values/value.hpp"

namespace norvane::ipc {

template <class T>
struct ArgumentCodec;

template <>
struct ArgumentCodec<std::string> {
    static constexpr std::string_view type_name = "string";
    static Result<std::string> read(const nlohmann::json& value, const shell::CommandRequest& request);
};
template <>
struct ArgumentCodec<bool> {
    static constexpr std::string_view type_name = "boolean";
    static Result<bool> read(const nlohmann::json& value, const shell::CommandRequest& request);
};
template <>
struct ArgumentCodec<std::uint16_t> {
    static constexpr std::string_view type_name = "u16";
    static Result<std::uint16_t> read(const nlohmann::json& value, const shell::CommandRequest& request);
};
template <>
struct ArgumentCodec<std::uint32_t> {
    static constexpr std::string_view type_name = "u32";
    static Result<std::uint32_t> read(const nlohmann::json& value, const shell::CommandRequest& request);
};
template <>
struct ArgumentCodec<std::uint64_t> {
    static constexpr std::string_view type_name = "u64";
    static Result<std::uint64_t> read(const nlohmann::json& value, const shell::CommandRequest& request);
};
template <>
struct ArgumentCodec<std::int64_t> {
    static constexpr std::string_view type_name = "i64";
    static Result<std::int64_t> read(const nlohmann::json& value, const shell::CommandRequest& request);
};
// A JSON object whose values are all texts, as (name, value) pairs in the
// order given.
using TextPairs = std::vector<std::pair<std::string, std::string>>;
template <>
struct ArgumentCodec<TextPairs> {
    static constexpr std::string_view type_name = "Record<string, string>";
    static Result<TextPairs> read(const nlohmann::json& value, const shell::CommandRequest& request);
};
// Any JSON value, as given.
template <>
struct ArgumentCodec<nlohmann::json> {
    static constexpr std::string_view type_name = "JsonValue";
    static Result<nlohmann::json> read(const nlohmann::json& value, const shell::CommandRequest& request);
};
// A JSON object, its members becoming the mapping's entries.
template <>
struct ArgumentCodec<values::YamlMapping> {
    static constexpr std::string_view type_name = "YamlMapping";
    static Result<values::YamlMapping> read(const nlohmann::json& value,
                                            const shell::CommandRequest& request);
};
// A channel the page created, bound to the calling window.
template <>
struct ArgumentCodec<shell::Channel> {
    static constexpr std::string_view type_name = "Channel";
    static Result<shell::Channel> read(const nlohmann::json& value, const shell::CommandRequest& request);
};

// Optional arguments: an absent key or null reads as nothing.
template <class T>
struct ArgumentCodec<std::optional<T>> {
    static constexpr std::string_view type_name = ArgumentCodec<T>::type_name;
    static constexpr bool optional = true;
    static Result<std::optional<T>> read(const nlohmann::json& value, const shell::CommandRequest& request);
};

template <class T>
inline constexpr bool kOptionalArgument = false;
template <class T>
inline constexpr bool kOptionalArgument<std::optional<T>> = true;

namespace args_detail {

// The value under `key` in the call's arguments; null when absent (or when
// the arguments are not an object).
const nlohmann::json* find_argument(const shell::CommandRequest& request, std::string_view key);
bool is_null(const nlohmann::json& value);
// "invalid argument `<key>` of command `<command>`: <reason>"
Failure invalid_argument(const shell::CommandRequest& request, std::string_view key, std::string_view reason);
// The mapping under `key` with its keys in the order the page sent them
// (patches are written to disk in that order); nothing when the request
// carries no sent text. A repeated key fails.
Result<std::optional<values::YamlMapping>> mapping_in_sent_order(const shell::CommandRequest& request,
                                                                 std::string_view key);

// A repeated key inside the argument `key` (whose read value is `value`) as
// the page sent it, or the key itself given twice: "duplicate field `k`" for
// the first repeat; success when nothing repeats, the value is no object or
// array, or the request carries no sent text.
Status check_record_keys(const shell::CommandRequest& request, std::string_view key,
                         const nlohmann::json& value);

template <class T>
struct RecordArgument : std::bool_constant<requires { ArgumentCodec<T>::kRecord; }> {};
template <class T>
struct RecordArgument<std::optional<T>> : RecordArgument<T> {};

template <class T>
inline constexpr bool kMappingArgument =
    std::is_same_v<T, values::YamlMapping> || std::is_same_v<T, std::optional<values::YamlMapping>>;

template <class T>
Result<T> read_one(const shell::CommandRequest& request, std::string_view key) {
    const nlohmann::json* value = find_argument(request, key);
    if (!value) {
        if constexpr (kOptionalArgument<T>) {
            return T{};
        } else {
            return fail(invalid_argument(request, key, "missing required key"));
        }
    }
    if constexpr (RecordArgument<T>::value) {
        auto keys = check_record_keys(request, key, *value);
        if (!keys) return fail(invalid_argument(request, key, keys.error().render()));
    }
    auto read = ArgumentCodec<T>::read(*value, request);
    if (!read) return fail(invalid_argument(request, key, read.error().render()));
    if constexpr (kMappingArgument<T>) {
        bool present;
        if constexpr (std::is_same_v<T, values::YamlMapping>) {
            present = true;
        } else {
            present = read->has_value();
        }
        if (present) {
            auto ordered = mapping_in_sent_order(request, key);
            if (!ordered) return fail(invalid_argument(request, key, ordered.error().render()));
            if (*ordered) return T(std::move(**ordered));
        }
    }
    return read;
}

}  // namespace args_detail

template <class T>
Result<std::optional<T>> ArgumentCodec<std::optional<T>>::read(const nlohmann::json& value,
                                                               const shell::CommandRequest& request) {
    if (args_detail::is_null(value)) return std::optional<T>();
    auto inner = ArgumentCodec<T>::read(value, request);
    if (!inner) return fail(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
}

// Reads every argument in declaration order; the first failure wins.
template <class... Args>
Result<std::tuple<Args...>> decode_arguments(const shell::CommandRequest& request,
                                             const std::array<std::string_view, sizeof...(Args)>& keys) {
    std::optional<Failure> failure;
    auto read = [&]<class T>(std::string_view key) -> std::optional<T> {
        if (failure) return std::nullopt;
        auto value = args_detail::read_one<T>(request, key);
        if (!value) {
            failure = std::move(value.error());
            return std::nullopt;
        }
        return std::optional<T>(std::move(*value));
    };
    auto values = [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Braced initialisation reads the arguments left to right.
        return std::tuple<std::optional<Args>...>{read.template operator()<Args>(keys[I])...};
    }
    (std::index_sequence_for<Args...>{});
    if (failure) return fail(std::move(*failure));
    return std::apply([](auto&&... v) { return std::tuple<Args...>(std::move(*v)...); }, std::move(values));
}

}  // namespace norvane::ipc
