/*
 * Turns members of a JSON argument object into typed values, or into a failure that names the key
 * and the command. Each reader looks its key up through member, directly or by way of required,
 * then checks the kind before it converts, and wraps the reason with invalid. Required readers
 * reject null, optional ones treat it as absent, and any accepts it. The object holds a reference
 * to the payload and a view of the command name, so both must outlive it.
 */
#include "libs/controller/args.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/values/failure_text.hpp"

namespace norvane::controller {

namespace {

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", values::describe_json_value(value), expected);
}

// Unsigned integers up to `max`; negative numbers and larger ones are out
// of range, fractions and other kinds the wrong type.
Result<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view name) {
    // Tested first because is_number_integer is also true for unsigned values, and one above
    // INT64_MAX would not fit the signed read below.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= max) return u;
        return fail(fmt::format("invalid value: {}, expected {}", values::found_unsigned(u), name));
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        // The sign is tested before the cast: -1 would turn into UINT64_MAX and pass as a u64.
        // This branch serves integers stored as signed, such as those set from an int in code.
        if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
        return fail(fmt::format("invalid value: {}, expected {}", values::found_signed(i), name));
    }
    // A fraction such as 1.0 ends here even though its value is whole. The text lacks the key and
    // command, which the caller adds with invalid.
    return fail(invalid_type_text(value, name));
}

}  // namespace

Failure CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return Failure(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

const nlohmann::json* CommandArgs::member(std::string_view key) const {
    // With a payload that is no object every key counts as absent, so optional readers succeed
    // with no value and required ones report a missing key.
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(key);
    // Points into the payload itself, so the result is good only while the payload lives and is
    // not changed.
    return it == payload_.end() ? nullptr : &*it;
}

Result<const nlohmann::json*> CommandArgs::required(std::string_view key, std::string_view expected) const {
    const nlohmann::json* value = member(key);
    if (!value) return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    // `expected` serves only the text for null. The caller still has to check the kind of a value
    // that is present.
    if (value->is_null()) return fail(invalid(key, invalid_type_text(*value, expected)));
    return value;
}

Result<std::string> CommandArgs::string(std::string_view key) const {
    auto value = required(key, "a string");
    if (!value) return fail(std::move(value.error()));
    // `*value` is the pointer from required, which is not null on success, and `**value` the JSON
    // value. The check comes first because get throws on another kind.
    if (!(*value)->is_string()) return fail(invalid(key, invalid_type_text(**value, "a string")));
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
    const nlohmann::json* value = member(key);
    // Absent and null both succeed with an empty optional; an empty string is still a value.
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(invalid(key, invalid_type_text(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
    auto value = required(key, "a boolean");
    if (!value) return fail(std::move(value.error()));
    // No conversion takes place: 0, 1 and "true" are all the wrong type.
    if (!(*value)->is_boolean()) return fail(invalid(key, invalid_type_text(**value, "a boolean")));
    return (*value)->get<bool>();
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
    auto value = required(key, "u32");
    if (!value) return fail(std::move(value.error()));
    auto number = read_unsigned(**value, UINT32_MAX, "u32");
    if (!number) return fail(invalid(key, number.error().message()));
    // The cast loses nothing, as read_unsigned has refused 4294967296 and above.
    return static_cast<std::uint32_t>(*number);
}

Result<std::optional<std::uint16_t>> CommandArgs::optional_u16(std::string_view key) const {
    const nlohmann::json* value = member(key);
    if (!value || value->is_null()) return std::optional<std::uint16_t>();
    auto number = values::json_value_read_u16(*value);
    if (!number) return fail(invalid(key, number.error().message()));
    return std::optional<std::uint16_t>(*number);
}

Result<std::optional<std::uint64_t>> CommandArgs::optional_u64(std::string_view key) const {
    const nlohmann::json* value = member(key);
    if (!value || value->is_null()) return std::optional<std::uint64_t>();
    // With this maximum no unsigned value is too large, so only negative numbers and other kinds
    // fail.
    auto number = read_unsigned(*value, UINT64_MAX, "u64");
    if (!number) return fail(invalid(key, number.error().message()));
    return std::optional<std::uint64_t>(*number);
}

Result<values::JsonValue> CommandArgs::any(std::string_view key) const {
    // Uses member and not required, since required would turn null into a failure.
    const nlohmann::json* value = member(key);
    if (!value) return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    return values::json_value_clone_value(*value);
}

Result<StreamId> CommandArgs::stream_id(std::string_view key) const {
    auto value = required(key, "a UUID string");
    if (!value) return fail(std::move(value.error()));
    if (!(*value)->is_string()) return fail(invalid(key, invalid_type_text(**value, "a UUID string")));
    // get_ref borrows the string held in the payload without a copy, and needs the string check
    // above, as it throws on another kind.
    auto id = StreamId::parse((*value)->get_ref<const std::string&>());
    if (!id) return fail(invalid(key, id.error().message()));
    return *id;
}

Result<CoreUpgradeChannel> CommandArgs::upgrade_channel(std::string_view key) const {
    auto value = required(key, "string or map");
    if (!value) return fail(std::move(value.error()));
    // The whole value goes to the matcher with no string check here, so the matcher decides which
    // kinds it takes. "string or map" above appears only when the value is null.
    auto channel = match_core_upgrade_channel(**value);
    if (!channel) return fail(invalid(key, channel.error().render()));
    return *channel;
}

Result<config::LogLevel> CommandArgs::log_level(std::string_view key) const {
    // Used only in the failure text. parse_log_level decides what is accepted, so a change to its
    // names has to be repeated here.
    static constexpr std::string_view kNames =
        "`DEBUG`, `INFO`, `WARNING`, `ERROR`, `SILENT`, `debug`, `info`, `warning`, `error`, `silent`";
    auto value = required(key, "a log level");
    if (!value) return fail(std::move(value.error()));
    if (!(*value)->is_string()) return fail(invalid(key, invalid_type_text(**value, "a log level")));
    const auto& text = (*value)->get_ref<const std::string&>();
    auto level = config::parse_log_level(text);
    if (!level)
        return fail(invalid(key, fmt::format("unknown variant `{}`, expected one of {}", text, kNames)));
    return *level;
}

Result<std::string> CommandArgs::channel_text(std::string_view key) const {
    auto value = required(key, "a string");
    if (!value) return fail(std::move(value.error()));
    // Checks no more than that the value is a string, so any text passes, the empty one included.
    if (!(*value)->is_string()) return fail(invalid(key, invalid_type_text(**value, "a string")));
    return (*value)->get<std::string>();
}

}  // namespace norvane::controller
