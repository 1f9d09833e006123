/*
 * Converts the core's "tun" object to a TunConfig and back out to the web view's JSON. Each row of
 * kFields gives the key to read, the key to write and the member that holds the value, and both
 * functions walk this table by index. Only "stack" needs its own step, because it is an open enum.
 * Unknown keys travel in other_keys from the reader to the end of the written object.
 */
#include "libs/records/tun_config.hpp"

#include "libs/records/field_table.hpp"

namespace norvane::config {
namespace {

using detail::Field;
using T = TunConfig;

// Row of "stack" in kFields, counted from 0 after "enable" and "device". A row put in before it
// must raise this number.
constexpr std::size_t kStack = 2;

// The row order is also the order of the written members. The size is fixed by hand: one row too
// many doesn't compile, but one too few leaves an empty row at the end. The row for "stack" holds
// std::monostate since it has no member pointer; both functions must handle it before the generic
// helpers.
const std::array<Field<T>, 48> kFields{{
    {"enable", "enable", &T::enable},
    {"device", "device", &T::device},
    {"stack", "stack", std::monostate{}},
    {"dns-hijack", "dnsHijack", &T::dns_hijack},
    {"auto-route", "autoRoute", &T::auto_route},
    {"auto-detect-interface", "autoDetectInterface", &T::auto_detect_interface},
    {"mtu", "mtu", &T::mtu},
    {"gso", "gso", &T::gso},
    {"gso-max-size", "gsoMaxSize", &T::gso_max_size},
    {"inet4-address", "inet4Address", &T::inet4_address},
    {"inet6-address", "inet6Address", &T::inet6_address},
    {"iproute2-table-index", "iproute2TableIndex", &T::iproute2_table_index},
    {"iproute2-rule-index", "iproute2RuleIndex", &T::iproute2_rule_index},
    {"auto-redirect", "autoRedirect", &T::auto_redirect},
    {"auto-redirect-input-mark", "autoRedirectInputMark", &T::auto_redirect_input_mark},
    {"auto-redirect-output-mark", "autoRedirectOutputMark", &T::auto_redirect_output_mark},
    {"auto-redirect-iproute2-fallback-rule-index", "autoRedirectIproute2FallbackRuleIndex",
     &T::auto_redirect_iproute2_fallback_rule_index},
    {"loopback-address", "loopbackAddress", &T::loopback_address},
    {"strict-route", "strictRoute", &T::strict_route},
    {"route-address", "routeAddress", &T::route_address},
    {"route-address-set", "routeAddressSet", &T::route_address_set},
    {"route-exclude-address", "routeExcludeAddress", &T::route_exclude_address},
    {"route-exclude-address-set", "routeExcludeAddressSet", &T::route_exclude_address_set},
    {"include-interface", "includeInterface", &T::include_interface},
    {"exclude-interface", "excludeInterface", &T::exclude_interface},
    {"include-uid", "includeUid", &T::include_uid},
    {"include-uid-range", "includeUidRange", &T::include_uid_range},
    {"exclude-uid", "excludeUid", &T::exclude_uid},
    {"exclude-uid-range", "excludeUidRange", &T::exclude_uid_range},
    {"exclude-src-port", "excludeSrcPort", &T::exclude_src_port},
    {"exclude-src-port-range", "excludeSrcPortRange", &T::exclude_src_port_range},
    {"exclude-dst-port", "excludeDstPort", &T::exclude_dst_port},
    {"exclude-dst-port-range", "excludeDstPortRange", &T::exclude_dst_port_range},
    {"include-android-user", "includeAndroidUser", &T::include_android_user},
    {"include-package", "includePackage", &T::include_package},
    {"exclude-package", "excludePackage", &T::exclude_package},
    {"include-mac-address", "includeMacAddress", &T::include_mac_address},
    {"exclude-mac-address", "excludeMacAddress", &T::exclude_mac_address},
    {"endpoint-independent-nat", "endpointIndependentNat", &T::endpoint_independent_nat},
    {"udp-timeout", "udpTimeout", &T::udp_timeout},
    {"disable-icmp-forwarding", "disableIcmpForwarding", &T::disable_icmp_forwarding},
    {"file-descriptor", "fileDescriptor", &T::file_descriptor},
    {"inet4-route-address", "inet4RouteAddress", &T::inet4_route_address},
    {"inet6-route-address", "inet6RouteAddress", &T::inet6_route_address},
    {"inet4-route-exclude-address", "inet4RouteExcludeAddress", &T::inet4_route_exclude_address},
    {"inet6-route-exclude-address", "inet6RouteExcludeAddress", &T::inet6_route_exclude_address},
    {"recvmsgx", "recvmsgx", &T::recvmsgx},
    {"sendmsgx", "sendmsgx", &T::sendmsgx},
}};

// Must follow kFields here, because globals in a file are initialised from top to bottom. The
// reader's callback gets an index and uses it on kFields, so these keys have to stand in the same
// order as the rows.
const std::vector<std::string_view> kReadKeys = detail::read_keys<T>(kFields);
const std::vector<std::string_view> kFrontKeys = detail::front_keys<T>(kFields);

}  // namespace

// Fills a local record and returns it only if all members were read; the first error ends the read
// and no partial record comes out.
Result<TunConfig> deserialize_tun_config_json(controller::JsonReader& r) {
    TunConfig t;
    auto status = controller::read_members(r, kReadKeys, &t.other_keys, [&](std::size_t i) -> Status {
        if (i == kStack) {
            // No null check here, so "stack":null is refused as not being a string.
            auto text = r.read_string();
            if (!text) return std::unexpected(text.error());
            // Unknown text is no error: "gvisor" with a small v becomes the Other kind and keeps
            // its spelling for the writer.
            t.stack = TunStack::from_text(*text);
            return {};
        }
        return detail::read_field(r, t, kFields[i]);
    });
    if (!status) return std::unexpected(status.error());
    return t;
}

void serialize_tun_config_json(std::string& out, const TunConfig& t) {
    controller::JsonObjectWriter w(out);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (i == kStack) {
            // Writes the text as held, so an unknown stack name reaches the web view unchanged.
            w.string("stack", t.stack.text());
        } else {
            detail::write_field(w, t, kFields[i]);
        }
    }
    // Comes after the table's fields and gets their keys, so that a kept "dnsHijack" can't appear
    // beside the one already written.
    w.other_fields(t.other_keys, kFrontKeys);
    w.close();
}

}  // namespace norvane::config
