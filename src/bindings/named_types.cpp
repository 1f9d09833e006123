// The describers: each records its type's members in declaration order with
// the serialization rules as attributes, and refers to other own types by
// reference only.

#include "src/bindings/named_types.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <stdexcept>

#include "libs/bindings/generic_types.hpp"
#include "libs/media-unlock/description.hpp"
#include "src/bindings/frontend_bindings.hpp"
#include "src/core/notify/frontend_event.hpp"

namespace norvane::bindings {

namespace {

using P = PrimitiveKind;
using Pairs = std::initializer_list<std::pair<std::string_view, AttributeValue>>;

TypeAttributes attrs(Pairs pairs) {
    TypeAttributes out;
    for (const auto& [key, value] : pairs) out.emplace(std::string(key), value);
    return out;
}
// Works on its own copy of the first set. The sets merged in this file have different keys, so it
// never matters which side would win on a clash.
TypeAttributes merge(TypeAttributes a, const TypeAttributes& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// These shared sets are built at program start, during this file's own initialisation. A describer
// that uses one must therefore not run from another file's static initialiser, where the set may
// not be constructed yet.
const TypeAttributes kNone;
const TypeAttributes kOverride = attrs({{attr::kTypeOverride, true}});
// Leaves the key out when there is no value. A nullable field without this set keeps its key and
// sends null, so the two are different contracts for the frontend.
const TypeAttributes kOmitIfNone = attrs({{attr::kSkipSerializingIf, std::string(attr::kIfNone)}});
const TypeAttributes kFlattened = attrs({{attr::kFlatten, true}});
// Lets input leave out members, which then take their value from the type's default. It stands on
// the whole struct, unlike kFieldDefault, which stands on one field.
const TypeAttributes kDefaultContainer = attrs({{attr::kContainerDefault, true}});
const TypeAttributes kTransparent = attrs({{attr::kTransparent, true}});
// Sets the same naming rule for writing and reading. The declared names stay in the shape; under
// camelCase, mixed_port remains the field's name and mixedPort is its wire name.
TypeAttributes rule(std::string_view name) {
    return attrs(
        {{attr::kRenameAllSerialize, std::string(name)}, {attr::kRenameAllDeserialize, std::string(name)}});
}
// An explicit wire name for one field, used where a rule would give another name or where no rule
// applies. The attribute is set for both directions, so reading and writing agree.
TypeAttributes renamed(std::string_view wire) {
    return attrs(
        {{attr::kRenameSerialize, std::string(wire)}, {attr::kRenameDeserialize, std::string(wire)}});
}
// The same for an enum variant, under attribute keys of its own. Passing renamed() to a variant
// would set the field keys instead.
TypeAttributes variant_renamed(std::string_view wire) {
    return attrs({{attr::kVariantRenameSerialize, std::string(wire)},
                  {attr::kVariantRenameDeserialize, std::string(wire)}});
}
// With a tag alone, the variant's fields sit beside the tag key. With a content key, the payload
// goes under that second key, which is what variants holding an unnamed value need. An empty
// content adds no attribute.
TypeAttributes tagged(TypeAttributes base, std::string_view tag, std::string_view content = {}) {
    base.emplace(std::string(attr::kTag), std::string(tag));
    if (!content.empty()) base.emplace(std::string(attr::kContent), std::string(content));
    return base;
}

TypeShape u(P kind) {
    return primitive(kind);
}
TypeShape opt(TypeShape inner) {
    return nullable(std::move(inner));
}
// Goes through the collection rather than building a primitive, so that the text type is
// registered on first use.
TypeShape opt_text(TypeCollection& c) {
    return nullable(describe_text(c));
}
// A list of an own type, in place.
TypeShape own_list(TypeCollection& c, const NamedTypeEntry& element) {
    // Captures the entry by reference, which holds because the entries are namespace-scope
    // objects. The list builder can then describe its element again without looking it up by name.
    return describe_list(c, [&element](TypeCollection& in) { return in.reference(element); });
}
TypeShape text_list(TypeCollection& c) {
    return describe_list(c, describe_text);
}
// For handing an own type to a builder, such as the value side of a map. A temporary entry must
// not be passed, since only a reference is captured.
Describe own(const NamedTypeEntry& entry) {
    return [&entry](TypeCollection& in) { return in.reference(entry); };
}

// Order in the list is order in the enum, and the variants carry no attributes; a variant with its
// own wire name has to be built with unit_variant directly.
std::vector<Variant> unit_variants(std::initializer_list<std::string_view> names) {
    std::vector<Variant> out;
    for (auto name : names) out.push_back(unit_variant(std::string(name)));
    return out;
}

}  // namespace

// Describers, declared up front so the entries can name them.
#define NORVANE_DESCRIBERS(X)                                                                                \
    X(system_proxy)                                                                                          \
    X(runtime_logs)                                                                                          \
    X(dns_override_outcome)                                                                                  \
    X(yaml_mapping) X(http_response) X(proxy_provider_vehicle_type) X(proxy_subscription_info) X(            \
        yaml_value) X(profile_selection) X(core_upgrade_report) X(web_dav_file) X(service_install_outcome)   \
        X(proxy_port_settings) X(network_interface_view) X(profile_create) X(interface_address) X(           \
            update_line) X(proxy_view_v1) X(prf_item) X(iprofiles) X(ip_address) X(profile_patch)            \
            X(delay_history) X(notice_status) X(profile_dns_settings) X(ipallow_test_item) X(                \
                update_line_status) X(download_event) X(toggleable_proxy_port) X(running_mode) X(clash_info) \
                X(service_fallback_notice) X(listener_probe) X(service_health_kind) X(proxy_node_source)     \
                    X(proxy_member_ref) X(proxy_member_unresolved_reason) X(proxy_provider_view)             \
                        X(auto_proxy) X(icon_info) X(local_backup_file) X(command_failure) X(ipallow_theme)  \
                            X(validation_error_kind) X(prf_selected) X(failed_operation)                     \
                                X(proxy_view_order_source) X(core_failure) X(pending_action) X(prf_extra)    \
                                    X(pending_failure) X(listener_transport) X(app_update_info)              \
                                        X(validation_skip_reason) X(proxy_view_provider_state)               \
                                            X(run_state_view) X(listener_probe_outcome) X(prf_option)        \
                                                X(proxy_capabilities) X(validation_outcome)                  \
                                                    X(sidecar_failure_snapshot) X(save_proxy_ports_outcome)  \
                                                        X(profile_update_payload) X(proxy_group_view)        \
                                                            X(proxy_node_view) X(system_info)

// Declares one describer per name at namespace scope, outside the unnamed namespace, to match the
// definitions below. An entry takes its describer's address before the definition is reached, so a
// new type needs its name in the list above unless it is declared elsewhere.
#define NORVANE_DECLARE(name) TypeShape describe_##name(TypeCollection& c);
NORVANE_DESCRIBERS(NORVANE_DECLARE)
#undef NORVANE_DECLARE

namespace {

// Module paths used by more than one entry have a constant; a path with a single user is written
// in its entry.
constexpr std::string_view kCmdNetwork = "app_lib::cmd::network";
constexpr std::string_view kProxyView = "app_lib::core::proxy_view";
constexpr std::string_view kIpc = "app_lib::ipc";
constexpr std::string_view kListener = "app_lib::core::listener";
constexpr std::string_view kPallow = "app_lib::config::pallow";
constexpr std::string_view kPrfItem = "app_lib::config::prfitem";
constexpr std::string_view kCmdProfile = "app_lib::cmd::profile";
constexpr std::string_view kAppUpdate = "app_lib::core::app_update";
constexpr std::string_view kHealth = "app_lib::core::runstate::health";
constexpr std::string_view kNotification = "app_lib::core::notify::notification";
constexpr std::string_view kValidate = "app_lib::core::validate";
constexpr std::string_view kManager = "app_lib::core::manager";

// An entry pairs a name, path and doc text with a describer and describes nothing itself: the
// describer runs when a collection first refers to the entry. That is why describers may refer to
// entries in any order, and even to their own, as JsonValue does.
const NamedTypeEntry kSystemProxy{"SystemProxy", kCmdNetwork, "", describe_system_proxy};
const NamedTypeEntry kRuntimeLogs{"RuntimeLogs", "app_lib::cmd::runtime", "", describe_runtime_logs};
const NamedTypeEntry kDnsOverrideOutcome{"DnsOverrideOutcome", "app_lib::feat::dns", "",
                                         describe_dns_override_outcome};
const NamedTypeEntry kYamlMapping{"YamlMapping", kIpc, "", describe_yaml_mapping};
const NamedTypeEntry kHttpResponse{"HttpResponse", "app_lib::cmd::http", "", describe_http_response};
const NamedTypeEntry kProxyProviderVehicleType{"ProxyProviderVehicleType", kProxyView, "",
                                               describe_proxy_provider_vehicle_type};
const NamedTypeEntry kProxySubscriptionInfo{"ProxySubscriptionInfo", kProxyView, "",
                                            describe_proxy_subscription_info};
const NamedTypeEntry kYamlValue{"YamlValue", kIpc, "", describe_yaml_value};
const NamedTypeEntry kProfileSelection{"ProfileSelection", kCmdProfile, "", describe_profile_selection};
const NamedTypeEntry kCoreUpgradeReport{"CoreUpgradeReport", "app_lib::feat::core_upgrade", "",
                                        describe_core_upgrade_report};
const NamedTypeEntry kWebDavFile{"WebDavFile", kIpc, "", describe_web_dav_file};
const NamedTypeEntry kServiceInstallOutcome{"ServiceInstallOutcome", "app_lib::cmd::service", "",
                                            describe_service_install_outcome};
const NamedTypeEntry kProxyPortSettings{"ProxyPortSettings", kListener, "", describe_proxy_port_settings};
const NamedTypeEntry kNetworkInterfaceView{"NetworkInterfaceView", kIpc, "", describe_network_interface_view};
const NamedTypeEntry kProfileCreate{"ProfileCreate", kCmdProfile, "", describe_profile_create};
const NamedTypeEntry kInterfaceAddress{"InterfaceAddress", kIpc, "", describe_interface_address};
const NamedTypeEntry kUpdateLine{"UpdateLine", kAppUpdate, "", describe_update_line};
const NamedTypeEntry kProxyViewV1{"ProxyViewV1", kProxyView, "", describe_proxy_view_v1};
// The trailing underscore keeps the entry apart from kPrfItem, which is the module path in its
// second member.
const NamedTypeEntry kPrfItem_{"PrfItem", kPrfItem, "", describe_prf_item};
// The leading space belongs to the doc text; the field docs in this file are written the same way,
// so new ones should keep it.
const NamedTypeEntry kIProfiles{"IProfiles", "app_lib::config::profiles",
                                " Define the `profiles.yaml` schema", describe_iprofiles};
const NamedTypeEntry kIpAddress{"IpAddress", kIpc, "", describe_ip_address};
const NamedTypeEntry kProfilePatch{"ProfilePatch", kCmdProfile, "", describe_profile_patch};
const NamedTypeEntry kDelayHistory{"DelayHistory", kIpc, "", describe_delay_history};
const NamedTypeEntry kNoticeStatus{"NoticeStatus", "app_lib::core::notify", "", describe_notice_status};
const NamedTypeEntry kProfileDnsSettings{"ProfileDnsSettings", "app_lib::config::dns", "",
                                         describe_profile_dns_settings};
const NamedTypeEntry kIPallowTestItem{"IPallowTestItem", kPallow, "", describe_ipallow_test_item};
const NamedTypeEntry kUpdateLineStatus{"UpdateLineStatus", kAppUpdate, "", describe_update_line_status};
const NamedTypeEntry kDownloadEvent{"DownloadEvent", "app_lib::core::updater",
                                     " Same wire shape as the updater plugin's JS `DownloadEvent`.",
                                    describe_download_event};
const NamedTypeEntry kToggleableProxyPort{"ToggleableProxyPort", kListener, "",
                                          describe_toggleable_proxy_port};
// Its describer refers back to this entry for arrays and objects. Written out in full instead of
// by reference, the description would never end.
const NamedTypeEntry kJsonValue{"JsonValue", kIpc, "", describe_json_value};
const NamedTypeEntry kRunningMode{"RunningMode", kManager, "", describe_running_mode};
const NamedTypeEntry kClashInfo{"ClashInfo", "app_lib::config::clash", "", describe_clash_info};
const NamedTypeEntry kServiceFallbackNotice{
    "ServiceFallbackNotice", "app_lib::core::service",
    " Why the Service was unavailable when the core fell back to Sidecar.", describe_service_fallback_notice};
const NamedTypeEntry kListenerProbe{"ListenerProbe", kListener, "", describe_listener_probe};
const NamedTypeEntry kServiceHealthKind{"ServiceHealthKind", kHealth, "", describe_service_health_kind};
const NamedTypeEntry kProxyNodeSource{"ProxyNodeSource", kProxyView, "", describe_proxy_node_source};
const NamedTypeEntry kProxyMemberRef{"ProxyMemberRef", kProxyView, "", describe_proxy_member_ref};
const NamedTypeEntry kProxyMemberUnresolvedReason{"ProxyMemberUnresolvedReason", kProxyView, "",
                                                  describe_proxy_member_unresolved_reason};
const NamedTypeEntry kProxyProviderView{"ProxyProviderView", kProxyView, "", describe_proxy_provider_view};
const NamedTypeEntry kAutoProxy{"AutoProxy", kCmdNetwork, "", describe_auto_proxy};
const NamedTypeEntry kIconInfo{"IconInfo", "app_lib::feat::icon", "", describe_icon_info};
const NamedTypeEntry kLocalBackupFile{"LocalBackupFile", "app_lib::feat::backup", "",
                                      describe_local_backup_file};
const NamedTypeEntry kCommandFailure{"CommandFailure", "app_lib::cmd",
                                     " Structured command failure returned to the frontend.",
                                     describe_command_failure};
const NamedTypeEntry kIPallowTheme{"IPallowTheme", kPallow, "", describe_ipallow_theme};
const NamedTypeEntry kValidationErrorKind{"ValidationErrorKind", kValidate, "",
                                          describe_validation_error_kind};
const NamedTypeEntry kPrfSelected{"PrfSelected", kPrfItem, "", describe_prf_selected};
const NamedTypeEntry kFailedOperation{"FailedOperation", kNotification,
                                      " Operation associated with a pending failure.",
                                      describe_failed_operation};
const NamedTypeEntry kProxyViewOrderSource{"ProxyViewOrderSource", kProxyView, "",
                                           describe_proxy_view_order_source};
const NamedTypeEntry kCoreFailure{"CoreFailure", kManager,
                                  " Why the Core is not running, kept until a Core starts again.",
                                  describe_core_failure};
const NamedTypeEntry kPendingAction{"PendingAction", kHealth, "", describe_pending_action};
const NamedTypeEntry kPrfExtra{"PrfExtra", kPrfItem, "", describe_prf_extra};
const NamedTypeEntry kPendingFailure{"PendingFailure", kNotification,
                                     " Latest unresolved failure for one stable code.",
                                     describe_pending_failure};
const NamedTypeEntry kListenerTransport{"ListenerTransport", kListener, "", describe_listener_transport};
const NamedTypeEntry kAppUpdateInfo{"AppUpdateInfo", kAppUpdate, "", describe_app_update_info};
const NamedTypeEntry kValidationSkipReason{"ValidationSkipReason", kValidate, "",
                                           describe_validation_skip_reason};
const NamedTypeEntry kProxyViewProviderState{"ProxyViewProviderState", kProxyView, "",
                                             describe_proxy_view_provider_state};
const NamedTypeEntry kRunStateView{"RunStateView", kHealth, "", describe_run_state_view};
const NamedTypeEntry kListenerProbeOutcome{"ListenerProbeOutcome", kListener, "",
                                           describe_listener_probe_outcome};
const NamedTypeEntry kPrfOption{"PrfOption", kPrfItem, "", describe_prf_option};
const NamedTypeEntry kProxyCapabilities{"ProxyCapabilities", kProxyView, "", describe_proxy_capabilities};
const NamedTypeEntry kValidationOutcome{"ValidationOutcome", kValidate, "", describe_validation_outcome};
const NamedTypeEntry kSidecarFailureSnapshot{
    "SidecarFailureSnapshot", kNotification,
    " A removal has a revision too, so a delayed read cannot restore a resolved failure.",
    describe_sidecar_failure_snapshot};
const NamedTypeEntry kSaveProxyPortsOutcome{"SaveProxyPortsOutcome", kListener, "",
                                            describe_save_proxy_ports_outcome};
const NamedTypeEntry kProfileUpdatePayload{"ProfileUpdatePayload", kNotification, "",
                                           describe_profile_update_payload};
const NamedTypeEntry kProxyGroupView{"ProxyGroupView", kProxyView, "", describe_proxy_group_view};
const NamedTypeEntry kProxyNodeView{"ProxyNodeView", kProxyView, "", describe_proxy_node_view};
const NamedTypeEntry kSystemInfo{"SystemInfo", "tauri_plugin_quorvel_sysinfo::commands", "",
                                 describe_system_info};

}  // namespace

// These three sit outside the unnamed namespaces because build_frontend_bindings and
// merge_platform_fields use them by name to put the settings record together and to register the
// event payloads.
const NamedTypeEntry kIPallowEntry{"IPallow", kPallow, " ### `pallow.yaml` schema", describe_ipallow};
const NamedTypeEntry kPlatformPallowFieldsEntry{"PlatformPallowFields", kIpc, "",
                                                describe_platform_pallow_fields};
const NamedTypeEntry kPallowEventPayloadsEntry{"PallowEventPayloads", kNotification, "",
                                               describe_pallow_event_payloads};

namespace {

// The list find_named_type searches. An own type left out can still be referred to by a describer,
// but its name in a command's type text is reported as unknown. The last entry comes from the
// media-unlock library.
const std::array kAllEntries = {
    &kSystemProxy,
    &kRuntimeLogs,
    &kDnsOverrideOutcome,
    &kYamlMapping,
    &kHttpResponse,
    &kProxyProviderVehicleType,
    &kProxySubscriptionInfo,
    &kYamlValue,
    &kProfileSelection,
    &kCoreUpgradeReport,
    &kWebDavFile,
    &kServiceInstallOutcome,
    &kProxyPortSettings,
    &kIPallowEntry,
    &kNetworkInterfaceView,
    &kProfileCreate,
    &kInterfaceAddress,
    &kUpdateLine,
    &kProxyViewV1,
    &kPrfItem_,
    &kIProfiles,
    &kIpAddress,
    &kProfilePatch,
    &kDelayHistory,
    &kNoticeStatus,
    &kProfileDnsSettings,
    &kIPallowTestItem,
    &kPlatformPallowFieldsEntry,
    &kUpdateLineStatus,
    &kDownloadEvent,
    &kToggleableProxyPort,
    &kJsonValue,
    &kRunningMode,
    &kClashInfo,
    &kServiceFallbackNotice,
    &kListenerProbe,
    &kServiceHealthKind,
    &kProxyNodeSource,
    &kProxyMemberRef,
    &kProxyMemberUnresolvedReason,
    &kProxyProviderView,
    &kAutoProxy,
    &kIconInfo,
    &kLocalBackupFile,
    &kCommandFailure,
    &kIPallowTheme,
    &kValidationErrorKind,
    &kPrfSelected,
    &kFailedOperation,
    &kProxyViewOrderSource,
    &kCoreFailure,
    &kPendingAction,
    &kPrfExtra,
    &kPendingFailure,
    &kListenerTransport,
    &kAppUpdateInfo,
    &kValidationSkipReason,
    &kProxyViewProviderState,
    &kRunStateView,
    &kListenerProbeOutcome,
    &kPrfOption,
    &kProxyCapabilities,
    &kValidationOutcome,
    &kSidecarFailureSnapshot,
    &kPallowEventPayloadsEntry,
    &kSaveProxyPortsOutcome,
    &kProfileUpdatePayload,
    &kProxyGroupView,
    &kProxyNodeView,
    &kSystemInfo,
    &media_unlock::kUnlockItemEntry,
};

}  // namespace

std::span<const NamedTypeEntry* const> own_named_types() {
    return kAllEntries;
}

// A linear, case-sensitive search that returns null for an unknown name; callers have to test for
// it, as read_type does before it reports an unknown type. With two entries of one name the
// earlier would win.
const NamedTypeEntry* find_named_type(std::string_view name) {
    for (const auto* entry : kAllEntries)
        if (entry->name == name) return entry;
    return nullptr;
}

TypeShape describe_string_map(TypeCollection& c) {
    return describe_text_map(c, describe_text);
}

// Also the payload of JsonValue's object variant. The values are references, so describing
// JsonValue from inside itself stops here instead of recursing.
TypeShape describe_json_object_map(TypeCollection& c) {
    return describe_text_map(c, own(kJsonValue));
}

// ---- network, listener, proxy view --------------------------------------

TypeShape describe_system_proxy(TypeCollection& c) {
    // Members are given in a braced list, which C++ evaluates left to right, unlike the arguments
    // of a call. So the types the members need are registered in declaration order; the other
    // describers built this way rely on the same rule.
    return struct_of(named({field("enable", u(P::Bool)), field("server", describe_text(c)), field("bypass", describe_text(c))}));
}

TypeShape describe_auto_proxy(TypeCollection& c) {
    return struct_of(named({field("enable", u(P::Bool)), field("url", describe_text(c))}));
}

TypeShape describe_proxy_port_settings(TypeCollection& c) {
    // The mixed port is a bare number with no switch, while the other four refer to
    // ToggleableProxyPort, which adds one. Four references still make one record.
    return struct_of(named({field("mixed_port", u(P::U16)), field("socks", c.reference(kToggleableProxyPort)),
                            field("http", c.reference(kToggleableProxyPort)),
                            field("redir", c.reference(kToggleableProxyPort)),
                            field("tproxy", c.reference(kToggleableProxyPort))}),
                     rule("camelCase"));
}

TypeShape describe_toggleable_proxy_port(TypeCollection& c) {
    return struct_of(named({field("enabled", u(P::Bool)), field("port", u(P::U16))}));
}

TypeShape describe_listener_probe(TypeCollection& c) {
    return struct_of(
        named({field("address", describe_text(c)), field("transports", own_list(c, kListenerTransport))}),
        rule("camelCase"));
}

TypeShape describe_listener_transport(TypeCollection& c) {
    // The collection is not used, as unit variants need no other type, but the parameter stays
    // because each entry's describer has the same signature. The wire values are tcp and udp.
    return enum_of(unit_variants({"Tcp", "Udp"}), rule("lowercase"));
}

TypeShape describe_listener_probe_outcome(TypeCollection& c) {
    // The tag alone is enough because the variants with data have named fields: a conflict on port
    // 7890 over TCP reads {"status":"conflict","port":7890,"transport":"tcp"}. The enum's rule
    // renames variants, not the fields inside them; port, transport and message need no renaming.
    return enum_of({unit_variant("Available"),
                    named_variant("Conflict", {field("port", u(P::U16)),
                                               field("transport", c.reference(kListenerTransport))}),
                    named_variant("Invalid", {field("message", describe_text(c))}),
                    named_variant("Indeterminate", {field("message", describe_text(c))})},
                   tagged(rule("camelCase"), "status"));
}

TypeShape describe_save_proxy_ports_outcome(TypeCollection& c) {
    // Conflict carries the same fields under the same tag as in the probe outcome, so one reader
    // can serve both; changing one alone would part the two forms.
    return enum_of({unit_variant("Saved"),
                    named_variant("Conflict", {field("port", u(P::U16)),
                                               field("transport", c.reference(kListenerTransport))})},
                   tagged(rule("camelCase"), "status"));
}

TypeShape describe_clash_info(TypeCollection& c) {
    // No naming rule here, so mixed_port and socks_port keep their underscores on the wire, unlike
    // in ProxyPortSettings. The secret may be unset, but its key is still sent, as null.
    return struct_of(
        named({field("mixed_port", u(P::U16), kNone, " clash core port"), field("socks_port", u(P::U16)),
               field("port", u(P::U16)), field("server", describe_text(c), kNone, " same as `external-controller`"),
               field("secret", opt_text(c), kNone, " clash secret")}));
}

TypeShape describe_proxy_view_v1(TypeCollection& c) {
    // records is the ordered map form, chosen by the final true, from text to node views. global
    // and direct have no omit attribute, so a view without them carries null under those keys.
    return struct_of(
        named({field("schema_version", u(P::U8)), field("order_source", c.reference(kProxyViewOrderSource)),
               field("provider_state", c.reference(kProxyViewProviderState)),
               field("global", opt(c.reference(kProxyGroupView))), field("direct", opt_text(c)),
               field("groups", own_list(c, kProxyGroupView)),
               field("records", describe_text_map(c, own(kProxyNodeView), true)),
               field("standalone", text_list(c)),
               field("providers", own_list(c, kProxyProviderView))}),
        rule("camelCase"));
}

TypeShape describe_proxy_view_order_source(TypeCollection& c) {
    return enum_of(unit_variants({"Runtime", "Fallback"}), rule("lowercase"));
}

TypeShape describe_proxy_view_provider_state(TypeCollection& c) {
    return enum_of(unit_variants({"Ready", "Unavailable"}), rule("lowercase"));
}

TypeShape describe_proxy_provider_view(TypeCollection& c) {
    // updated_at and subscription_info are left out when unset, whereas proxy_record_ids is a
    // plain list and is sent even with no elements. Under the rule the keys are updatedAt,
    // subscriptionInfo and proxyRecordIds.
    return struct_of(
        named({field("name", describe_text(c)), field("vehicle_type", c.reference(kProxyProviderVehicleType)),
               field("updated_at", opt_text(c), kOmitIfNone),
               field("subscription_info", opt(c.reference(kProxySubscriptionInfo)), kOmitIfNone),
               field("proxy_record_ids", text_list(c))}),
        rule("camelCase"));
}

TypeShape describe_proxy_provider_vehicle_type(TypeCollection& c) {
    return enum_of({unit_variant("Http", variant_renamed("HTTP")),
                    unit_variant("File", variant_renamed("File")),
                    unit_variant("Inline", variant_renamed("Inline"))});
}

TypeShape describe_proxy_subscription_info(TypeCollection& c) {
    // Signed 64-bit counts, whereas PrfExtra has the same four names as unsigned. The two records
    // cannot stand in for each other when a value is negative.
    return struct_of(named({field("upload", u(P::I64)), field("download", u(P::I64)),
                            field("total", u(P::I64)), field("expire", u(P::I64))}));
}

TypeShape describe_proxy_node_source(TypeCollection& c) {
    // The camelCase rule on an enum applies to the variant names alone, giving core and provider.
    // The fields inside the variants need their own renames; without them proxy_name would be sent
    // as written.
    return enum_of({named_variant("Core", {field("proxy_name", describe_text(c), renamed("proxyName"))}),
                    named_variant("Provider", {field("provider_name", describe_text(c), renamed("providerName")),
                                               field("proxy_name", describe_text(c), renamed("proxyName"))})},
                   tagged(rule("camelCase"), "kind"));
}

TypeShape describe_proxy_member_ref(TypeCollection& c) {
    // name is in each of the three variants, so it can be read whatever the kind is. record_id
    // needs its own rename because the enum's rule covers variant names only. An unresolved member
    // reads {"kind":"unresolved","name":"A","reason":"missing"}.
    return enum_of(
        {named_variant("Group", {field("name", describe_text(c))}),
         named_variant("Node", {field("name", describe_text(c)), field("record_id", describe_text(c), renamed("recordId"))}),
         named_variant("Unresolved",
                       {field("name", describe_text(c)), field("reason", c.reference(kProxyMemberUnresolvedReason))})},
        tagged(rule("camelCase"), "kind"));
}

TypeShape describe_proxy_member_unresolved_reason(TypeCollection& c) {
    // Wire names are spelled out per variant; provider-unavailable has a hyphen, which the
    // camelCase rule used by the neighbouring enums would not give.
    return enum_of({unit_variant("Missing", variant_renamed("missing")),
                    unit_variant("Ambiguous", variant_renamed("ambiguous")),
                    unit_variant("ProviderUnavailable", variant_renamed("provider-unavailable"))});
}

TypeShape describe_proxy_capabilities(TypeCollection& c) {
    // Five plain flags with single-word names. ProxyGroupView and ProxyNodeView flatten this
    // struct, so its names share one level with theirs and a new flag must not repeat a name used
    // there.
    return struct_of(named({field("udp", u(P::Bool)), field("xudp", u(P::Bool)), field("tfo", u(P::Bool)),
                            field("mptcp", u(P::Bool)), field("smux", u(P::Bool))}));
}

TypeShape describe_proxy_group_view(TypeCollection& c) {
    // camelCase alone would make proxy_type into proxyType, but the key has to be type. The
    // explicit name on the field takes precedence over the struct's rule.
    TypeAttributes type_key = merge(renamed("type"), kOverride);
    // now, fixed, hidden, icon and test_url are left out when unset, while history and members are
    // sent even when empty. capabilities is flattened, so a group has udp and the other flags as
    // keys of its own.
    return struct_of(
        named({field("name", describe_text(c)), field("proxy_type", describe_text(c), type_key),
               field("now", opt_text(c), kOmitIfNone), field("fixed", opt_text(c), kOmitIfNone),
               field("hidden", opt(u(P::Bool)), kOmitIfNone), field("icon", opt_text(c), kOmitIfNone),
               field("test_url", opt_text(c), kOmitIfNone),
               field("history", own_list(c, kDelayHistory), kOverride),
               field("capabilities", c.reference(kProxyCapabilities), kFlattened),
               field("members", own_list(c, kProxyMemberRef))}),
        rule("camelCase"));
}

TypeShape describe_proxy_node_view(TypeCollection& c) {
    TypeAttributes type_key = merge(renamed("type"), kOverride);
    // record_id is always present, unlike the optional fields after history, and becomes recordId
    // under the struct's rule. ProxyMemberRef spells the same key by hand, so the two must stay in
    // step.
    return struct_of(
        named({field("record_id", describe_text(c)), field("name", describe_text(c)), field("proxy_type", describe_text(c), type_key),
               field("history", own_list(c, kDelayHistory), kOverride),
               field("id", opt_text(c), kOmitIfNone), field("hidden", opt(u(P::Bool)), kOmitIfNone),
               field("icon", opt_text(c), kOmitIfNone), field("test_url", opt_text(c), kOmitIfNone),
               field("capabilities", c.reference(kProxyCapabilities), kFlattened),
               field("source", c.reference(kProxyNodeSource))}),
        rule("camelCase"));
}

// ---- run state, service, notices, failures, validation ------------------

TypeShape describe_running_mode(TypeCollection& c) {
    return enum_of(unit_variants({"Service", "Sidecar", "NotRunning"}));
}

TypeShape describe_service_health_kind(TypeCollection& c) {
    // Gives unknown, ready, notInstalled, versionMismatch and unavailable. The mode beside it in
    // RunStateView comes from an enum without a rule, so the two values are cased differently
    // inside one view.
    return enum_of(unit_variants({"Unknown", "Ready", "NotInstalled", "VersionMismatch", "Unavailable"}),
                   rule("camelCase"));
}

TypeShape describe_pending_action(TypeCollection& c) {
    return enum_of(unit_variants({"Install", "Uninstall", "Reinstall", "ForceReinstall"}), rule("camelCase"));
}

TypeShape describe_run_state_view(TypeCollection& c) {
    // service_unavailable_reason and pending_action may be null but keep their keys, since neither
    // has the omit attribute. The flags are plain booleans and so are never null.
    return struct_of(
        named({field("mode", c.reference(kRunningMode)), field("service", c.reference(kServiceHealthKind)),
               field("service_unavailable_reason", opt_text(c)),
               field("pending_action", opt(c.reference(kPendingAction))),
               field("sidecar_allowed", u(P::Bool)), field("is_admin", u(P::Bool)),
               field("op_in_flight", u(P::Bool)), field("service_usable", u(P::Bool)),
               field("tun_capable", u(P::Bool)), field("service_needs_attention", u(P::Bool))}),
        rule("camelCase"));
}

TypeShape describe_service_fallback_notice(TypeCollection& c) {
    // CoreRejected holds a bare text with no field name, which cannot sit beside a tag, hence the
    // second key: {"kind":"coreRejected","reason":"..."}. The two unit variants have only the
    // kind.
    return enum_of({unit_variant("Unavailable"), unnamed_variant("CoreRejected", {describe_text(c)}),
                    unit_variant("NotAutoStarted")},
                   tagged(rule("camelCase"), "kind", "reason"));
}

TypeShape describe_service_install_outcome(TypeCollection& c) {
    // Here the reason is a named field, so no content key is given and it lies next to the tag:
    // {"status":"sidecar","reason":"..."}.
    return enum_of({unit_variant("Installed"), named_variant("Sidecar", {field("reason", describe_text(c))})},
                   tagged(rule("camelCase"), "status"));
}

TypeShape describe_core_failure(TypeCollection& c) {
    // Both variants hold one unnamed text, so it goes under detail whichever kind is set, and a
    // reader need not branch to get the message.
    return enum_of(
        {unnamed_variant("StartFailed", {describe_text(c)}), unnamed_variant("ServiceCoreStopped", {describe_text(c)})},
        tagged(rule("camelCase"), "kind", "detail"));
}

TypeShape describe_notice_status(TypeCollection& c) {
    // Wire names with :: cannot be derived by a case rule, so each variant states its own. The
    // array size is fixed at 34: an extra row does not compile, but removing a row without
    // lowering the number leaves an empty pair, which would become a variant without a name.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kStatuses = {{
        {"Info", "info"},
        {"ImportSubUrlOk", "import_sub_url::ok"},
        {"ImportSubUrlError", "import_sub_url::error"},
        {"SetConfigError", "set_config::error"},
        {"CoreStartError", "core_start::error"},
        {"ServiceCoreRepairRequired", "service_core::repair_required"},
        {"ServiceCoreAppDataNotOwned", "service_core::app_data_not_owned"},
        {"ServiceCoreSidecarFallback", "service_core::sidecar_fallback"},
        {"DnsOverrideAutoDisabled", "dns_override::auto_disabled"},
        {"EnhanceDiscardedKeys", "enhance::discarded_keys"},
        {"TunModeAutoDisabled", "tun_mode::auto_disabled"},
        {"TunModeAutoDisableFailed", "tun_mode::auto_disable_failed"},
        {"AppRestartCoreStopFailed", "app_restart::core_stop_failed"},
        {"AppQuitCoreStopFailed", "app_quit::core_stop_failed"},
        {"UpdateWithClashProxy", "update_with_clash_proxy"},
        {"UpdateFailedEvenWithClash", "update_failed_even_with_clash"},
        {"ReactivateProfilesError", "reactivate_profiles::error"},
        {"UpdateFailed", "update_failed"},
        {"ConfigValidateBootError", "config_validate::boot_error"},
        {"ConfigValidateError", "config_validate::error"},
        {"ConfigValidateProcessTerminated", "config_validate::process_terminated"},
        {"ConfigValidateScriptError", "config_validate::script_error"},
        {"ConfigValidateScriptSyntaxError", "config_validate::script_syntax_error"},
        {"ConfigValidateScriptMissingMain", "config_validate::script_missing_main"},
        {"ConfigValidateFileNotFound", "config_validate::file_not_found"},
        {"ConfigValidateYamlSyntaxError", "config_validate::yaml_syntax_error"},
        {"ConfigValidateYamlReadError", "config_validate::yaml_read_error"},
        {"ConfigValidateYamlMappingError", "config_validate::yaml_mapping_error"},
        {"ConfigValidateMergeSyntaxError", "config_validate::merge_syntax_error"},
        {"ConfigValidateMergeMappingError", "config_validate::merge_mapping_error"},
        {"ConfigCoreChangeSuccess", "config_core::change_success"},
        {"ConfigCoreChangeError", "config_core::change_error"},
        {"MixedPortFallback", "mixed_port::fallback"},
        {"MixedPortFallbackError", "mixed_port::fallback_error"},
    }};
    std::vector<Variant> variants;
    for (const auto& [name, wire] : kStatuses)
        variants.push_back(unit_variant(std::string(name), variant_renamed(wire)));
    return enum_of(std::move(variants));
}

TypeShape describe_failed_operation(TypeCollection& c) {
    return enum_of(
        unit_variants({"SystemProxyEnable", "SystemProxyDisable", "SystemProxyRestore", "SystemProxyGuard"}),
        rule("camelCase"));
}

TypeShape describe_command_failure(TypeCollection& c) {
    // detail is the one member that is always sent; a failure with nothing else known is
    // {"detail":"..."}. There is no naming rule, and none of the three names would change under
    // camelCase.
    return struct_of(
        named({field("code", opt_text(c), kOmitIfNone, " Stable frontend identifier, when classified."),
               field("detail", describe_text(c), kNone, " Human-readable diagnostic detail."),
               field("operation", opt(c.reference(kFailedOperation)), kOmitIfNone,
                     " Requested operation when known by the command.")}));
}

TypeShape describe_pending_failure(TypeCollection& c) {
    // Unlike in CommandFailure, code and operation are neither nullable nor omitted here, so a
    // pending failure without a known operation cannot be expressed.
    return struct_of(named({field("code", describe_text(c), kOverride, " Stable code used as the table key."),
                            field("detail", describe_text(c), kOverride, " Full diagnostic context chain."),
                            field("operation", c.reference(kFailedOperation)),
                            field("sequence", u(P::U64), kNone,
                                  " Monotonic identity for repeated failures under the same code.")}),
                     rule("camelCase"));
}

TypeShape describe_validation_error_kind(TypeCollection& c) {
    return enum_of(unit_variants({"FileMissing", "FileRead", "YamlSyntax", "YamlMapping", "ScriptSyntax",
                                  "ScriptMissingMain", "CoreRejected", "ProcessTerminated", "Timeout"}),
                   rule("camelCase"));
}

TypeShape describe_validation_skip_reason(TypeCollection& c) {
    return enum_of(unit_variants({"Exiting", "Debounced"}), rule("camelCase"));
}

TypeShape describe_validation_outcome(TypeCollection& c) {
    // Built step by step, and each statement registers its types before the next:
    // ValidationErrorKind, then String, then ValidationSkipReason, if none of them is known yet.
    // Reordering the statements would change both the variant order and the order of records.
    std::vector<Variant> variants;
    variants.push_back(unit_variant("Valid"));
    auto kind = c.reference(kValidationErrorKind);
    variants.push_back(
        named_variant("Invalid", {field("kind", std::move(kind)), field("message", describe_text(c), kOverride)}));
    variants.push_back(named_variant("Skipped", {field("reason", c.reference(kValidationSkipReason))}));
    variants.push_back(unit_variant("Busy"));
    return enum_of(std::move(variants), tagged(rule("camelCase"), "status"));
}

TypeShape describe_sidecar_failure_snapshot(TypeCollection& c) {
    // A null detail still comes with its key and its revision, so a reader can tell a snapshot
    // without a failure from a missing one and can order it against others.
    return struct_of(named({field("revision", u(P::U64)), field("detail", opt_text(c), kOverride)}));
}

// One field per event the program sends, from the event table itself, so the
// bindings cannot name an event or a payload the program does not send.
TypeShape describe_pallow_event_payloads(TypeCollection& c) {
    std::vector<NamedField> fields;
    for (const auto& event : notify::kEventPayloads) {
        TypeShape payload = unit();
        // No payload type in the table means the event carries nothing, and the field stays with a
        // unit shape instead of being dropped.
        if (!event.payload_type.empty()) {
            auto read = read_type(event.payload_type, c);
            // The table is fixed data; a type that does not read is a fault
            // of the program, caught by its tests.
            if (!read)
                throw std::logic_error(fmt::format("event `{}`: {}", event.event, read.error()));
            payload = std::move(*read);
        }
        fields.push_back(field(std::string(event.field), std::move(payload), renamed(event.event)));
    }
    return struct_of(named(std::move(fields)));
}

TypeShape describe_profile_update_payload(TypeCollection& c) {
    return struct_of(named({field("uid", describe_text(c))}));
}

// ---- values and IPC records ---------------------------------------------

TypeShape describe_json_value(TypeCollection& c) {
    // The variants are told apart by the form of the value alone, since the enum is untagged:
    // null, true, 1.5, "a", [] and {} each fit exactly one of the six.
    std::vector<Variant> variants;
    variants.push_back(unnamed_variant("Null", {unit()}));
    variants.push_back(unnamed_variant("Bool", {u(P::Bool)}));
    variants.push_back(unnamed_variant("Number", {u(P::F64)}));
    variants.push_back(unnamed_variant("String", {describe_text(c)}));
    Variant array = unnamed_variant("Array", {own_list(c, kJsonValue)});
    // unnamed_variant is given shapes without attributes, so the override is set afterwards. Index
    // 0 exists because the variant was made with exactly one shape.
    array.description.fields.fields[0].field.attributes = kOverride;
    variants.push_back(std::move(array));
    Variant object = unnamed_variant("Object", {describe_json_object_map(c)});
    object.description.fields.fields[0].field.attributes = kOverride;
    variants.push_back(std::move(object));
    return enum_of(std::move(variants), attrs({{attr::kUntagged, true}}));
}

namespace {
// Wraps one shape so that the named type has the wire form of what it holds. There must be exactly
// one member: transparent makes sense for a single value only, and fields[0] is set without a
// check.
TypeShape transparent_of(TypeShape inner) {
    MemberList members = unnamed({std::move(inner)});
    members.fields[0].field.attributes = kOverride;
    return struct_of(std::move(members), kTransparent);
}
}  // namespace

TypeShape describe_yaml_value(TypeCollection& c) {
    // Same wire form as JsonValue but a record of its own, so signatures can tell YAML values from
    // JSON ones.
    return transparent_of(c.reference(kJsonValue));
}

TypeShape describe_yaml_mapping(TypeCollection& c) {
    // Holds the JSON object map, so the values are JsonValue, not YamlValue; nested mappings are
    // described as JSON objects.
    return transparent_of(describe_json_object_map(c));
}

TypeShape describe_runtime_logs(TypeCollection& c) {
    // Builds from the outside in: a map from text to lists of text pairs, so {"a":[["b","c"]]} is
    // one name with one pair. The describers are nested because each builder describes its own
    // element.
    return transparent_of(describe_text_map(c, [](TypeCollection& in) {
        return describe_list(in, [](TypeCollection& e) { return describe_pair(e, describe_text, describe_text); });
    }));
}

TypeShape describe_http_response(TypeCollection& c) {
    return struct_of(
        named({field("status", u(P::U16)), field("headers", describe_string_map(c)), field("data", describe_text(c)),
               field("url", describe_text(c), kNone, " Final URL after any redirects that were followed.")}));
}

TypeShape describe_web_dav_file(TypeCollection& c) {
    return struct_of(named({field("href", describe_text(c)), field("last_modified", describe_text(c), kOverride)}));
}

TypeShape describe_local_backup_file(TypeCollection& c) {
    return struct_of(named({field("filename", describe_text(c), kOverride), field("path", describe_text(c), kOverride),
                            field("last_modified", describe_text(c), kOverride), field("content_length", u(P::U64))}));
}

TypeShape describe_icon_info(TypeCollection& c) {
    return struct_of(named({field("name", describe_text(c), kOverride), field("previous_t", describe_text(c), kOverride),
                            field("current_t", describe_text(c), kOverride)}));
}

TypeShape describe_network_interface_view(TypeCollection& c) {
    return struct_of(named({field("name", describe_text(c)), field("addr", own_list(c, kInterfaceAddress)),
                            field("mac_addr", opt_text(c))}));
}

TypeShape describe_interface_address(TypeCollection& c) {
    // Both variants refer to the same IpAddress type, so the address family is carried by the
    // variant name alone. The enum has no rule, and the names stay V4 and V6.
    auto v4 = c.reference(kIpAddress);
    auto v6 = c.reference(kIpAddress);
    return enum_of({unnamed_variant("V4", {std::move(v4)}), unnamed_variant("V6", {std::move(v6)})});
}

TypeShape describe_ip_address(TypeCollection& c) {
    return struct_of(named({field("ip", describe_text(c))}));
}

TypeShape describe_delay_history(TypeCollection& c) {
    return struct_of(named({field("time", describe_text(c)), field("delay", u(P::U16))}));
}

TypeShape describe_system_info(TypeCollection& c) {
    return struct_of(named({field("system_name", describe_text(c)), field("system_version", describe_text(c))}));
}

// ---- updates --------------------------------------------------------------

TypeShape describe_update_line(TypeCollection& c) {
    // rand_label is the one member with a field default, so a line written without it still reads;
    // the texts before it have no default and must be given.
    return struct_of(
        named({field("id", describe_text(c)), field("name_zh", describe_text(c)), field("name_en", describe_text(c)), field("base", describe_text(c)),
               field("rand_label", u(P::Bool), attrs({{attr::kFieldDefault, true}}),
                     " Requests go to `<random>.<parent>` instead of the base's own leftmost\n"
                     " label (e.g. `k3v9q2x7ma.updates.example.net`), so no fixed host\n"
                     " name identifies the update service. Older apps ignore the flag and\n"
                     " use `base` as published, which stays valid under the wildcard.")}));
}

TypeShape describe_update_line_status(TypeCollection& c) {
    // line is flattened, so its members lie on the same level as latency_ms, whose name must not
    // clash with one in UpdateLine. An unreachable line has latency_ms as null, not a missing key.
    return struct_of(named({field("line", c.reference(kUpdateLine), kFlattened),
                            field("latency_ms", opt(u(P::U32)), kNone,
                                  " Round trip of `ping.txt` in ms; `None` when unreachable.")}));
}

TypeShape describe_app_update_info(TypeCollection& c) {
    // The keys keep their underscores, as no rule is set. manual_url is the one value that may be
    // null, and it has no omit attribute, so its key is always there.
    return struct_of(
        named({field("version", describe_text(c)), field("current_version", describe_text(c)), field("pub_date", describe_text(c)),
               field("notes", describe_text(c)), field("mandatory", u(P::Bool)), field("size", u(P::U64)),
               field("manual_url", opt_text(c), kNone,
                     " Browser download for this platform (DMG / setup.exe) on the best line.")}));
}

TypeShape describe_download_event(TypeCollection& c) {
    // Applies camelCase to the fields of a variant, which the enum's own attributes do not reach.
    // It is set on the two variants that have fields; Finished has none.
    TypeAttributes camel = attrs({{attr::kVariantRenameAllSerialize, std::string("camelCase")},
                                  {attr::kVariantRenameAllDeserialize, std::string("camelCase")}});
    // The enum itself has no naming rule, so event keeps the declared variant name:
    // {"event":"Started","data":{"contentLength":1024}}. An unknown length is null under the same
    // key, and Finished has no fields to put under data.
    return enum_of(
        {named_variant("Started", {field("content_length", opt(u(P::U64)))}, camel),
         named_variant("Progress", {field("chunk_length", u(P::Uptr))}, camel), unit_variant("Finished")},
        tagged({}, "event", "data"));
}

TypeShape describe_core_upgrade_report(TypeCollection& c) {
    return struct_of(named({field("upgraded", u(P::Bool), kNone,
                                  " False when the managed core was already at the latest version.")}));
}

// ---- settings -------------------------------------------------------------

TypeShape describe_ipallow(TypeCollection& c) {
    // Shape codes: t text, b bool, s list of text, and the primitives by
    // name; flags: D default, N omit if none, E omit if empty, W own
    // conversions, O type override.
    struct Row {
        std::string_view name;
        // A code unknown to the chain below leaves the field with a default-made shape and raises
        // no error, so a new code needs its branch there.
        std::string_view shape;
        // Letters may come in any order, and one that the switch does not know is skipped without
        // an error.
        std::string_view flags;
        std::string_view doc = {};
    };
    // Row order is field order in the settings record. As a worked row, webdav_url with "t" and
    // "DNWO" becomes nullable text with five attributes: field default, omit if none, the two
    // own-conversion marks and the override.
    static constexpr Row kRows[] = {
        {"app_log_level", "t", "O", " silent | error | warn | info | debug | trace"},
        {"app_log_max_size", "u64", "", " Maximum app log size in KiB."},
        {"app_log_max_count", "uptr", ""},
        {"language", "t", "O"},
        {"theme_mode", "t", "O", " `light` or `dark` or `system`"},
        {"tray_event", "t", "O"},
        {"env_type", "t", "O"},
        {"start_page", "t", "O"},
        {"startup_script", "t", "O"},
        {"traffic_graph", "b", ""},
        {"enable_memory_usage", "b", "", " show memory info (only for Clash Meta)"},
        {"enable_group_icon", "b", "N"},
        {"pause_render_traffic_stats_on_blur", "b", ""},
        {"common_tray_icon", "b", "N"},
        {"menu_icon", "t", "NO"},
        {"menu_order", "s", "NO"},
        {"proxy_group_tools_position", "t", "NO"},
        {"notice_position", "t", "NO"},
        {"collapse_navbar", "b", ""},
        {"sysproxy_tray_icon", "b", ""},
        {"tun_tray_icon", "b", ""},
        {"enable_tun_mode", "b", ""},
        {"enable_auto_launch", "b", ""},
        {"enable_silent_start", "b", ""},
        {"enable_system_proxy", "b", ""},
        {"enable_proxy_guard", "b", ""},
        {"enable_bypass_check", "b", ""},
        {"enable_dns_settings", "b", "",
         " Initial DNS override preference for profiles without a saved setting."},
        {"profile_dns_settings", "dns", "DEO"},
        {"use_default_bypass", "b", ""},
        {"system_proxy_bypass", "t", "O"},
        {"proxy_guard_duration", "u64", ""},
        {"proxy_auto_config", "b", ""},
        {"pac_file_content", "t", "O"},
        {"proxy_host", "t", "O"},
        {"theme_setting", "theme", ""},
        {"web_ui_list", "s", "O"},
        {"clash_core", "t", "NO"},
        {"hotkeys", "s", "NO", " format: {func},{key}"},
        {"enable_global_hotkey", "b", ""},
        {"home_cards", "json", "O"},
        {"auto_close_connection", "b", ""},
        {"auto_check_update", "b", ""},
        {"default_latency_test", "t", "O"},
        {"default_latency_timeout", "i16", ""},
        {"enable_auto_delay_detection", "b", ""},
        {"auto_delay_detection_interval_minutes", "u64", "", " 自动检测当前节点延迟的间隔（分钟）"},
        {"enable_builtin_enhanced", "b", ""},
        {"proxy_layout_column", "u8", ""},
        {"test_list", "tests", ""},
        {"auto_log_clean", "i32", "", " 0: 不清理; 1: 1天；2: 7天; 3: 30天; 4: 90天"},
        {"enable_auto_backup_schedule", "b", ""},
        {"auto_backup_interval_hours", "u64", "", " Automatic backup interval in hours"},
        {"auto_backup_on_change", "b", ""},
        {"pallow_mixed_port", "u16", ""},
        {"pallow_socks_port", "u16", ""},
        {"pallow_socks_enabled", "b", ""},
        {"pallow_port", "u16", ""},
        {"pallow_http_enabled", "b", ""},
        {"webdav_url", "t", "DNWO"},
        {"webdav_username", "t", "DNWO"},
        {"webdav_password", "t", "DNWO"},
        {"tray_proxy_groups_display_mode", "t", "NO"},
        {"tray_inline_outbound_modes", "b", ""},
        {"enable_auto_light_weight_mode", "b", ""},
        {"auto_light_weight_minutes", "u64", "", " 自动进入轻量模式的延迟（分钟）"},
        {"enable_hover_jump_navigator", "b", ""},
        {"hover_jump_navigator_delay", "u64", "", " 代理页面自动滚动延迟（毫秒）"},
        {"enable_external_controller", "b", ""},
    };
    std::vector<NamedField> fields;
    for (const Row& row : kRows) {
        TypeAttributes a;
        for (char f : row.flags) {
            switch (f) {
                case 'D':
                    a.emplace(std::string(attr::kFieldDefault), true);
                    break;
                case 'N':
                    a.emplace(std::string(attr::kSkipSerializingIf), std::string(attr::kIfNone));
                    break;
                // N and E fill the same attribute, and emplace keeps the value already there, so a
                // row may have only one of them. E belongs to profile_dns_settings, whose map is
                // never null but may be empty.
                case 'E':
                    a.emplace(std::string(attr::kSkipSerializingIf), std::string(attr::kIfEmptyMap));
                    break;
                // Reading and writing are marked together. The attributes say only that a
                // conversion exists, so the shape of such a field still shows plain nullable text.
                case 'W':
                    a.emplace(std::string(attr::kHasSerializeWith), true);
                    a.emplace(std::string(attr::kHasDeserializeWith), true);
                    break;
                case 'O':
                    a.emplace(std::string(attr::kTypeOverride), true);
                    break;
            }
        }
        TypeShape shape;
        // These codes are separate from the type texts read_type understands: b is boolean there,
        // and uptr is usize. dns is the one code whose result is not nullable; an ordered map,
        // empty when nothing is set, takes the place of null.
        const std::string_view s = row.shape;
        if (s == "t")
            shape = opt_text(c);
        else if (s == "b")
            shape = opt(u(P::Bool));
        else if (s == "s")
            shape = opt(text_list(c));
        else if (s == "u64")
            shape = opt(u(P::U64));
        else if (s == "uptr")
            shape = opt(u(P::Uptr));
        else if (s == "u16")
            shape = opt(u(P::U16));
        else if (s == "u8")
            shape = opt(u(P::U8));
        else if (s == "i16")
            shape = opt(u(P::I16));
        else if (s == "i32")
            shape = opt(u(P::I32));
        else if (s == "dns")
            shape = describe_text_map(c, own(kProfileDnsSettings), true);
        else if (s == "theme")
            shape = opt(c.reference(kIPallowTheme));
        else if (s == "json")
            shape = opt(c.reference(kJsonValue));
        else if (s == "tests")
            shape = opt(own_list(c, kIPallowTestItem));
        fields.push_back(field(std::string(row.name), std::move(shape), std::move(a), std::string(row.doc)));
    }
    // The default on the container covers the rows without D as well: settings that lack a key
    // still read.
    return struct_of(named(std::move(fields)), kDefaultContainer);
}

namespace {
// Each field is nullable text with the override, and the struct takes defaults for missing keys,
// so {} is a full value. Nulls are sent, as no omit attribute is set.
TypeShape overridden_texts(TypeCollection& c, std::initializer_list<std::string_view> names) {
    std::vector<NamedField> fields;
    for (auto name : names) fields.push_back(field(std::string(name), opt_text(c), kOverride));
    return struct_of(named(std::move(fields)), kDefaultContainer);
}
}  // namespace

TypeShape describe_ipallow_theme(TypeCollection& c) {
    return overridden_texts(c, {"primary_color", "secondary_color", "primary_text", "secondary_text",
                             "info_color", "error_color", "warning_color", "success_color", "font_family",
                             "css_injection"});
}

TypeShape describe_ipallow_test_item(TypeCollection& c) {
    return overridden_texts(c, {"uid", "name", "icon", "url"});
}

TypeShape describe_platform_pallow_fields(TypeCollection& c) {
    // The lambda makes each member nullable and passes true as the last argument of field, which
    // no other call in this file does. Building a member without it would lose both.
    auto member = [](std::string name, TypeShape inner) {
        return field(std::move(name), nullable(std::move(inner)), {}, {}, true);
    };
    // None of these names occurs in the rows of describe_ipallow, so merging the two replaces
    // nothing and appends six fields after enable_external_controller.
    return struct_of(
        named({member("tray_icon", describe_text(c)), member("pallow_redir_port", u(P::U16)),
               member("pallow_redir_enabled", u(P::Bool)), member("pallow_tproxy_port", u(P::U16)),
               member("pallow_tproxy_enabled", u(P::Bool)), member("enable_tray_speed", u(P::Bool))}));
}

// ---- profiles and DNS -----------------------------------------------------

TypeShape describe_iprofiles(TypeCollection& c) {
    // current comes first, so String is registered before PrfItem and, through it, the selection,
    // extra and option records. items may be null, which is different from an empty list.
    return struct_of(named({field("current", opt_text(c), kOverride),
                            field("items", opt(own_list(c, kPrfItem_)))}),
                     kDefaultContainer);
}

TypeShape describe_prf_item(TypeCollection& c) {
    // The declared name itype goes out as type; no naming rule is set here, so this key is the
    // only one that differs from its field.
    TypeAttributes type_key = merge(renamed("type"), kOverride);
    // Used for the optional texts whose key disappears when unset. uid, itype, name and file lack
    // the omit attribute and are sent as null.
    TypeAttributes omit_override = merge(kOmitIfNone, kOverride);
    // file_data is recorded without a shape and skipped in both directions, so it is listed in the
    // type but never part of its wire form.
    return struct_of(
        named(
            {field("uid", opt_text(c), kOverride),
             field("itype", opt_text(c), type_key, " enum value: remote | local | script | merge"),
             field("name", opt_text(c), kOverride), field("file", opt_text(c), kOverride),
             field("desc", opt_text(c), omit_override), field("url", opt_text(c), omit_override),
             field("selected", opt(own_list(c, kPrfSelected)), kOmitIfNone),
             field("extra", opt(c.reference(kPrfExtra)), kOmitIfNone), field("updated", opt(u(P::Uptr))),
             field("option", opt(c.reference(kPrfOption)), kOmitIfNone),
             field("home", opt_text(c), omit_override),
             field(
                 "owner", opt_text(c), omit_override,
                 " owner key \xe2\x80\x94 \"<email>\" or \"<email>#<service id>\" of the panel account the\n"
                 " app imported this profile for"),
             field(
                 "file_data", std::nullopt,
                 merge(attrs({{attr::kSkipSerializing, true}, {attr::kSkipDeserializing, true}}), kOverride),
                 " the file data")}),
        kDefaultContainer);
}

TypeShape describe_prf_option(TypeCollection& c) {
    TypeAttributes omit_override = merge(kOmitIfNone, kOverride);
    // The first seven options are left out when unset, while the last five, merge to groups, are
    // sent as null. A reader must accept both a missing key and null.
    return struct_of(
        named({field("user_agent", opt_text(c), omit_override),
               field("with_proxy", opt(u(P::Bool)), kOmitIfNone),
               field("self_proxy", opt(u(P::Bool)), kOmitIfNone),
               field("update_interval", opt(u(P::U64)), kOmitIfNone),
               field("timeout_seconds", opt(u(P::U64)), kOmitIfNone,
                     " HTTP request timeout in seconds\n default is 60 seconds"),
               field("danger_accept_invalid_certs", opt(u(P::Bool)), kOmitIfNone, " default is `false`"),
               field("allow_auto_update", opt(u(P::Bool)), kOmitIfNone),
               field("merge", opt_text(c), kOverride), field("script", opt_text(c), kOverride),
               field("rules", opt_text(c), kOverride), field("proxies", opt_text(c), kOverride),
               field("groups", opt_text(c), kOverride)}),
        kDefaultContainer);
}

TypeShape describe_prf_extra(TypeCollection& c) {
    return struct_of(named({field("upload", u(P::U64)), field("download", u(P::U64)),
                            field("total", u(P::U64)), field("expire", u(P::U64))}));
}

TypeShape describe_prf_selected(TypeCollection& c) {
    return struct_of(named({field("name", opt_text(c), kOverride), field("now", opt_text(c), kOverride)}),
                     kDefaultContainer);
}

TypeShape describe_profile_create(TypeCollection& c) {
    // The renamed type key matches the one in PrfItem, as does the option record, so a new profile
    // is described in the same terms as a stored one. Missing members are filled by the container
    // default.
    return struct_of(
        named({field("itype", opt_text(c), merge(renamed("type"), kOverride)),
               field("name", opt_text(c), kOverride), field("desc", opt_text(c), kOverride),
               field("url", opt_text(c), kOverride), field("option", opt(c.reference(kPrfOption)))}),
        kDefaultContainer);
}

TypeShape describe_profile_patch(TypeCollection& c) {
    // There is no uid member, so the profile to change has to be named outside the patch. Each
    // member is nullable, and none has an omit attribute, so a written patch shows null for what
    // is not set.
    return struct_of(named({field("itype", opt_text(c), merge(renamed("type"), kOverride)),
                            field("name", opt_text(c), kOverride), field("desc", opt_text(c), kOverride),
                            field("file", opt_text(c), kOverride), field("url", opt_text(c), kOverride),
                            field("selected", opt(own_list(c, kPrfSelected))),
                            field("extra", opt(c.reference(kPrfExtra))), field("updated", opt(u(P::Uptr))),
                            field("option", opt(c.reference(kPrfOption))),
                            field("owner", opt_text(c), kOverride,
                                  " Varro: panel account (email) this profile belongs to")}),
                     kDefaultContainer);
}

TypeShape describe_profile_selection(TypeCollection& c) {
    return struct_of(named({field("current", opt_text(c), kOverride)}), kDefaultContainer);
}

TypeShape describe_profile_dns_settings(TypeCollection& c) {
    // confirmation has three attributes from three sets: it may be missing on reading, is left out
    // on writing when there is none, and has the override. enabled has no default, so it must be
    // given.
    return struct_of(
        named({field("enabled", u(P::Bool)),
               field("confirmation", opt_text(c),
                     merge(merge(attrs({{attr::kFieldDefault, true}}), kOmitIfNone), kOverride))}));
}

TypeShape describe_dns_override_outcome(TypeCollection& c) {
    // The one status enum with the snake_case rule: ConfirmationRequired goes out as
    // confirmation_required, not confirmationRequired as the camelCase rule on the others would
    // have it.
    return enum_of({unit_variant("Applied"),
                    named_variant("ConfirmationRequired", {field("source", describe_text(c), kOverride)})},
                   tagged(rule("snake_case"), "status"));
}

}  // namespace norvane::bindings
