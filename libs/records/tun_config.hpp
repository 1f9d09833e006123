/*
 * Holds the core's TUN settings as a plain record, with one function to read it from the core's
 * JSON and one to write it for the web view. Whether a member is optional decides how it behaves
 * in both: an unset one is left out of the output, while a plain one is written even at its
 * default. Keys without a member of their own are kept in other_keys, so settings unknown here
 * survive the trip.
 */
#pragma once
// The TUN section ("tun") of the core's running configuration.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/model/json_reader.hpp"
#include "libs/controller/model/open_enum.hpp"
#include "libs/controller/model/other_fields.hpp"

namespace norvane::config {

// The first three enumerators match kTunStackNames by position, so a new name goes in before Other
// and at the same place in the array. Other stands for text that matches none of them.
enum class TunStackKind : std::uint8_t { Mixed, gVisor, System, Other };
// Matching is by exact case: "gVisor" is known, "gvisor" is not.
inline constexpr std::array<std::string_view, 3> kTunStackNames{"Mixed", "gVisor", "System"};
using TunStack = controller::OpenEnum<TunStackKind, kTunStackNames>;

// Plain members refuse null, while optional ones read null as unset. An optional list tells absent
// from empty: [] is kept and written as [], a missing key writes nothing.
struct TunConfig {
    bool enable = false;
    std::string device;
    // Starts as Mixed, which is what an empty object gives.
    TunStack stack;
    std::vector<std::string> dns_hijack;
    bool auto_route = false;
    bool auto_detect_interface = false;
    // Zero is a real value and is written; only an unset mtu is left out. 4294967295 is the
    // largest accepted, and -1 or 4294967296 is refused.
    std::optional<std::uint32_t> mtu;
    std::optional<bool> gso;
    std::optional<std::uint32_t> gso_max_size;
    std::optional<std::vector<std::string>> inet4_address;
    std::optional<std::vector<std::string>> inet6_address;
    std::optional<std::int64_t> iproute2_table_index;
    std::optional<std::int64_t> iproute2_rule_index;
    std::optional<bool> auto_redirect;
    std::optional<std::uint32_t> auto_redirect_input_mark;
    std::optional<std::uint32_t> auto_redirect_output_mark;
    std::optional<std::int64_t> auto_redirect_iproute2_fallback_rule_index;
    std::optional<std::vector<std::string>> loopback_address;
    std::optional<bool> strict_route;
    std::optional<std::vector<std::string>> route_address;
    std::optional<std::vector<std::string>> route_address_set;
    std::optional<std::vector<std::string>> route_exclude_address;
    std::optional<std::vector<std::string>> route_exclude_address_set;
    std::optional<std::vector<std::string>> include_interface;
    std::optional<std::vector<std::string>> exclude_interface;
    std::optional<std::vector<std::uint32_t>> include_uid;
    // Ranges are held as text and not parsed or checked here, unlike the single numbers beside
    // them.
    std::optional<std::vector<std::string>> include_uid_range;
    std::optional<std::vector<std::uint32_t>> exclude_uid;
    std::optional<std::vector<std::string>> exclude_uid_range;
    // Each port must fit 16 bits: 0 and 65535 are read, 65536 and -1 are errors.
    std::optional<std::vector<std::uint16_t>> exclude_src_port;
    std::optional<std::vector<std::string>> exclude_src_port_range;
    std::optional<std::vector<std::uint16_t>> exclude_dst_port;
    std::optional<std::vector<std::string>> exclude_dst_port_range;
    // Signed, so a list such as [-5,10] is kept as it is.
    std::optional<std::vector<std::int64_t>> include_android_user;
    std::optional<std::vector<std::string>> include_package;
    std::optional<std::vector<std::string>> exclude_package;
    std::optional<std::vector<std::string>> include_mac_address;
    std::optional<std::vector<std::string>> exclude_mac_address;
    std::optional<bool> endpoint_independent_nat;
    std::optional<std::int64_t> udp_timeout;
    std::optional<bool> disable_icmp_forwarding;
    // Not optional, so it is written as 0 when the core didn't send it.
    std::int64_t file_descriptor = 0;
    std::optional<std::vector<std::string>> inet4_route_address;
    std::optional<std::vector<std::string>> inet6_route_address;
    std::optional<std::vector<std::string>> inet4_route_exclude_address;
    std::optional<std::vector<std::string>> inet6_route_exclude_address;
    std::optional<bool> recvmsgx;
    std::optional<bool> sendmsgx;
    // Includes keys in the web view's spelling: an incoming "dnsHijack" lands here and leaves
    // dns_hijack empty.
    controller::OtherFields other_keys;

    // Compares other_keys too, so two records that differ only in an unknown key are unequal.
    friend bool operator==(const TunConfig&, const TunConfig&) = default;
};

// Reads the members of the "tun" object whose "{" the caller has consumed,
// through its "}".
Result<TunConfig> deserialize_tun_config_json(controller::JsonReader& reader);

// The web view's form: camelCase keys, fields 1-6 and "fileDescriptor"
// always, optional ones only when present, then other keys (none repeating a
// written key).
void serialize_tun_config_json(std::string& out, const TunConfig& tun);

}  // namespace norvane::config
