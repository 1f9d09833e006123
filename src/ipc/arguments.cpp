#include "src/ipc/arguments.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"

namespace norvane::ipc {

namespace args_detail {

const nlohmann::json* find_argument(const shell::CommandRequest& request, std::string_view key) {
    const nlohmann::json& args = request.args();
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

bool is_null(const nlohmann::json& value) {
    return value.is_null();
}

Failure invalid_argument(const shell::CommandRequest& request, std::string_view key,
                         std::string_view reason) {
    return Failure(fmt::format("invalid argument `{}` of command `{}`: {}", key, request.key(), reason));
}

Result<std::optional<values::YamlMapping>> mapping_in_sent_order(const shell::CommandRequest& request,
                                                                 std::string_view key) {
    const std::string* text = request.message_text();
    if (!text) return std::optional<values::YamlMapping>();
    auto message = values::parse_json_text_to_yaml_mapping(*text);
    if (!message) return fail(std::move(message.error()));
    values::YamlValue* args = message->find_mut("args");
    if (!args || !args->is_mapping()) return std::optional<values::YamlMapping>();
    values::YamlValue* value = args->as_mapping().find_mut(key);
    if (!value || !value->is_mapping()) return std::optional<values::YamlMapping>();
    return std::optional<values::YamlMapping>(std::move(value->as_mapping()));
}

}  // namespace args_detail

namespace {

Failure wrong_type(const nlohmann::json& value, std::string_view expected) {
    return values::invalid_type(values::describe_json_value(value), expected);
}

template <class T>
Result<T> read_unsigned(const nlohmann::json& value, std::string_view name) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max())
            return fail(values::invalid_value(values::found_unsigned(v), name));
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0) return fail(values::invalid_value(values::found_signed(v), name));
        if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
            return fail(values::invalid_value(values::found_unsigned(static_cast<std::uint64_t>(v)), name));
        return static_cast<T>(v);
    }
    return fail(wrong_type(value, name));
}

}  // namespace

Result<std::string> ArgumentCodec<std::string>::read(const nlohmann::json& value,
                                                     const shell::CommandRequest&) {
    if (!value.is_string()) return fail(wrong_type(value, "a string"));
    return value.get<std::string>();
}

Result<TextPairs> ArgumentCodec<TextPairs>::read(const nlohmann::json& value, const shell::CommandRequest&) {
    if (!value.is_object()) return fail(wrong_type(value, "an object"));
    TextPairs out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_string()) return fail(wrong_type(it.value(), "a string"));
        out.emplace_back(it.key(), it.value().get<std::string>());
    }
    return out;
}

Result<bool> ArgumentCodec<bool>::read(const nlohmann::json& value, const shell::CommandRequest&) {
    if (!value.is_boolean()) return fail(wrong_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::uint16_t> ArgumentCodec<std::uint16_t>::read(const nlohmann::json& value,
                                                         const shell::CommandRequest&) {
    return read_unsigned<std::uint16_t>(value, "u16");
}

Result<std::uint32_t> ArgumentCodec<std::uint32_t>::read(const nlohmann::json& value,
                                                         const shell::CommandRequest&) {
    return read_unsigned<std::uint32_t>(value, "u32");
}

Result<std::uint64_t> ArgumentCodec<std::uint64_t>::read(const nlohmann::json& value,
                                                         const shell::CommandRequest&) {
    return read_unsigned<std::uint64_t>(value, "u64");
}

Result<std::int64_t> ArgumentCodec<std::int64_t>::read(const nlohmann::json& value,
                                                       const shell::CommandRequest&) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(values::invalid_value(values::found_unsigned(v), "i64"));
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return fail(wrong_type(value, "i64"));
}

Result<nlohmann::json> ArgumentCodec<nlohmann::json>::read(const nlohmann::json& value,
                                                           const shell::CommandRequest&) {
    return value;
}

Result<values::YamlMapping> ArgumentCodec<values::YamlMapping>::read(const nlohmann::json& value,
                                                                     const shell::CommandRequest&) {
    if (!value.is_object()) return fail(wrong_type(value, "a YAML mapping"));
    values::YamlValue converted = values::json_value_to_yaml_value(value);
    return std::move(converted.as_mapping());
}

Result<shell::Channel> ArgumentCodec<shell::Channel>::read(const nlohmann::json& value,
                                                           const shell::CommandRequest& request) {
    if (!value.is_string()) return fail(wrong_type(value, "a string"));
    return request.channel(value.get_ref<const std::string&>());
}

}  // namespace norvane::ipc
