/*
 * Turns the service's JSON answers into typed records and turns those records back into text for
 * diagnostics and messages. The parse functions take a whole text and hand a reader to the
 * matching read function; read functions for larger records call those for the records nested in
 * them, all on the same reader. Each object reader ties three things together by position: its key
 * list, the mask of required keys and the branch that stores a value. The first error is returned
 * upwards unchanged, and fields stored before it stay written in the output record. The text
 * functions work from finished records and cannot fail on their content.
 */
#include "libs/service-ipc/protocol.hpp"

#include <fmt/format.h>

#include <array>

#include "libs/service-ipc/json_support.hpp"

namespace norvane::service_ipc {

using controller::read_u16;
using controller::read_u32;
using controller::read_u64;
using detail::JsonReader;

namespace {

// Builds the mask of required keys from their positions in a reader's key list: bits({0, 2}) gives
// 1 + 4 = 5. Positions must stay within 0 to 63. The shifted one is 64 bits wide, since a plain
// int could not carry the higher positions.
constexpr std::uint64_t bits(std::initializer_list<int> idx) {
    std::uint64_t b = 0;
    for (int i : idx) b |= std::uint64_t{1} << i;
    return b;
}

// Writes an optional the way the diagnostic forms show it: an empty one gives None, the number 3
// gives Some(3), and the string crash gives Some("crash"). The compile-time branch exists because
// only strings need quoting.
template <class T>
std::string opt(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, std::string>) {
        return fmt::format("Some({})", detail::debug_quote(*v));
    } else {
        return fmt::format("Some({})", *v);
    }
}

// The order must match the enumerators of ServiceLifecycleState, because the position is cast to
// the enum when reading and the enum indexes this array when printing. A new state has to be added
// to both at the same place.
constexpr std::array<std::string_view, 5> kStateNames{"Starting", "Running", "RecoveringCore",
                                                      "RecoveringIpc", "Fatal"};

// Matches the string against kStateNames with its exact case, so "running" is refused as an
// unknown variant. The output is assigned only once a name has matched.
Status read_lifecycle_state(JsonReader& r, ServiceLifecycleState& out) {
    auto idx = detail::read_tag(r, kStateNames);
    if (!idx) return std::unexpected(std::move(idx.error()));
    out = static_cast<ServiceLifecycleState>(*idx);
    return {};
}

}  // namespace

// Three conditions must hold together. With client protocol 2.6 and a minimum service revision of
// 5, a service at epoch 2, revision 9 asking for clients from 0 passes; revision 4 is too old, and
// a service asking for clients from 7 shuts this one out. A newer service revision alone is no
// obstacle.
bool protocol_compatible(const ProtocolInfo& info) {
    return info.protocol.epoch == kProtocolEpoch && info.protocol.revision >= kMinServiceRevision &&
           info.min_client_revision <= kProtocolRevision;
}

// Indexes the name array without a range check, so the state must be one of the declared
// enumerators.
std::string_view service_lifecycle_state_name(ServiceLifecycleState state) {
    return kStateNames[static_cast<std::size_t>(state)];
}

Status read_protocol_version(JsonReader& r, ProtocolVersion& out) {
    static constexpr std::array<std::string_view, 2> keys{"epoch", "revision"};
    if (auto s = r.begin_object("struct ProtocolVersion"); !s) return s;
    // The index passed to the lambda is the key's position in the list above, so the keys, the
    // mask and the branches must be changed together. Both numbers are limited to 16 bits: an
    // epoch of 65536 is an error and is not wrapped to 0.
    return detail::read_fields(r, keys, bits({0, 1}), [&](std::size_t i) {
        return i == 0 ? read_u16(r, out.epoch) : read_u16(r, out.revision);
    });
}

Status read_protocol_info(JsonReader& r, ProtocolInfo& out) {
    static constexpr std::array<std::string_view, 3> keys{"build_version", "protocol", "min_client_revision"};
    if (auto s = r.begin_object("struct ProtocolInfo"); !s) return s;
    // All three keys are required. The nested protocol object is read in place from the same
    // reader, so a failure inside it ends this record too.
    return detail::read_fields(r, keys, bits({0, 1, 2}), [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                return controller::read_into(r, out.build_version);
            case 1:
                return read_protocol_version(r, out.protocol);
            default:
                return read_u16(r, out.min_client_revision);
        }
    });
}

Status read_service_status_snapshot(JsonReader& r, ServiceStatusSnapshot& out) {
    static constexpr std::array<std::string_view, 11> keys{
        "is_active",          "active_generation", "service_state",
        "core_pid",           "core_started_at",   "last_core_exit_reason",
        "restart_count",      "last_recovery_at",  "desired_core_should_be_running",
        "desired_generation", "desired_updated_at"};
    if (auto s = r.begin_object("struct ServiceStatusSnapshot"); !s) return s;
    // Only positions 0, 2, 6, 8, 9 and 10 are required. The other five are the optional fields,
    // which come out empty whether the key is left out or holds null. Giving a key a new position
    // means renumbering both the mask and the cases.
    return detail::read_fields(r, keys, bits({0, 2, 6, 8, 9, 10}), [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                return controller::read_into(r, out.is_active);
            case 1:
                return detail::read_optional(r, out.active_generation, read_u64);
            case 2:
                return read_lifecycle_state(r, out.service_state);
            case 3:
                return detail::read_optional(r, out.core_pid, read_u32);
            case 4:
                return detail::read_optional(r, out.core_started_at, read_u64);
            case 5:
                // No read_optional here, unlike the numeric optionals: read_into takes the
                // optional string itself and accepts null for it.
                return controller::read_into(r, out.last_core_exit_reason);
            case 6:
                return read_u32(r, out.restart_count);
            case 7:
                return detail::read_optional(r, out.last_recovery_at, read_u64);
            case 8:
                return controller::read_into(r, out.desired_core_should_be_running);
            case 9:
                return read_u64(r, out.desired_generation);
            default:
                return read_u64(r, out.desired_updated_at);
        }
    });
}

// The state member decides which alternative to build, yet it may come after reason in the object.
// The members are therefore held first and looked up by name, instead of being handled in the
// order they arrive. A missing state, or one given twice even with equal values, is an error.
Status read_core_availability(JsonReader& r, CoreAvailability& out) {
    static constexpr std::array<std::string_view, 4> tags{"ready", "missing", "rejected", "digest_mismatch"};
    auto members = detail::hold_members(r, "internally tagged enum CoreAvailability");
    if (!members) return std::unexpected(std::move(members.error()));
    auto tag_at = detail::find_held(r, *members, "state");
    if (!tag_at) return std::unexpected(std::move(tag_at.error()));
    if (!*tag_at) return std::unexpected(detail::missing(r, "state"));
    // A second reader is set on the held value of state, because the main reader has already gone
    // through the object.
    auto tr = detail::reader_at(r, (*members)[**tag_at]);
    auto tag = detail::read_tag(tr, tags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The case numbers are positions in the tags array. Position 2, rejected, is the one that
    // leaves the switch and goes on to need a reason; for the others a reason member is not looked
    // at.
    switch (*tag) {
        case 0:
            out = CoreReady{};
            return {};
        case 1:
            out = CoreMissing{};
            return {};
        case 3:
            out = CoreDigestMismatch{};
            return {};
        default:
            break;
    }
    auto reason_at = detail::find_held(r, *members, "reason");
    if (!reason_at) return std::unexpected(std::move(reason_at.error()));
    if (!*reason_at) return std::unexpected(detail::missing(r, "reason"));
    auto rr = detail::reader_at(r, (*members)[**reason_at]);
    // Filled as a local first, so a reason that cannot be read leaves the caller's value as it
    // was.
    CoreRejected rejected;
    if (auto s = controller::read_into(rr, rejected.reason); !s) return s;
    out = std::move(rejected);
    return {};
}

Status read_core_inspection(JsonReader& r, CoreInspection& out) {
    static constexpr std::array<std::string_view, 2> keys{"name", "availability"};
    if (auto s = r.begin_object("struct CoreInspection"); !s) return s;
    // Both keys are required. Availability goes to its own reader, as its shape depends on the tag
    // inside it.
    return detail::read_fields(r, keys, bits({0, 1}), [&](std::size_t i) -> Status {
        return i == 0 ? controller::read_into(r, out.name) : read_core_availability(r, out.availability);
    });
}

Status read_installation_status(JsonReader& r, InstallationStatus& out) {
    static constexpr std::array<std::string_view, 4> keys{"service_sha256", "protocol", "cores", "core_busy"};
    if (auto s = r.begin_object("struct InstallationStatus"); !s) return s;
    return detail::read_fields(r, keys, bits({0, 1, 2, 3}), [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                return controller::read_into(r, out.service_sha256);
            case 1:
                return read_protocol_info(r, out.protocol);
            case 2: {
                if (auto s = r.begin_array("a sequence"); !s) return s;
                // Entries already in the record are dropped, so reading into a used one does not
                // mix old and new cores.
                out.cores.clear();
                while (true) {
                    auto more = r.next_element();
                    if (!more) return std::unexpected(std::move(more.error()));
                    // The end of the array returns from the lambda, not just from the loop. That
                    // is the successful way out of this case, so control does not run on into the
                    // default branch. An empty array leaves the list empty.
                    if (!*more) return {};
                    CoreInspection item;
                    if (auto s = read_core_inspection(r, item); !s) return s;
                    out.cores.push_back(std::move(item));
                }
            }
            default:
                return controller::read_into(r, out.core_busy);
        }
    });
}

Status read_installation_verification_error(JsonReader& r, InstallationVerificationError& out) {
    static constexpr std::array<std::string_view, 1> keys{"status"};
    if (auto s = r.begin_object("struct InstallationVerificationError"); !s) return s;
    // With a single key the index carries no information, so the lambda ignores it.
    return detail::read_fields(r, keys, bits({0}),
                               [&](std::size_t) { return read_installation_status(r, out.status); });
}

// The four parse functions differ only in the record type and the reader they pair; what counts as
// a valid record is decided by the read functions above.
Result<ProtocolInfo> parse_protocol_info(std::string_view text) {
    return detail::read_whole<ProtocolInfo>(text, read_protocol_info);
}
Result<ServiceStatusSnapshot> parse_service_status_snapshot(std::string_view text) {
    return detail::read_whole<ServiceStatusSnapshot>(text, read_service_status_snapshot);
}
Result<InstallationStatus> parse_installation_status(std::string_view text) {
    return detail::read_whole<InstallationStatus>(text, read_installation_status);
}
Result<InstallationVerificationError> parse_installation_verification_error(std::string_view text) {
    return detail::read_whole<InstallationVerificationError>(text, read_installation_verification_error);
}

std::string debug_string(const ProtocolVersion& v) {
    return fmt::format("ProtocolVersion {{ epoch: {}, revision: {} }}", v.epoch, v.revision);
}

std::string debug_string(const ProtocolInfo& v) {
    return fmt::format("ProtocolInfo {{ build_version: {}, protocol: {}, min_client_revision: {} }}",
                       detail::debug_quote(v.build_version), debug_string(v.protocol), v.min_client_revision);
}

// The doubled braces are fmt's escape for literal ones. Arguments are matched to placeholders by
// order, so a field added to the text needs its argument at the same place.
std::string debug_string(const ServiceStatusSnapshot& v) {
    return fmt::format(
        "ServiceStatusSnapshot {{ is_active: {}, active_generation: {}, service_state: {}, core_pid: {}, "
        "core_started_at: {}, last_core_exit_reason: {}, restart_count: {}, last_recovery_at: {}, "
        "desired_core_should_be_running: {}, desired_generation: {}, desired_updated_at: {} }}",
        v.is_active, opt(v.active_generation), service_lifecycle_state_name(v.service_state), opt(v.core_pid),
        opt(v.core_started_at), opt(v.last_core_exit_reason), v.restart_count, opt(v.last_recovery_at),
        v.desired_core_should_be_running, v.desired_generation, v.desired_updated_at);
}

// The last return stands for the one alternative not tested before it. A further alternative in
// the variant would also print as DigestMismatch unless it gets its own test.
std::string debug_string(const CoreAvailability& v) {
    if (std::holds_alternative<CoreReady>(v)) return "Ready";
    if (std::holds_alternative<CoreMissing>(v)) return "Missing";
    if (auto* r = std::get_if<CoreRejected>(&v))
        return fmt::format("Rejected {{ reason: {} }}", detail::debug_quote(r->reason));
    return "DigestMismatch";
}

std::string debug_string(const CoreInspection& v) {
    return fmt::format("CoreInspection {{ name: {}, availability: {} }}", detail::debug_quote(v.name),
                       debug_string(v.availability));
}

std::string debug_string(const InstallationStatus& v) {
    std::string cores;
    for (std::size_t i = 0; i < v.cores.size(); ++i) {
        // The separator goes before each entry but the first, so one core has no stray comma and
        // no cores gives "cores: []".
        if (i) cores += ", ";
        cores += debug_string(v.cores[i]);
    }
    return fmt::format(
        "InstallationStatus {{ service_sha256: {}, protocol: {}, cores: [{}], core_busy: {} }}",
        detail::debug_quote(v.service_sha256), debug_string(v.protocol), cores, v.core_busy);
}

std::string debug_string(const InstallationVerificationError& v) {
    return fmt::format("InstallationVerificationError {{ status: {} }}", debug_string(v.status));
}

// Cores keep the order of the status. Names and reasons are inserted as they are, without the
// quoting of the diagnostic form, giving for example "; b: rejected: unsigned". A ready core
// matches no branch and adds nothing, so the bare sentence remains when none has a problem.
std::string display_text(const InstallationVerificationError& e) {
    std::string out = "installation finished without satisfying the requested service and cores";
    for (const auto& core : e.status.cores) {
        if (std::holds_alternative<CoreMissing>(core.availability)) {
            out += fmt::format("; {}: missing", core.name);
        } else if (auto* r = std::get_if<CoreRejected>(&core.availability)) {
            out += fmt::format("; {}: rejected: {}", core.name, r->reason);
        } else if (std::holds_alternative<CoreDigestMismatch>(core.availability)) {
            out += fmt::format("; {}: digest mismatch", core.name);
        }
    }
    return out;
}

}  // namespace norvane::service_ipc
