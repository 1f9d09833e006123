/*
 * Defines the record for a connection's metadata, the three open enumerations it uses, and the
 * functions that read and write it as JSON. Each enumeration pairs a list of kinds with an array
 * of the names used on the wire, joined by OpenEnum. Members that the record does not name are
 * kept in other_fields, so that they can be written out again.
 */
#pragma once
// The "metadata" object of one connection in the core's connection snapshot.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/model/json_reader.hpp"
#include "libs/controller/model/open_enum.hpp"
#include "libs/controller/model/other_fields.hpp"

namespace norvane::controller {

// The kinds and the names line up by position, so both lists must change together. Other comes
// last and has no name: its value 3 equals the size of kNetworkNames.
enum class NetworkKind : std::uint8_t { Tcp, Udp, All, Other };
inline constexpr std::array<std::string_view, 3> kNetworkNames{"tcp", "udp", "all"};
using NetworkType = OpenEnum<NetworkKind, kNetworkNames>;

// Inner is 19, the last of the 20 names, and Other is 20. A new kind goes before Other, with its
// name at the same position in kInboundNames.
enum class InboundKind : std::uint8_t {
    HTTP,
    HTTPS,
    Socks4,
    Socks5,
    ShadowSocks,
    Snell,
    Vmess,
    Vless,
    Redir,
    TProxy,
    Trojan,
    Tunnel,
    Tun,
    Tuic,
    Hysteria2,
    AnyTLS,
    Mieru,
    Sudoku,
    TrustTunnel,
    Inner,
    Other
};
inline constexpr std::array<std::string_view, 20> kInboundNames{
    "HTTP",      "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell", "Vmess",
    "Vless",     "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",   "Tuic",
    "Hysteria2", "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "Inner"};
using InboundType = OpenEnum<InboundKind, kInboundNames>;

// The names differ in spelling from the kinds, so only the position ties FakeIp, value 1, to
// "fake-ip".
enum class DnsModeKind : std::uint8_t { Normal, FakeIp, RedirHost, Hosts, Other };
inline constexpr std::array<std::string_view, 4> kDnsModeNames{"normal", "fake-ip", "redir-host", "hosts"};
using DnsMode = OpenEnum<DnsModeKind, kDnsModeNames>;

struct ConnectionMetaData {
    NetworkType network;
    InboundType type;
    std::string source_ip;
    std::string destination_ip;
    // An absent list is a state of its own, distinct from an empty one.
    std::optional<std::vector<std::string>> source_geo_ip;
    std::optional<std::vector<std::string>> destination_geo_ip;
    std::string source_ip_asn;
    std::string destination_ip_asn;
    // Ports stay the texts the core sends.
    std::string source_port;
    std::string destination_port;
    std::string inbound_ip;
    std::string inbound_port;
    std::string inbound_name;
    std::string inbound_user;
    std::string host;
    DnsMode dns_mode;
    // The default 0 is also a valid user id, so the record cannot tell a missing "uid" from
    // root's.
    std::uint32_t uid = 0;
    std::string process;
    std::string process_path;
    std::string special_proxy;
    std::string special_rules;
    std::string remote_destination;
    std::uint8_t dscp = 0;
    std::string sniff_host;
    OtherFields other_fields;

    // The comparison covers other_fields too, so records that differ only in unnamed members are
    // unequal.
    friend bool operator==(const ConnectionMetaData&, const ConnectionMetaData&) = default;
};

// Reads the members of a metadata object whose "{" the caller has consumed,
// through its "}".
Result<ConnectionMetaData> deserialize_connection_metadata_json(JsonReader& reader);

// The default record, for a connection without "metadata".
ConnectionMetaData init_empty_keyed_record();

void serialize_connection_metadata_json(std::string& out, const ConnectionMetaData& meta);

}  // namespace norvane::controller
