#pragma once
// The owner's calls on a core that the service runs: staging a new runtime
// configuration, reading a runtime file back piece by piece, and setting the
// system proxy through the service. Each sends one request; none repeats it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/session.hpp"
#include "libs/service-ipc/transport.hpp"
#include "libs/values/json.hpp"

namespace norvane::service_ipc {

// What the owner's side supplies for a request: the session it holds, its
// credentials (the owner token), and the runtime bundle of a configuration
// file. They belong to the service-mode operations; these calls take them as given.
struct OwnerSource {
    std::function<Result<SessionHandleRequest>()> require_owner_session;
    std::function<Result<OwnerCredentials>()> ensure_owner_token;
    std::function<runtime::Task<Result<RuntimePayload>>(std::string runtime_config_path)>
        build_runtime_bundle;
};

struct StageResultStaged {
    std::string config_path;
    friend bool operator==(const StageResultStaged&, const StageResultStaged&) = default;
};
struct StageResultRestartRequired {
    StageRejection reason;
    friend bool operator==(const StageResultRestartRequired&, const StageResultRestartRequired&) = default;
};
struct StageResultNotAsked {
    friend bool operator==(const StageResultNotAsked&, const StageResultNotAsked&) = default;
};
struct StageResultRefused {
    std::string message;
    friend bool operator==(const StageResultRefused&, const StageResultRefused&) = default;
};
struct StageResultRejected {
    std::string message;
    friend bool operator==(const StageResultRejected&, const StageResultRejected&) = default;
};
struct StageResultFailed {
    std::string message;
    friend bool operator==(const StageResultFailed&, const StageResultFailed&) = default;
};
using ServiceStageResult = std::variant<StageResultStaged, StageResultRestartRequired, StageResultNotAsked,
                                        StageResultRefused, StageResultRejected, StageResultFailed>;

inline constexpr std::string_view kStageNoData = "Quorvel Service 未返回运行时暂存结果";
inline constexpr std::string_view kRuntimeFileNoData = "服务未返回运行时文件";
inline constexpr std::string_view kSystemProxyNoData = "Quorvel Service 未返回系统代理结果";

// PUT /clash/stage-runtime with the bundle of `runtime_config_path`. Every
// failure is folded into the result. The bundle's paths are checked against
// the owner's data folder before anything is sent.
runtime::Task<ServiceStageResult> stage_runtime_by_service(const ServiceEndpoint& endpoint,
                                                           const OwnerSource& owner,
                                                           std::string runtime_config_path);

struct RuntimeFileDeclined {
    friend bool operator==(const RuntimeFileDeclined&, const RuntimeFileDeclined&) = default;
};
// A piece of the file, its absence, or the service declining the session (1002, 1008).
using RuntimeFileRead = std::variant<RuntimeFileChunk, RuntimeFileAbsent, RuntimeFileDeclined>;

// GET /clash/runtime-file for the piece of `destination` at `offset`.
runtime::Task<Result<RuntimeFileRead>> read_service_runtime_file(
    const ServiceEndpoint& endpoint, const OwnerCredentials& credentials,
    const std::optional<SessionHandleRequest>& session, std::string destination, std::uint64_t offset);

// PUT /system-proxy with `mode`, the JSON form of a system-proxy setting.
runtime::Task<Result<ProxyApplyOutcome>> apply_system_proxy_by_service(
    const ServiceEndpoint& endpoint, const std::function<Result<OwnerCredentials>()>& ensure_owner_token,
    const values::JsonValue& mode, const std::optional<SessionHandleRequest>& session);

}  // namespace norvane::service_ipc
