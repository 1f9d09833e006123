/*
 * Carries out three operations through the service for an owner: staging a runtime, reading part
 * of a runtime file and applying a system proxy mode. Each one builds a single JSON body with the
 * owner's credentials and hands it to owner_exchange, which gives back a failure or a decoded
 * envelope. The envelope is then judged in a fixed order: reply code, presence of data, and last
 * the data itself. Staging turns failures into a result variant, while the other two return them
 * through Result.
 */
#include "libs/service-ipc/operations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/logging/log.hpp"
#include "libs/service-ipc/client.hpp"
#include "libs/service-ipc/envelope.hpp"

namespace norvane::service_ipc {

using runtime::Task;
using values::JsonValue;

namespace {

StageResultFailed failed(const Failure& f) {
    return StageResultFailed{f.render()};
}

// Used only for the failures inside owner_exchange, so a reply that was read but has a nonzero
// code does not get this context.
Failure unreachable(Failure cause) {
    return std::move(cause).context(std::string(kServiceUnreachable));
}

// Sends one owner request and reads the envelope; a failure before a
// well-formed envelope was read carries the unreachable context.
template <class T, class Read>
Task<Result<Response<T>>> owner_exchange(const ServiceEndpoint& endpoint, ServiceIpcEndpoint which,
                                         const JsonValue& body, Read read) {
    // endpoint and body are references used across a suspension, so they must outlive this task;
    // the callers below ensure that for body by awaiting at once.
    auto reply = co_await send_service_request(endpoint, which, body);
    if (!reply) co_return fail(unreachable(std::move(reply.error())));
    auto envelope = read_response<T>(*reply, read);
    if (!envelope) co_return fail(unreachable(std::move(envelope.error())));
    // A nonzero reply code still counts as success here, because its meaning differs between
    // operations and each caller judges it.
    co_return std::move(*envelope);
}

}  // namespace

// Nothing is sent until the session, the token, the bundle and the path check have all succeeded.
// endpoint and owner are used after a suspension, so the caller must keep them alive until the
// task ends; the config path is held by value in the coroutine.
Task<ServiceStageResult> stage_runtime_by_service(const ServiceEndpoint& endpoint, const OwnerSource& owner,
                                                  std::string runtime_config_path) {
    auto session = owner.require_owner_session();
    if (!session) co_return failed(session.error());
    auto credentials = owner.ensure_owner_token();
    if (!credentials) co_return failed(credentials.error());
    auto payload = co_await owner.build_runtime_bundle(runtime_config_path);
    if (!payload) co_return failed(payload.error());
    // The service copies the assets with its own rights: only files of the
    // owner's data folder may be named, and only places inside its runtime folder.
    if (auto s = check_runtime_payload_paths(*payload, credentials->app_data_dir); !s)
        co_return failed(s.error());

    JsonValue body = JsonValue::object();
    serialize_owner_credentials(body, *credentials);
    serialize_session_handle(body, *session);
    serialize_runtime_payload(body, *payload);
    auto reply = co_await owner_exchange<StageRuntimeOutcome>(endpoint, ServiceIpcEndpoint::StageRuntime,
                                                              body, read_stage_runtime_outcome);
    if (!reply) co_return failed(reply.error());
    // This test must come before the general one below: 1003 ends as Refused, another nonzero code
    // such as 1005 as Rejected, and 0 goes on to the data.
    if (reply->code == 1003 || reply->code == 1004) co_return StageResultRefused{std::move(reply->message)};
    if (reply->code != 0) co_return StageResultRejected{std::move(reply->message)};
    // A zero code does not guarantee data, so the optional is tested before it is dereferenced.
    if (!reply->data) co_return StageResultFailed{std::string(kStageNoData)};
    if (auto* staged = std::get_if<StageStaged>(&*reply->data))
        co_return StageResultStaged{std::move(staged->config_path)};
    // std::get throws on any other alternative, so a new outcome type needs its own branch above
    // this line.
    co_return StageResultRestartRequired{std::get<StageRestartRequired>(*reply->data).reason};
}

Task<Result<RuntimeFileRead>> read_service_runtime_file(const ServiceEndpoint& endpoint,
                                                        const OwnerCredentials& credentials,
                                                        const std::optional<SessionHandleRequest>& session,
                                                        std::string destination, std::uint64_t offset) {
    // Checked first so that a refused destination is never sent, and while the string is still
    // intact: it is moved into the request below.
    if (auto s = check_relative_destination(destination); !s) co_return fail(std::move(s.error()));
    JsonValue body = JsonValue::object();
    serialize_owner_credentials(body, credentials);
    if (session) serialize_session_handle(body, *session);
    serialize_runtime_file_request(body, RuntimeFileRequest{std::move(destination), offset});
    auto reply = co_await owner_exchange<RuntimeFileOutcome>(endpoint, ServiceIpcEndpoint::RuntimeFile, body,
                                                             read_runtime_file_outcome);
    if (!reply) co_return fail(std::move(reply.error()));
    // These two codes are an answer and not an error: the caller gets a successful Result holding
    // RuntimeFileDeclined, while a code such as 1003 becomes a failure with the service's message.
    if (reply->code == 1002 || reply->code == 1008) co_return RuntimeFileDeclined{};
    if (reply->code != 0) co_return fail(std::move(reply->message));
    if (!reply->data) co_return fail(std::string(kRuntimeFileNoData));
    if (auto* chunk = std::get_if<RuntimeFileChunk>(&*reply->data)) co_return std::move(*chunk);
    // Reached with data present that is not a chunk, so absence is also a successful result,
    // distinct from both a refusal and a failure.
    co_return RuntimeFileAbsent{};
}

Task<Result<ProxyApplyOutcome>> apply_system_proxy_by_service(
    const ServiceEndpoint& endpoint, const std::function<Result<OwnerCredentials>()>& ensure_owner_token,
    const JsonValue& mode, const std::optional<SessionHandleRequest>& session) {
    auto credentials = ensure_owner_token();
    if (!credentials) co_return fail(std::move(credentials.error()));
    JsonValue body = JsonValue::object();
    serialize_owner_credentials(body, *credentials);
    if (session) serialize_session_handle(body, *session);
    // The mode is sent as given; this function does not inspect it.
    body["payload"] = mode;
    auto reply = co_await owner_exchange<ProxyApplyOutcome>(endpoint, ServiceIpcEndpoint::SystemProxy, body,
                                                            read_proxy_apply_outcome);
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->code != 0) {
        // Logging comes before the message is moved into the failure. The failure carries only the
        // message, so the numeric code is kept only in the log.
        NV_LOG_WARN(Service, "set system proxy rejected by service: code={}, {}", reply->code,
                    reply->message);
        co_return fail(std::move(reply->message));
    }
    if (!reply->data) co_return fail(std::string(kSystemProxyNoData));
    co_return std::move(*reply->data);
}

}  // namespace norvane::service_ipc
