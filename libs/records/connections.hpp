#pragma once
// The core's connection snapshot (GET /connections): traffic totals, memory
// use and the open connections, held as the core reports them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/model/connection_metadata.hpp"
#include "libs/controller/model/other_fields.hpp"

namespace norvane::config {

struct Connection {
    std::string id;
    controller::ConnectionMetaData metadata;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::string start;  // as the core writes it, not parsed
    std::vector<std::string> chains;
    std::optional<std::vector<std::string>> provider_chains;
    std::string rule;
    std::string rule_payload;
    controller::OtherFields other_fields;

    friend bool operator==(const Connection&, const Connection&) = default;
};

struct Connections {
    std::uint64_t download_total = 0;
    std::uint64_t upload_total = 0;
    // Not present (the core sent null or nothing) differs from an empty list.
    std::optional<std::vector<Connection>> connections;
    std::uint64_t memory = 0;
    controller::OtherFields other_fields;

    friend bool operator==(const Connections&, const Connections&) = default;
};

// Reads a whole reply body: one JSON object with only white space around it.
// The failure is the JSON reader's, with its position.
Result<Connections> deserialize_connections_json(std::string_view body);

// The web view's form: named members in order ("connections" and
// "providerChains" as null when not present), then the other keys.
void serialize_connections_json(std::string& out, const Connections& snapshot);

}  // namespace norvane::config
