/*
 * Reads the core's "tuic-server" JSON into a TuicServer and writes it out again under the web
 * view's keys. One table, kFields, pairs both spellings of a key with its member and drives both
 * directions. "users" and "mux-option" are picked out by their index and handled by code of their
 * own. Keys that the table doesn't know are collected in other_fields while reading and written
 * after the table's fields.
 */
#include "libs/records/tuic_server.hpp"

#include <array>

#include "libs/records/field_table.hpp"

namespace norvane::config {
namespace {

using detail::Field;
using T = TuicServer;

// "users" and "mux-option" have no member here: they are read below.
const std::array<Field<T>, 18> kFields{{
    {"enable", "enable", &T::enable},
    {"listen", "listen", &T::listen},
    {"token", "token", &T::token, true},
    {"users", "users", std::monostate{}, true},
    {"client-auth-type", "clientAuthType", &T::client_auth_type},
    {"client-auth-cert", "clientAuthCert", &T::client_auth_cert},
    {"certificate", "certificate", &T::certificate},
    {"private-key", "privateKey", &T::private_key, true},
    {"ech-key", "echKey", &T::ech_key, true},
    {"congestion-controller", "congestionController", &T::congestion_controller},
    {"max-idle-time", "maxIdleTime", &T::max_idle_time},
    {"authentication-timeout", "authenticationTimeout", &T::authentication_timeout},
    {"alpn", "alpn", &T::alpn},
    {"max-udp-relay-packet-size", "maxUdpRelayPacketSize", &T::max_udp_relay_packet_size},
    {"max-datagram-frame-size", "maxDatagramFrameSize", &T::max_datagram_frame_size},
    {"cwnd", "cwnd", &T::cwnd},
    {"bbr-profile", "bbrProfile", &T::bbr_profile},
    {"mux-option", "muxOption", std::monostate{}},
}};
// These two are row numbers in kFields, counted from 0. They must be changed when a row is added
// or removed before them, or the wrong field gets the special handling.
constexpr std::size_t kUsers = 3;
constexpr std::size_t kMux = 17;

// The index that read_members passes on is used directly on kFields, so this list must keep the
// table's order. It must also stay below kFields, since globals in one file are initialised in
// order of definition.
const std::vector<std::string_view> kReadKeys = detail::read_keys<T>(kFields);
const std::vector<std::string_view> kFrontKeys = detail::front_keys<T>(kFields);

// Null clears the map, which differs from an empty object: that gives a map that is set but has no
// entries. Users are gathered in a local map, so a failure halfway leaves out as it was.
Status read_users(controller::JsonReader& r,
                  std::optional<std::map<std::string, std::string, std::less<>>>& out) {
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    if (auto s = r.begin_object("a map", true); !s) return s;
    std::map<std::string, std::string, std::less<>> users;
    while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        // A result without a key marks the end of the object.
        if (!*key) break;
        auto value = r.read_string("a string", true);
        if (!value) return std::unexpected(value.error());
        // A repeated user name is not an error and the later value wins: {"a":"1","a":"2"} gives
        // "2" for a.
        users.insert_or_assign(std::move(**key), std::move(*value));
    }
    out = std::move(users);
    return {};
}

// Accepts null, an array by position, or an object by key. [true] sets padding and leaves brutal
// unset; [] and {} both give a MuxOption that is set but empty, unlike null.
Status read_mux(controller::JsonReader& r, std::optional<MuxOption>& out) {
    static constexpr std::array<std::string_view, 2> kKeys{"padding", "brutal"};
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    MuxOption mux;
    // Shared by both forms: i is the position in kKeys, which for an array is also the element's
    // position.
    auto field = [&](std::size_t i) -> Status {
        if (i == 0) return controller::read_into(r, mux.padding);
        auto brutal = controller::deserialize_brutal_option_json(r);
        if (!brutal) return std::unexpected(brutal.error());
        mux.brutal = std::move(*brutal);
        return {};
    };
    if (r.peek() == controller::JsonNext::Array) {
        if (auto s = r.begin_array("struct MuxOption"); !s) return s;
        std::size_t i = 0;
        for (; i < kKeys.size(); ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            if (auto s = field(i); !s) return s;
        }
        // After an early break next_element has already met the end of the array. With both slots
        // filled the end is still to be read, and a third element is refused, as in [true,null,1].
        if (i == kKeys.size()) {
            if (auto s = r.end_positional(); !s) return s;
        }
    } else {
        if (auto s = r.begin_object("struct MuxOption"); !s) return s;
        // The nullptr stands where the outer reader passes its other_fields, so unknown members of
        // this object are dropped.
        if (auto s = controller::read_members(r, kKeys, nullptr, field); !s) return s;
    }
    out = std::move(mux);
    return {};
}

}  // namespace

Result<TuicServer> deserialize_tuic_server_json(controller::JsonReader& r) {
    TuicServer t;
    if (auto s = r.begin_object("struct TuicServer"); !s) return std::unexpected(s.error());
    // Index i is a row of kFields; the two rows without a member must be caught before read_field.
    auto status = controller::read_members(r, kReadKeys, &t.other_fields, [&](std::size_t i) -> Status {
        if (i == kUsers) return read_users(r, t.users);
        if (i == kMux) return read_mux(r, t.mux_option);
        return detail::read_field(r, t, kFields[i]);
    });
    if (!status) return std::unexpected(status.error());
    return t;
}

void serialize_tuic_server_json(std::string& out, const TuicServer& t) {
    controller::JsonObjectWriter w(out);
    // Output follows the table's order, so moving a row also moves its key in the text.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (i == kUsers) {
            if (t.users) {
                controller::JsonObjectWriter users(w.key("users"));
                for (const auto& [name, value] : *t.users) users.string(name, value);
                // The inner object must be closed before w writes its next member, as both add to
                // the same text.
                users.close();
            }
        } else if (i == kMux) {
            // A MuxOption with neither part set still writes "muxOption":{}, so set but empty
            // remains distinct from unset.
            if (t.mux_option) {
                controller::JsonObjectWriter mux(w.key("muxOption"));
                if (t.mux_option->padding) mux.boolean("padding", *t.mux_option->padding);
                if (t.mux_option->brutal) {
                    controller::serialize_brutal_option_json(mux.key("brutal"), *t.mux_option->brutal);
                }
                mux.close();
            }
        } else {
            detail::write_field(w, t, kFields[i]);
        }
    }
    w.other_fields(t.other_fields, kFrontKeys);
    w.close();
}

}  // namespace norvane::config
