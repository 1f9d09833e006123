#pragma once
// The core's TUIC inbound listener settings ("tuic-server" of GET /configs),
// held as the core reports them and handed on to the web view.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/controller/model/json_reader.hpp"
#include "libs/controller/model/other_fields.hpp"
#include "libs/controller/model/small_records.hpp"

namespace norvane::config {

struct MuxOption {
    std::optional<bool> padding;
    std::optional<controller::BrutalOption> brutal;
    friend bool operator==(const MuxOption&, const MuxOption&) = default;
};

// Holds credentials ("token", "users", "private-key", "ech-key"): never log it.
struct TuicServer {
    bool enable = false;
    std::string listen;
    std::optional<std::vector<std::string>> token;
    std::optional<std::map<std::string, std::string, std::less<>>> users;
    std::optional<std::string> client_auth_type;
    std::optional<std::string> client_auth_cert;
    std::string certificate;
    std::string private_key;
    std::string ech_key;
    std::optional<std::string> congestion_controller;
    std::optional<std::int64_t> max_idle_time;
    std::optional<std::int64_t> authentication_timeout;
    std::optional<std::vector<std::string>> alpn;
    std::optional<std::int64_t> max_udp_relay_packet_size;
    std::optional<std::int64_t> max_datagram_frame_size;
    std::optional<std::int64_t> cwnd;
    std::optional<std::string> bbr_profile;
    std::optional<MuxOption> mux_option;
    controller::OtherFields other_fields;

    friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

// Reads the value of "tuic-server" (a JSON object, else "struct TuicServer").
Result<TuicServer> deserialize_tuic_server_json(controller::JsonReader& reader);

// The web view's form: camelCase keys, optional fields only when present,
// then the kept other keys (none repeating a written key).
void serialize_tuic_server_json(std::string& out, const TuicServer& tuic);

}  // namespace norvane::config
