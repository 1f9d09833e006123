/*
 * Converts session messages between JSON and C++ values in both directions, and renders them as
 * debug text with tokens left out. Replies are read from text through JsonReader; a tagged record
 * is held whole first, then its tag picks which fields are read. Requests are built and read as
 * JsonValue trees: the serialize functions fill keys of a request object, and the from_json
 * functions check the fields one by one, stopping at the first failure. Path rules are a separate
 * step: runtime_payload_from_json does not apply them, so check_runtime_payload_paths has to be
 * called on its result.
 */
#include "libs/service-ipc/session.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <span>

#include "libs/service-ipc/json_support.hpp"

namespace norvane::service_ipc {

using controller::read_u64;
using detail::HeldMember;
using detail::JsonReader;
using values::JsonValue;

namespace {

// The tag is an index into the list of names the caller passed, so its meaning depends on that
// list's order. The members stay unread until the variant is known, which lets the tag stand
// anywhere in the object, even after the fields it governs.
struct Tagged {
    std::size_t tag = 0;
    std::vector<HeldMember> members;
};

// The steps every internally tagged record shares: the object is read whole,
// its tag found (missing or repeated refused) and read against the tags.
Result<Tagged> read_tagged(JsonReader& r, std::string_view expected, std::string_view tag_key,
                           std::span<const std::string_view> tags) {
    auto members = detail::hold_members(r, expected);
    if (!members) return std::unexpected(std::move(members.error()));
    // The lookup has three results: a failure, success with nothing found, and an index. Hence the
    // two tests here, and the double dereference to reach the index.
    auto at = detail::find_held(r, *members, tag_key);
    if (!at) return std::unexpected(std::move(at.error()));
    if (!*at) return std::unexpected(detail::missing(r, tag_key));
    auto tr = detail::reader_at(r, (*members)[**at]);
    auto tag = detail::read_tag(tr, tags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    return Tagged{*tag, std::move(*members)};
}

// A required field of a variant, read from the held members.
template <class Read>
Status read_held_field(const JsonReader& r, const Tagged& t, std::string_view key, Read&& read) {
    // Works on the held members, so fields may be read in an order other than that of the text. A
    // member no variant asks for is left unread and raises no error here.
    auto at = detail::find_held(r, t.members, key);
    if (!at) return std::unexpected(std::move(at.error()));
    if (!*at) return std::unexpected(detail::missing(r, key));
    auto fr = detail::reader_at(r, t.members[**at]);
    return read(fr);
}

// Reads a reply whose data may be null: null gives an empty optional, anything else must be a
// complete T. The outer Result tells a failed read from a valid but empty answer, so callers have
// to test both levels.
template <class T, class Read>
Result<std::optional<T>> read_data(std::string_view text, Read&& read) {
    JsonReader r(text);
    auto null = r.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    std::optional<T> out;
    if (!*null) {
        // Read into a local first, so out is set only after the whole value was accepted.
        T v{};
        if (auto s = read(r, v); !s) return std::unexpected(std::move(s.error()));
        out = std::move(v);
    }
    // Runs after null as well as after a value, so neither is returned unless the reader also
    // finishes without error.
    if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
    return out;
}

// Shows whether a value is set without showing the value.
std::string redacted_if(const std::optional<std::string>& v) {
    return v ? "Some(<redacted>)" : "None";
}

// Field reads of request records from a parsed value (the service's side).
Result<const JsonValue*> member(const JsonValue& obj, std::string_view key) {
    // In nlohmann's JSON, find on a value that is not an object returns end, so a wrong container
    // is reported as a missing field. Callers that want a type error run need_object first. The
    // pointer returned points into obj and is valid only while obj lives unchanged.
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
    return &*it;
}

Result<std::string> string_member(const JsonValue& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (!(*m)->is_string())
        return fail(fmt::format("invalid type: {}, expected a string", values::describe_json_value(**m)));
    return (*m)->get<std::string>();
}

// Reads an unsigned integer no larger than max. With max UINT32_MAX, 4294967295 passes and
// 4294967296 is refused.
Result<std::uint64_t> u64_member(const JsonValue& obj, std::string_view key, std::uint64_t max = UINT64_MAX) {
    auto m = member(obj, key);
    if (!m) return std::unexpected(std::move(m.error()));
    // The type test comes first, so the conversion sees only unsigned integers; -1 and 1.0 are
    // refused. A tree built in C++ from a signed int is refused too, even if the number is
    // positive. Any limit other than UINT64_MAX is called u32 in the message, so a new limit needs
    // its own wording.
    if (!(*m)->is_number_unsigned() || (*m)->get<std::uint64_t>() > max)
        return fail(fmt::format("invalid value: {}, expected {}", values::describe_json_value(**m),
                                max == UINT64_MAX ? "u64" : "u32"));
    return (*m)->get<std::uint64_t>();
}

Status need_object(const JsonValue& v, std::string_view expected) {
    if (!v.is_object())
        return fail(fmt::format("invalid type: {}, expected {}", values::describe_json_value(v), expected));
    return {};
}

}  // namespace

// ---- reply readers ----

Status read_owner_session_handle(JsonReader& r, OwnerSessionHandle& out) {
    static constexpr std::array<std::string_view, 1> keys{"generation"};
    if (auto s = r.begin_object("struct OwnerSessionHandle"); !s) return s;
    return detail::read_fields(r, keys, 1, [&](std::size_t) { return read_u64(r, out.generation); });
}

Status read_proxy_apply_outcome(JsonReader& r, ProxyApplyOutcome& out) {
    // The positions are used as numbers below: 0 and 1 return early, and what is left is
    // direct_fallback. Reordering the names means changing those tests.
    static constexpr std::array<std::string_view, 3> tags{"not_requested", "applied", "direct_fallback"};
    auto t = read_tagged(r, "internally tagged enum ProxyApplyOutcome", "status", tags);
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->tag == 0) {
        out = ProxyNotRequested{};
        return {};
    }
    if (t->tag == 1) {
        out = ProxyApplied{};
        return {};
    }
    // Filled locally and moved to out only on success, so a missing or malformed message leaves
    // out as it was.
    ProxyDirectFallback v;
    if (auto s = read_held_field(r, *t, "message",
                                 [&](JsonReader& fr) { return controller::read_into(fr, v.message); });
        !s)
        return s;
    out = std::move(v);
    return {};
}

Status read_start_clash_result(JsonReader& r, StartClashResult& out) {
    static constexpr std::array<std::string_view, 2> keys{"session", "proxy_outcome"};
    if (auto s = r.begin_object("struct StartClashResult"); !s) return s;
    // The index given to the callback is the key's position in keys, so 0 is the session and 1 the
    // proxy outcome, whichever comes first in the text.
    return detail::read_fields(r, keys, 3, [&](std::size_t i) {
        return i == 0 ? read_owner_session_handle(r, out.session)
                      : read_proxy_apply_outcome(r, out.proxy_outcome);
    });
}

Status read_stage_rejection(JsonReader& r, StageRejection& out) {
    // Must keep the same order as the list in stage_rejection_json, and as the case numbers below.
    static constexpr std::array<std::string_view, 4> tags{"core_not_running", "core_path_changed",
                                                          "runtime_unwritable", "core_restarted"};
    auto t = read_tagged(r, "internally tagged enum StageRejection", "reason", tags);
    if (!t) return std::unexpected(std::move(t.error()));
    switch (t->tag) {
        case 0:
            out = CoreNotRunning{};
            return {};
        case 1:
            out = CorePathChanged{};
            return {};
        case 3:
            out = CoreRestarted{};
            return {};
        // Only tag 2, runtime_unwritable, gets here. It is the one rejection with a field, which
        // is read after the switch.
        default:
            break;
    }
    RuntimeUnwritable v;
    if (auto s = read_held_field(r, *t, "detail",
                                 [&](JsonReader& fr) { return controller::read_into(fr, v.detail); });
        !s)
        return s;
    out = std::move(v);
    return {};
}

Status read_stage_runtime_outcome(JsonReader& r, StageRuntimeOutcome& out) {
    static constexpr std::array<std::string_view, 2> tags{"staged", "restart_required"};
    auto t = read_tagged(r, "internally tagged enum StageRuntimeOutcome", "outcome", tags);
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->tag == 0) {
        StageStaged v;
        if (auto s =
                read_held_field(r, *t, "config_path",
                                [&](JsonReader& fr) { return controller::read_into(fr, v.config_path); });
            !s)
            return s;
        out = std::move(v);
        return {};
    }
    StageRestartRequired v;
    // The key "reason" occurs on two levels: here it names a nested object, whose own tag is also
    // called "reason". A full record looks like
    // {"outcome":"restart_required","reason":{"reason":"core_restarted"}}.
    if (auto s = read_held_field(r, *t, "reason",
                                 [&](JsonReader& fr) { return read_stage_rejection(fr, v.reason); });
        !s)
        return s;
    out = std::move(v);
    return {};
}

Status read_runtime_file_outcome(JsonReader& r, RuntimeFileOutcome& out) {
    static constexpr std::array<std::string_view, 2> tags{"chunk", "absent"};
    auto t = read_tagged(r, "internally tagged enum RuntimeFileOutcome", "outcome", tags);
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->tag == 1) {
        out = RuntimeFileAbsent{};
        return {};
    }
    RuntimeFileChunk v;
    if (auto s =
            read_held_field(r, *t, "hex", [&](JsonReader& fr) { return controller::read_into(fr, v.hex); });
        !s)
        return s;
    if (auto s = read_held_field(r, *t, "len", [&](JsonReader& fr) { return read_u64(fr, v.len); }); !s)
        return s;
    // Unlike hex and len, this member may be left out, so it is looked up directly instead of
    // through read_held_field, which would report it as missing. When absent, v.mtime_ns stays
    // unset.
    auto at = detail::find_held(r, t->members, "mtime_ns");
    if (!at) return std::unexpected(std::move(at.error()));
    if (*at) {
        auto fr = detail::reader_at(r, t->members[**at]);
        if (auto s = detail::read_optional(fr, v.mtime_ns, read_u64); !s) return s;
    }
    out = std::move(v);
    return {};
}

Result<std::optional<StartClashResult>> deserialize_start_clash_result(std::string_view text) {
    return read_data<StartClashResult>(text, read_start_clash_result);
}
Result<std::optional<ProxyApplyOutcome>> deserialize_proxy_apply_outcome(std::string_view text) {
    return read_data<ProxyApplyOutcome>(text, read_proxy_apply_outcome);
}
Result<std::optional<StageRuntimeOutcome>> deserialize_stage_runtime_outcome(std::string_view text) {
    return read_data<StageRuntimeOutcome>(text, read_stage_runtime_outcome);
}
Result<std::optional<RuntimeFileOutcome>> deserialize_runtime_file_outcome(std::string_view text) {
    return read_data<RuntimeFileOutcome>(text, read_runtime_file_outcome);
}
// This and the next function return a plain value: unlike the four above, their result type has no
// room for an empty answer.
Result<OwnerSessionHandle> deserialize_owner_session_handle(std::string_view text) {
    return detail::read_whole<OwnerSessionHandle>(text, read_owner_session_handle);
}
Result<StageRejection> deserialize_stage_rejection(std::string_view text) {
    return detail::read_whole<StageRejection>(text, read_stage_rejection);
}

// ---- reply writers ----

JsonValue proxy_apply_outcome_json(const ProxyApplyOutcome& v) {
    // nlohmann's JSON turns a braced list of pairs that each begin with a string into an object,
    // so the doubled braces matter even for a single key.
    if (std::holds_alternative<ProxyNotRequested>(v)) return JsonValue{{"status", "not_requested"}};
    if (std::holds_alternative<ProxyApplied>(v)) return JsonValue{{"status", "applied"}};
    return JsonValue{{"status", "direct_fallback"}, {"message", std::get<ProxyDirectFallback>(v).message}};
}

JsonValue stage_rejection_json(const StageRejection& v) {
    static constexpr std::array<std::string_view, 4> tags{"core_not_running", "core_path_changed",
                                                          "runtime_unwritable", "core_restarted"};
    // Uses the variant's index as the position in tags, so the alternatives of StageRejection have
    // to be declared in this order. A new alternative needs a new name here, or the index would
    // run past the array.
    JsonValue out{{"reason", std::string(tags[v.index()])}};
    if (auto* u = std::get_if<RuntimeUnwritable>(&v)) out["detail"] = u->detail;
    return out;
}

JsonValue stage_runtime_outcome_json(const StageRuntimeOutcome& v) {
    if (auto* s = std::get_if<StageStaged>(&v))
        return JsonValue{{"outcome", "staged"}, {"config_path", s->config_path}};
    return JsonValue{{"outcome", "restart_required"},
                     {"reason", stage_rejection_json(std::get<StageRestartRequired>(v).reason)}};
}

JsonValue runtime_file_outcome_json(const RuntimeFileOutcome& v) {
    if (std::holds_alternative<RuntimeFileAbsent>(v)) return JsonValue{{"outcome", "absent"}};
    const auto& c = std::get<RuntimeFileChunk>(v);
    JsonValue out{{"outcome", "chunk"}, {"hex", c.hex}, {"len", c.len}};
    // The key is always written, with null for an unknown time, so a chunk has the same set of
    // keys every time.
    out["mtime_ns"] = c.mtime_ns ? JsonValue(*c.mtime_ns) : JsonValue(nullptr);
    return out;
}

JsonValue start_clash_result_json(const StartClashResult& v) {
    return JsonValue{{"session", {{"generation", v.session.generation}}},
                     {"proxy_outcome", proxy_apply_outcome_json(v.proxy_outcome)}};
}

std::string debug_string(const ProxyApplyOutcome& v) {
    if (std::holds_alternative<ProxyNotRequested>(v)) return "NotRequested";
    if (std::holds_alternative<ProxyApplied>(v)) return "Applied";
    return fmt::format("DirectFallback {{ message: {} }}",
                       detail::debug_quote(std::get<ProxyDirectFallback>(v).message));
}

std::string debug_string(const StageRejection& v) {
    // Goes by the variant's index, so it depends on the same order as the tags in
    // stage_rejection_json. Anything past 2 prints as CoreRestarted, so a new alternative needs
    // its own case.
    switch (v.index()) {
        case 0:
            return "CoreNotRunning";
        case 1:
            return "CorePathChanged";
        case 2:
            return fmt::format("RuntimeUnwritable {{ detail: {} }}",
                               detail::debug_quote(std::get<RuntimeUnwritable>(v).detail));
        default:
            return "CoreRestarted";
    }
}

std::string debug_string(const StageRuntimeOutcome& v) {
    if (auto* s = std::get_if<StageStaged>(&v))
        return fmt::format("Staged {{ config_path: {} }}", detail::debug_quote(s->config_path));
    // Delegates to the overload for StageRejection, so the nested reason prints the same way as it
    // does alone.
    return fmt::format("RestartRequired {{ reason: {} }}",
                       debug_string(std::get<StageRestartRequired>(v).reason));
}

// ---- requests ----

OwnerIdentity current_owner_identity() {
    // These are the real ids, not the effective ones: a process running set-user-ID reports the
    // user who started it.
    return UnixIdentity{static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())};
}

// The variant's name is the single key around its fields, as in {"Unix":{"uid":1001,"gid":100}}.
// owner_credentials_from_json relies on there being exactly one key.
JsonValue owner_identity_json(const OwnerIdentity& v) {
    if (auto* w = std::get_if<WindowsIdentity>(&v)) return JsonValue{{"Windows", {{"sid", w->sid}}}};
    const auto& u = std::get<UnixIdentity>(v);
    return JsonValue{{"Unix", {{"uid", u.uid}, {"gid", u.gid}}}};
}

JsonValue owner_credentials_json(const OwnerCredentials& v) {
    JsonValue out{{"identity", owner_identity_json(v.identity)}, {"app_data_dir", v.app_data_dir}};
    // A missing token is written as null, not dropped, because owner_credentials_from_json refuses
    // an object without the key.
    out["token"] = v.token ? JsonValue(*v.token) : JsonValue(nullptr);
    return out;
}

JsonValue runtime_payload_json(const RuntimePayload& v) {
    // Started as an array so that an empty list is written as [] and not null;
    // runtime_payload_from_json accepts only arrays here.
    JsonValue assets = JsonValue::array();
    for (const auto& a : v.assets) assets.push_back({{"source", a.source}, {"destination", a.destination}});
    JsonValue providers = JsonValue::array();
    for (const auto& p : v.remote_providers)
        providers.push_back({{"destination", p.destination}, {"url", p.url}});
    return JsonValue{{"yaml", v.yaml},
                     {"assets", std::move(assets)},
                     {"remote_providers", std::move(providers)},
                     {"core_path", v.core_path}};
}

// Like the serialize functions below, it sets one key in the caller's request and replaces what
// was there. The request must be an object or null, since nlohmann's JSON throws when a string key
// is used on another type.
void serialize_owner_credentials(JsonValue& request, const OwnerCredentials& v) {
    request["credentials"] = owner_credentials_json(v);
}

void serialize_session_handle(JsonValue& request, const SessionHandleRequest& v) {
    request["session"] = JsonValue{{"generation", v.generation}, {"token", v.token}};
}

// The caller picks the key, so the same record can sit at the top of a request or inside another
// payload, as serialize_start_core_request does with "runtime".
void serialize_runtime_payload(JsonValue& request, const RuntimePayload& v, std::string_view key) {
    request[std::string(key)] = runtime_payload_json(v);
}

void serialize_start_core_request(JsonValue& request, const StartClashPayload& v) {
    JsonValue payload = JsonValue::object();
    serialize_runtime_payload(payload, v.runtime, "runtime");
    payload["proposed_session_token"] = v.proposed_session_token;
    payload["macos_proxy"] = v.macos_proxy ? *v.macos_proxy : JsonValue(nullptr);
    // The file request and the writer payload use the key "payload" as well, so a request can
    // carry only one of the three; a later call replaces the earlier one.
    request["payload"] = std::move(payload);
}

void serialize_runtime_file_request(JsonValue& request, const RuntimeFileRequest& v) {
    request["payload"] = JsonValue{{"destination", v.destination}, {"offset", v.offset}};
}

void serialize_writer_payload(JsonValue& request, const WriterPayload& v) {
    request["payload"] = JsonValue{
        {"directory", v.directory}, {"max_log_size", v.max_log_size}, {"max_log_files", v.max_log_files}};
}

Result<OwnerCredentials> owner_credentials_from_json(const JsonValue& v) {
    if (auto s = need_object(v, "struct OwnerCredentials"); !s) return std::unexpected(std::move(s.error()));
    OwnerCredentials out;
    auto id = member(v, "identity");
    if (!id) return std::unexpected(std::move(id.error()));
    // Requiring exactly one key makes the choice of variant unambiguous: with both Windows and
    // Unix present, neither is taken. The object test also has to pass before begin() and key()
    // are used below.
    if (!(*id)->is_object() || (*id)->size() != 1) return fail("invalid type: expected enum OwnerIdentity");
    auto variant = (*id)->begin();
    const std::string& name = variant.key();
    const JsonValue& fields = variant.value();
    // The fields are not tested for being an object first, so {"Unix":5} fails with a missing uid.
    if (name == "Windows") {
        auto sid = string_member(fields, "sid");
        if (!sid) return std::unexpected(std::move(sid.error()));
        out.identity = WindowsIdentity{*sid};
    } else if (name == "Unix") {
        // The limit makes the narrowing casts below lossless: an id of 4294967296 is refused here,
        // where the cast would have turned it into 0.
        auto uid = u64_member(fields, "uid", UINT32_MAX);
        if (!uid) return std::unexpected(std::move(uid.error()));
        auto gid = u64_member(fields, "gid", UINT32_MAX);
        if (!gid) return std::unexpected(std::move(gid.error()));
        out.identity = UnixIdentity{static_cast<std::uint32_t>(*uid), static_cast<std::uint32_t>(*gid)};
    } else {
        return fail(fmt::format("unknown variant `{}`, expected `Windows` or `Unix`", name));
    }
    auto dir = string_member(v, "app_data_dir");
    if (!dir) return std::unexpected(std::move(dir.error()));
    out.app_data_dir = *dir;
    // Three cases: a missing key is an error, null means no token, and a string is taken as it is,
    // even when empty. Any other type is refused.
    auto token = member(v, "token");
    if (!token) return std::unexpected(std::move(token.error()));
    if (!(*token)->is_null()) {
        if (!(*token)->is_string()) return fail("invalid type: expected a string or null for `token`");
        out.token = (*token)->get<std::string>();
    }
    return out;
}

Result<SessionHandleRequest> session_handle_from_json(const JsonValue& v) {
    if (auto s = need_object(v, "struct SessionHandleRequest"); !s)
        return std::unexpected(std::move(s.error()));
    auto gen = u64_member(v, "generation");
    if (!gen) return std::unexpected(std::move(gen.error()));
    auto token = string_member(v, "token");
    if (!token) return std::unexpected(std::move(token.error()));
    return SessionHandleRequest{*gen, *token};
}

// Checks presence and types only, in the order yaml, core_path, assets, remote_providers, so with
// several faults just the first is reported.
Result<RuntimePayload> runtime_payload_from_json(const JsonValue& v) {
    if (auto s = need_object(v, "struct RuntimePayload"); !s) return std::unexpected(std::move(s.error()));
    RuntimePayload out;
    auto yaml = string_member(v, "yaml");
    if (!yaml) return std::unexpected(std::move(yaml.error()));
    out.yaml = *yaml;
    auto core = string_member(v, "core_path");
    if (!core) return std::unexpected(std::move(core.error()));
    out.core_path = *core;
    // Both lists hold objects with a destination and one more string, so one loop reads them; the
    // list's name picks the second key and the target vector.
    for (std::string_view list : {"assets", "remote_providers"}) {
        auto m = member(v, list);
        if (!m) return std::unexpected(std::move(m.error()));
        if (!(*m)->is_array()) return fail(fmt::format("invalid type: expected a sequence for `{}`", list));
        for (const auto& item : **m) {
            if (auto s = need_object(item, "a map"); !s) return std::unexpected(std::move(s.error()));
            auto dest = string_member(item, "destination");
            if (!dest) return std::unexpected(std::move(dest.error()));
            auto other = string_member(item, list == "assets" ? "source" : "url");
            if (!other) return std::unexpected(std::move(other.error()));
            if (list == "assets") {
                // The two records take their strings in opposite order: source before destination
                // here, destination before url below. As all are strings, a swap would still
                // compile.
                out.assets.push_back(RuntimeAsset{*other, *dest});
            } else {
                out.remote_providers.push_back(RemoteProvider{*dest, *other});
            }
        }
    }
    return out;
}

Result<RuntimeFileRequest> runtime_file_request_from_json(const JsonValue& v) {
    if (auto s = need_object(v, "struct RuntimeFileRequest"); !s)
        return std::unexpected(std::move(s.error()));
    auto dest = string_member(v, "destination");
    if (!dest) return std::unexpected(std::move(dest.error()));
    auto offset = u64_member(v, "offset");
    if (!offset) return std::unexpected(std::move(offset.error()));
    return RuntimeFileRequest{*dest, *offset};
}

Result<WriterPayload> writer_payload_from_json(const JsonValue& v) {
    if (auto s = need_object(v, "struct WriterPayload"); !s) return std::unexpected(std::move(s.error()));
    auto dir = string_member(v, "directory");
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto size = u64_member(v, "max_log_size");
    if (!size) return std::unexpected(std::move(size.error()));
    auto files = u64_member(v, "max_log_files");
    if (!files) return std::unexpected(std::move(files.error()));
    // Both numbers have the same type, so the compiler would not notice if size and count were
    // exchanged.
    return WriterPayload{*dir, *size, *files};
}

// Judges the text alone and never touches the disk, so the destination need not exist yet.
Status check_relative_destination(std::string_view destination) {
    std::filesystem::path p{std::string(destination)};
    // A NUL character is refused because system calls end a path there and would use a shorter
    // path than the one tested.
    if (destination.empty() || p.is_absolute() || destination.find('\0') != std::string_view::npos)
        return fail(fmt::format("runtime destination `{}` is not a relative path", destination));
    // Compares whole components, so "a..b/c" passes while "a/../b" is refused, although it would
    // end up inside the folder.
    for (const auto& part : p) {
        if (part == "..")
            return fail(fmt::format("runtime destination `{}` leaves the runtime folder", destination));
    }
    return {};
}

// Each asset source must exist, be spelled in its resolved form and lie below home; each
// destination must be relative. The first violation ends the check, and nothing is changed or
// copied.
Status check_runtime_payload_paths(const RuntimePayload& payload, const std::filesystem::path& home) {
    std::error_code ec;
    // Home is resolved as well, because sources are compared in resolved form: if home were
    // reached through a symbolic link, files inside it would otherwise seem to lie elsewhere.
    auto root = std::filesystem::canonical(home, ec);
    if (ec)
        return fail(
            Failure(ec.message()).context(fmt::format("failed to resolve home folder {}", home.string())));
    for (const auto& asset : payload.assets) {
        std::filesystem::path src{asset.source};
        auto resolved = std::filesystem::canonical(src, ec);
        // The source must already equal its resolved form, so links, "." and ".." parts are
        // refused even when they lead into home. A file that does not exist sets ec and gets the
        // same message. Each canonical call resets ec, so no earlier error lingers.
        if (ec || !src.is_absolute() || resolved != src)
            return fail(fmt::format("runtime asset source `{}` is not a canonical path", asset.source));
        // Compares by component, where a plain prefix test would let /data/home2 pass for
        // /data/home. With that root, /data/home/a/b gives "a/b" and is accepted, /data/other/f
        // gives "../other/f" and is refused, and home itself gives ".".
        auto rel = resolved.lexically_relative(root);
        // The empty test must come first, since an empty path has no first component to
        // dereference.
        if (rel.empty() || rel == "." || *rel.begin() == "..")
            return fail(fmt::format("runtime asset source `{}` lies outside the home folder", asset.source));
        if (auto s = check_relative_destination(asset.destination); !s) return s;
    }
    // A provider names a url instead of a local source, so its destination is the only path to
    // check.
    for (const auto& provider : payload.remote_providers) {
        if (auto s = check_relative_destination(provider.destination); !s) return s;
    }
    return {};
}

std::string debug_string(const OwnerCredentials& v) {
    std::string identity;
    if (auto* w = std::get_if<WindowsIdentity>(&v.identity)) {
        identity = fmt::format("Windows {{ sid: {} }}", detail::debug_quote(w->sid));
    } else {
        const auto& u = std::get<UnixIdentity>(v.identity);
        identity = fmt::format("Unix {{ uid: {}, gid: {} }}", u.uid, u.gid);
    }
    // The identity and folder are printed in full; of the token only its presence is shown.
    return fmt::format("OwnerCredentials {{ identity: {}, app_data_dir: {}, token: {} }}", identity,
                       detail::debug_quote(v.app_data_dir), redacted_if(v.token));
}

std::string debug_string(const SessionHandleRequest& v) {
    return fmt::format("SessionHandleRequest {{ generation: {}, token: <redacted> }}", v.generation);
}

std::string debug_string(const RuntimePayload& v) {
    // Gives sizes and counts in place of contents; only core_path is printed as text. A new field
    // should be added here deliberately, as yaml and the provider urls are kept out of the output.
    return fmt::format(
        "RuntimePayload {{ yaml: <redacted, {} bytes>, assets: <{} entries>, remote_providers: <redacted, {} "
        "entries>, core_path: {} }}",
        v.yaml.size(), v.assets.size(), v.remote_providers.size(), detail::debug_quote(v.core_path));
}

std::string debug_string(const StartClashPayload& v) {
    // The runtime goes through its own overload, so what that one hides stays hidden here too.
    return fmt::format(
        "StartClashPayload {{ runtime: {}, proposed_session_token: <redacted>, macos_proxy: {} }}",
        debug_string(v.runtime), v.macos_proxy ? "Some(<redacted>)" : "None");
}

}  // namespace norvane::service_ipc
