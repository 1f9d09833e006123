#pragma once
// Small records of the controller model: the Brutal setting of a mux option
// in the core's configuration, and the release channel of a core upgrade.

#include <optional>
#include <string>
#include <string_view>

#include "libs/controller/model/json_reader.hpp"
#include "libs/values/json.hpp"

namespace norvane::controller {

struct BrutalOption {
    bool enabled = false;
    std::optional<std::string> up;
    std::optional<std::string> down;
    friend bool operator==(const BrutalOption&, const BrutalOption&) = default;
};

// Reads the value of "brutal": null gives no option; an object or an array
// [enabled, up, down].
Result<std::optional<BrutalOption>> deserialize_brutal_option_json(JsonReader& reader);
// {"enabled":…} then "up" and "down" when present.
void serialize_brutal_option_json(std::string& out, const BrutalOption& option);

enum class CoreUpgradeChannel { Release, Alpha, Auto };

// Reads the "channel" argument of a core upgrade: "release", "alpha" or
// "auto", or an object with one of them as its only key and null as value.
Result<CoreUpgradeChannel> match_core_upgrade_channel(const values::JsonValue& value);
std::string_view core_upgrade_channel_name(CoreUpgradeChannel channel);
// The query of POST "/upgrade": "channel=<name>&force=<true|false>".
std::string core_upgrade_query(CoreUpgradeChannel channel, bool force);

}  // namespace norvane::controller
