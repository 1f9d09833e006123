#pragma once
// Reading a command's arguments from its JSON argument object by exact key.
// Failures carry the full text the front-end receives:
// "invalid args `key` for command `name`: reason".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/controller/model/small_records.hpp"
#include "libs/controller/stream_id.hpp"
#include "libs/records/base_config.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/values/json.hpp"

namespace norvane::controller {

class CommandArgs {
public:
    CommandArgs(const nlohmann::json& payload, std::string_view command)
        : payload_(payload), command_(command) {}

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::optional<std::uint16_t>> optional_u16(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    // Any value, null included; a deep copy.
    Result<values::JsonValue> any(std::string_view key) const;
    Result<StreamId> stream_id(std::string_view key) const;
    Result<CoreUpgradeChannel> upgrade_channel(std::string_view key) const;
    Result<config::LogLevel> log_level(std::string_view key) const;
    // The text of a channel argument; its form is checked by the shell.
    Result<std::string> channel_text(std::string_view key) const;

    // "invalid args `key` for command `name`: reason"
    Failure invalid(std::string_view key, std::string_view reason) const;

private:
    // The member, or nothing when it is absent (or the payload is no object).
    const nlohmann::json* member(std::string_view key) const;
    // The member that a required argument needs: absent fails as missing,
    // null as the wrong type.
    Result<const nlohmann::json*> required(std::string_view key, std::string_view expected) const;

    const nlohmann::json& payload_;
    std::string_view command_;
};

}  // namespace norvane::controller
