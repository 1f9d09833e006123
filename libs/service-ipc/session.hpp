#pragma once
// The records of a core session run by the service: what the client sends
// for its owner (credentials, session, payloads) and what the service
// answers (session handle, staging, file pieces, system-proxy outcome).
// Owner tokens, session tokens and runtime payloads (node passwords,
// provider addresses) are secrets: their diagnostic forms redact them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/values/json.hpp"

namespace norvane::controller {
class JsonReader;
}

namespace norvane::service_ipc {

// ---- replies ----

struct OwnerSessionHandle {
    std::uint64_t generation = 0;
    friend bool operator==(const OwnerSessionHandle&, const OwnerSessionHandle&) = default;
};

struct ProxyNotRequested {
    friend bool operator==(const ProxyNotRequested&, const ProxyNotRequested&) = default;
};
struct ProxyApplied {
    friend bool operator==(const ProxyApplied&, const ProxyApplied&) = default;
};
struct ProxyDirectFallback {
    std::string message;
    friend bool operator==(const ProxyDirectFallback&, const ProxyDirectFallback&) = default;
};
// Tagged by "status": "not_requested", "applied", "direct_fallback" {message}.
using ProxyApplyOutcome = std::variant<ProxyNotRequested, ProxyApplied, ProxyDirectFallback>;

struct StartClashResult {
    OwnerSessionHandle session;
    ProxyApplyOutcome proxy_outcome;
    friend bool operator==(const StartClashResult&, const StartClashResult&) = default;
};

struct CoreNotRunning {
    friend bool operator==(const CoreNotRunning&, const CoreNotRunning&) = default;
};
struct CorePathChanged {
    friend bool operator==(const CorePathChanged&, const CorePathChanged&) = default;
};
struct RuntimeUnwritable {
    std::string detail;
    friend bool operator==(const RuntimeUnwritable&, const RuntimeUnwritable&) = default;
};
struct CoreRestarted {
    friend bool operator==(const CoreRestarted&, const CoreRestarted&) = default;
};
// Tagged by "reason".
using StageRejection = std::variant<CoreNotRunning, CorePathChanged, RuntimeUnwritable, CoreRestarted>;

struct StageStaged {
    std::string config_path;
    friend bool operator==(const StageStaged&, const StageStaged&) = default;
};
struct StageRestartRequired {
    StageRejection reason;
    friend bool operator==(const StageRestartRequired&, const StageRestartRequired&) = default;
};
// Tagged by "outcome": "staged" {config_path}, "restart_required" {reason}.
using StageRuntimeOutcome = std::variant<StageStaged, StageRestartRequired>;

struct RuntimeFileChunk {
    std::string hex;
    std::uint64_t len = 0;
    std::optional<std::uint64_t> mtime_ns;
    friend bool operator==(const RuntimeFileChunk&, const RuntimeFileChunk&) = default;
};
struct RuntimeFileAbsent {
    friend bool operator==(const RuntimeFileAbsent&, const RuntimeFileAbsent&) = default;
};
// Tagged by "outcome": "chunk" {hex, len, mtime_ns}, "absent".
using RuntimeFileOutcome = std::variant<RuntimeFileChunk, RuntimeFileAbsent>;

Status read_owner_session_handle(controller::JsonReader& r, OwnerSessionHandle& out);
Status read_proxy_apply_outcome(controller::JsonReader& r, ProxyApplyOutcome& out);
Status read_start_clash_result(controller::JsonReader& r, StartClashResult& out);
Status read_stage_rejection(controller::JsonReader& r, StageRejection& out);
Status read_stage_runtime_outcome(controller::JsonReader& r, StageRuntimeOutcome& out);
Status read_runtime_file_outcome(controller::JsonReader& r, RuntimeFileOutcome& out);

// The four top-level readers take the text of a reply's "data" member; a
// JSON null gives no record.
Result<std::optional<StartClashResult>> deserialize_start_clash_result(std::string_view text);
Result<std::optional<ProxyApplyOutcome>> deserialize_proxy_apply_outcome(std::string_view text);
Result<std::optional<StageRuntimeOutcome>> deserialize_stage_runtime_outcome(std::string_view text);
Result<std::optional<RuntimeFileOutcome>> deserialize_runtime_file_outcome(std::string_view text);
Result<OwnerSessionHandle> deserialize_owner_session_handle(std::string_view text);
Result<StageRejection> deserialize_stage_rejection(std::string_view text);

// JSON forms of the replies (the service's side; the stand-in and tests use them).
values::JsonValue proxy_apply_outcome_json(const ProxyApplyOutcome& v);
values::JsonValue stage_rejection_json(const StageRejection& v);
values::JsonValue stage_runtime_outcome_json(const StageRuntimeOutcome& v);
values::JsonValue runtime_file_outcome_json(const RuntimeFileOutcome& v);
values::JsonValue start_clash_result_json(const StartClashResult& v);

std::string debug_string(const ProxyApplyOutcome& v);
std::string debug_string(const StageRejection& v);
std::string debug_string(const StageRuntimeOutcome& v);

// ---- requests ----

struct WindowsIdentity {
    std::string sid;
    friend bool operator==(const WindowsIdentity&, const WindowsIdentity&) = default;
};
struct UnixIdentity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    friend bool operator==(const UnixIdentity&, const UnixIdentity&) = default;
};
// One key naming the variant: {"Windows": {"sid"}} or {"Unix": {"uid", "gid"}}.
using OwnerIdentity = std::variant<WindowsIdentity, UnixIdentity>;

// The identity of the user running this process, as this platform writes it.
OwnerIdentity current_owner_identity();

struct OwnerCredentials {
    OwnerIdentity identity;
    std::string app_data_dir;
    std::optional<std::string> token;
    friend bool operator==(const OwnerCredentials&, const OwnerCredentials&) = default;
};

// The owner session the client holds: the generation the service returned
// and the token the client proposed when it started the core.
struct SessionHandleRequest {
    std::uint64_t generation = 0;
    std::string token;
    friend bool operator==(const SessionHandleRequest&, const SessionHandleRequest&) = default;
};

struct RuntimeAsset {
    std::string source;
    std::string destination;
    friend bool operator==(const RuntimeAsset&, const RuntimeAsset&) = default;
};

struct RemoteProvider {
    std::string destination;
    std::string url;
    friend bool operator==(const RemoteProvider&, const RemoteProvider&) = default;
};

struct RuntimePayload {
    std::string yaml;
    std::vector<RuntimeAsset> assets;
    std::vector<RemoteProvider> remote_providers;
    std::string core_path;
    friend bool operator==(const RuntimePayload&, const RuntimePayload&) = default;
};

struct StartClashPayload {
    RuntimePayload runtime;
    std::string proposed_session_token;
    // The ServiceProxyMode JSON value, or none (written as null).
    std::shared_ptr<const values::JsonValue> macos_proxy;
};

struct RuntimeFileRequest {
    std::string destination;
    std::uint64_t offset = 0;
    friend bool operator==(const RuntimeFileRequest&, const RuntimeFileRequest&) = default;
};

struct WriterPayload {
    std::string directory;
    std::uint64_t max_log_size = 0;
    std::uint64_t max_log_files = 0;
    friend bool operator==(const WriterPayload&, const WriterPayload&) = default;
};

// Writers: each sets one member of the request object being built. Objects
// are written with their keys in ascending byte order.
void serialize_owner_credentials(values::JsonValue& request, const OwnerCredentials& v);
void serialize_session_handle(values::JsonValue& request, const SessionHandleRequest& v);
void serialize_start_core_request(values::JsonValue& request, const StartClashPayload& v);
// Sets `key` ("payload" for staging, "runtime" inside the start payload).
void serialize_runtime_payload(values::JsonValue& request, const RuntimePayload& v,
                               std::string_view key = "payload");
void serialize_runtime_file_request(values::JsonValue& request, const RuntimeFileRequest& v);
void serialize_writer_payload(values::JsonValue& request, const WriterPayload& v);

values::JsonValue owner_identity_json(const OwnerIdentity& v);
values::JsonValue owner_credentials_json(const OwnerCredentials& v);
values::JsonValue runtime_payload_json(const RuntimePayload& v);

// Request records read back from their JSON forms (the service's side).
Result<OwnerCredentials> owner_credentials_from_json(const values::JsonValue& v);
Result<SessionHandleRequest> session_handle_from_json(const values::JsonValue& v);
Result<RuntimePayload> runtime_payload_from_json(const values::JsonValue& v);
Result<RuntimeFileRequest> runtime_file_request_from_json(const values::JsonValue& v);
Result<WriterPayload> writer_payload_from_json(const values::JsonValue& v);

// A bundle's paths must stay where they belong: an asset's source must be a
// canonical path inside `home` (no links, no "..", nothing outside), every
// destination a relative path without "..". The first offending entry fails.
Status check_runtime_payload_paths(const RuntimePayload& payload, const std::filesystem::path& home);
Status check_relative_destination(std::string_view destination);

// Diagnostic forms; secrets appear as "<redacted>" and the payload's YAML,
// addresses and paths only by their size or count.
std::string debug_string(const OwnerCredentials& v);
std::string debug_string(const SessionHandleRequest& v);
std::string debug_string(const RuntimePayload& v);
std::string debug_string(const StartClashPayload& v);

}  // namespace norvane::service_ipc
