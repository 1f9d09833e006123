/*
 * Reads and writes the Brutal option, and turns a channel argument into an enum value and that
 * value into the query of an upgrade call. The option is read from a streaming JsonReader shared
 * with the caller, while the channel comes from an already parsed JSON value. Errors are returned
 * as failures at the first problem found.
 */
#include "libs/controller/model/small_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "libs/controller/model/json_fields.hpp"
#include "libs/controller/model/json_writer.hpp"
#include "libs/values/failure_text.hpp"

namespace norvane::controller {

Result<std::optional<BrutalOption>> deserialize_brutal_option_json(JsonReader& r) {
    // The order matters twice: it numbers the cases in the lambda below and gives the positions in
    // the array form.
    static constexpr std::array<std::string_view, 3> kKeys{"enabled", "up", "down"};
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    // A successful result without an option, as distinct from a failure.
    if (*null) return std::optional<BrutalOption>();
    BrutalOption b;
    // Shared by both forms, so a member is read by the same rules whether it is found by key or by
    // position.
    auto field = [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                return read_into(r, b.enabled);
            case 1:
                return read_into(r, b.up);
            case 2:
                return read_into(r, b.down);
        }
        return {};
    };
    if (r.peek() == JsonNext::Array) {
        if (auto s = r.begin_array("struct BrutalOption"); !s) return std::unexpected(s.error());
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            // The array may end early: [true] sets enabled and leaves up and down absent.
            if (!*more) return std::optional<BrutalOption>(std::move(b));
            if (auto s = field(i); !s) return std::unexpected(s.error());
        }
        // Reached after all three elements were read; a fourth one is refused here.
        if (auto s = r.end_positional(); !s) return std::unexpected(s.error());
        return std::optional<BrutalOption>(std::move(b));
    }
    if (auto s = r.begin_object("struct BrutalOption"); !s) return std::unexpected(s.error());
    // The null pointer stands where a version reply passes its other_fields: further members are
    // not kept.
    if (auto s = read_members(r, kKeys, nullptr, field); !s) return std::unexpected(s.error());
    return std::optional<BrutalOption>(std::move(b));
}

void serialize_brutal_option_json(std::string& out, const BrutalOption& b) {
    JsonObjectWriter w(out);
    w.boolean("enabled", b.enabled);
    if (b.up) w.string("up", *b.up);
    if (b.down) w.string("down", *b.down);
    w.close();
}

Result<CoreUpgradeChannel> match_core_upgrade_channel(const values::JsonValue& value) {
    std::string name;
    // Stays null for the text form. For an object it points into value, so nothing is copied.
    const values::JsonValue* beside = nullptr;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object()) {
        if (value.size() != 1) {
            return std::unexpected(values::invalid_value("map", "map with a single key"));
        }
        name = value.begin().key();
        beside = &value.begin().value();
    } else {
        return std::unexpected(values::invalid_type(values::describe_json_value(value), "string or map"));
    }
    // Has no value until a branch sets it; the last branch returns instead. The name is checked
    // before the value beside it, so {"x":1} reports the unknown name x, not the 1.
    CoreUpgradeChannel channel;
    if (name == "release") {
        channel = CoreUpgradeChannel::Release;
    } else if (name == "alpha") {
        channel = CoreUpgradeChannel::Alpha;
    } else if (name == "auto") {
        channel = CoreUpgradeChannel::Auto;
    } else {
        return std::unexpected(
            Failure(fmt::format("unknown variant `{}`, expected one of `release`, `alpha`, `auto`", name)));
    }
    // The channels carry no data: a value beside the name must be null.
    if (beside && !beside->is_null()) {
        return std::unexpected(values::invalid_type(values::describe_json_value(*beside), "unit"));
    }
    return channel;
}

std::string_view core_upgrade_channel_name(CoreUpgradeChannel channel) {
    switch (channel) {
        case CoreUpgradeChannel::Release:
            return "release";
        case CoreUpgradeChannel::Alpha:
            return "alpha";
        case CoreUpgradeChannel::Auto:
            return "auto";
    }
    // Reached only by a value outside the three enumerators, which is then named as a release.
    return "release";
}

// The names are plain lowercase letters and fmt writes a bool as true or false, so nothing needs
// escaping: Alpha without force gives channel=alpha&force=false.
std::string core_upgrade_query(CoreUpgradeChannel channel, bool force) {
    return fmt::format("channel={}&force={}", core_upgrade_channel_name(channel), force);
}

}  // namespace norvane::controller
