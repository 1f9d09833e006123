/*
 * Sends requests to the service over IPC and turns the reply bodies into typed responses. Each
 * exchange first connects, which sends a probe request, and the real request follows only if that
 * probe was answered. Method, path and time limit come from one table, while headers and JSON body
 * are added per call. Failures to connect or send come back as failed results, not as response
 * codes. The protocol check at the end does no I/O: it judges a version probe that its caller has
 * already obtained.
 */
#include "libs/service-ipc/client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "libs/logging/log.hpp"

namespace norvane::service_ipc {

using runtime::Task;
using values::JsonValue;

namespace {

using namespace std::chrono_literals;

// Rows are looked up by the enumerator's numeric value, so their order must follow the enum's;
// moving a row alone would send requests to another endpoint's path. An empty third field leaves
// the request without a time limit of its own.
constexpr std::array<EndpointInfo, 12> kEndpoints{{
    {"/version", "GET", std::nullopt},
    {"/installation", "POST", Millis(30s)},
    {"/status", "GET", std::nullopt},
    {"/clash/logs", "GET", std::nullopt},
    {"/clash/log-snapshot", "GET", std::nullopt},
    {"/clash/start", "POST", Millis(30s)},
    {"/clash/stop", "DELETE", Millis(30s)},
    {"/clash/stage-runtime", "PUT", Millis(30s)},
    {"/clash/runtime-file", "GET", Millis(15s)},
    {"/system-proxy", "PUT", std::nullopt},
    {"/writer", "PUT", std::nullopt},
    {"/magic", "GET", std::nullopt},
}};

void log_at(logging::Level level, std::string message) {
    if (!logging::enabled(level)) return;
    logging::emit(logging::Record{level, kLogTarget, kLogTarget, __FILE__, __LINE__, std::move(message)});
}

// Fills in only what the table knows; headers and body stay as a new request has them, for the
// caller to add.
ServiceHttpRequest request_for(ServiceIpcEndpoint which) {
    const auto& info = endpoint_info(which);
    ServiceHttpRequest request;
    request.method = std::string(info.method);
    request.target = std::string(info.path);
    request.own_timeout = info.own_timeout;
    return request;
}

// The reply body of one request on a proved client.
Task<Result<std::string>> send_on(const ServiceIpcClient& client, ServiceHttpRequest request) {
    // Only an error from the send itself fails here. A refusal that the service writes into its
    // reply passes through as body text, to be found when the body is read.
    auto reply = co_await client.send(std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return std::move(reply->body);
}

}  // namespace

// The cast is not range-checked: a new enumerator needs its row in the table before it is used
// here.
const EndpointInfo& endpoint_info(ServiceIpcEndpoint endpoint) {
    return kEndpoints[static_cast<std::size_t>(endpoint)];
}

// Joins the two numbers with a dot: epoch 2 and revision 5 would give "2.5".
std::string protocol_header_value() {
    return fmt::format("{}.{}", kProtocolEpoch, kProtocolRevision);
}

// Appends without looking for an earlier header of that name, so call it once per request.
void add_service_protocol_header(ServiceHttpRequest& request) {
    request.headers.emplace_back(std::string(kProtocolHeader), protocol_header_value());
}

Task<Result<ServiceIpcClient>> connect_service_ipc(const ServiceEndpoint& endpoint) {
    log_at(logging::Level::Debug, fmt::format("Connecting to IPC at {}", endpoint.socket_path));
    // Read afresh on each connect, so a changed configuration takes effect from the next request
    // on.
    IpcConfig config = current_ipc_config();
    log_at(logging::Level::Debug, fmt::format("Using config: {}", debug_string(config)));
    ServiceIpcClient client(endpoint, config);
    auto magic = request_for(ServiceIpcEndpoint::Magic);
    magic.headers.emplace_back(std::string(kMagicHeader), std::string(kIpcMagic));
    auto reply = co_await client.send(std::move(magic));
    if (!reply) {
        // Rendered before the error is moved into the returned failure below. The log line
        // therefore holds the cause alone, while the caller's failure has the connect message as
        // its outermost link.
        auto text = reply.error().render();
        log_at(logging::Level::Warn, fmt::format("Failed to connect to IPC server: {}", text));
        co_return fail(std::move(reply.error()).context("Failed to connect to IPC server"));
    }
    co_return client;
}

// Connects anew on each call, so one call costs two exchanges: the probe, then the request. The
// returned text is the raw reply body, which the caller still has to parse.
Task<Result<std::string>> send_service_request(const ServiceEndpoint& endpoint, ServiceIpcEndpoint which,
                                               const JsonValue& owner_request) {
    auto client = co_await connect_service_ipc(endpoint);
    if (!client) co_return fail(std::move(client.error()));
    auto request = request_for(which);
    add_service_protocol_header(request);
    // nlohmann keeps object members sorted by key: the body is written in
    // ascending byte order of its keys at every level.
    request.body = values::json_value_to_text(owner_request);
    co_return co_await send_on(*client, std::move(request));
}

// Sends the magic header but no protocol header. The response is returned whole, so a nonzero code
// in it is left for the caller to judge.
Task<Result<Response<ProtocolInfo>>> get_service_version(const ServiceEndpoint& endpoint) {
    auto client = co_await connect_service_ipc(endpoint);
    if (!client) co_return fail(std::move(client.error()));
    auto request = request_for(ServiceIpcEndpoint::Version);
    request.headers.emplace_back(std::string(kMagicHeader), std::string(kIpcMagic));
    auto body = co_await send_on(*client, std::move(request));
    if (!body) co_return fail(std::move(body.error()));
    co_return read_response<ProtocolInfo>(*body, read_protocol_info);
}

Task<Result<Response<ServiceStatusSnapshot>>> get_service_status(
    const ServiceEndpoint& endpoint, const OwnerCredentials& credentials,
    const std::optional<SessionHandleRequest>& session) {
    JsonValue body = JsonValue::object();
    serialize_owner_credentials(body, credentials);
    // Written into the same object as the credentials, not nested under a key; without a session
    // nothing is added.
    if (session) serialize_session_handle(body, *session);
    auto reply = co_await send_service_request(endpoint, ServiceIpcEndpoint::Status, body);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return read_response<ServiceStatusSnapshot>(*reply, read_service_status_snapshot);
}

// Unwraps the response, unlike the version and status queries: a nonzero code or absent data
// becomes a failure, and the caller receives the status itself.
Task<Result<InstallationStatus>> query_service_installation(const ServiceEndpoint& endpoint,
                                                            const std::vector<CoreDigest>& cores,
                                                            bool include_service_digest,
                                                            std::optional<Millis> time_limit) {
    auto client = co_await connect_service_ipc(endpoint);
    if (!client) co_return fail(std::move(client.error()));
    auto request = request_for(ServiceIpcEndpoint::Installation);
    add_service_protocol_header(request);
    // Replaces the table's 30 s only when given: a limit of 5 s applies as 5 s, none keeps 30 s.
    // It covers this request alone, not the probe already sent while connecting.
    if (time_limit) request.own_timeout = time_limit;
    request.headers.emplace_back(std::string(kMagicHeader), std::string(kIpcMagic));
    request.headers.emplace_back(std::string(kDigestHeader), include_service_digest ? "true" : "false");
    // Created as an array explicitly so that an empty core list is sent as [] and not as null. A
    // core without a digest keeps its "sha256" key with a null value.
    JsonValue list = JsonValue::array();
    for (const auto& core : cores) {
        list.push_back(
            JsonValue{{"name", core.name}, {"sha256", core.sha256 ? JsonValue(*core.sha256) : JsonValue()}});
    }
    request.body = values::json_value_to_text(list);
    auto body = co_await send_on(*client, std::move(request));
    if (!body) co_return fail(std::move(body.error()));
    auto reply = read_response<InstallationStatus>(*body, read_installation_status);
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->code != 0)
        co_return fail(fmt::format("installation inspection rejected: {} ({})", reply->message, reply->code));
    if (!reply->data) co_return fail("service omitted installation status");
    co_return std::move(*reply->data);
}

// The order of the tests decides the answer: first the reply's code, then protocol and build, and
// the core last. A core problem is thus reported only for a service whose version already fits.
ProtocolCheck check_service_protocol(const ServiceVersionProbe& probe) {
    auto mismatch = [](std::string detail) {
        return ProtocolMismatch{
            fmt::format("Service helper version or protocol mismatch: {}. Choose Reinstall to uninstall the "
                        "existing service "
                        "and install the required version",
                        detail)};
    };
    if (probe.code != 0) {
        return mismatch(fmt::format("protocol query returned code {} ({}) while expecting epoch {}",
                                    probe.code, probe.message, kProtocolEpoch));
    }
    if (!probe.protocol) return mismatch("service did not report protocol information");
    const auto& info = *probe.protocol;
    // The build must match exactly, so a service with a compatible protocol but another build is
    // still a mismatch.
    if (info.build_version != kRequiredServiceBuild || !protocol_compatible(info)) {
        return mismatch(
            fmt::format("client requires service version {} with epoch {} revision >= {}, service reports "
                        "epoch {} revision {} "
                        "(build {})",
                        kRequiredServiceBuild, kProtocolEpoch, kMinServiceRevision, info.protocol.epoch,
                        info.protocol.revision, info.build_version));
    }
    if (probe.approved_core && std::holds_alternative<CoreReady>(*probe.approved_core))
        return ProtocolCompatible{};
    // A rejected core passes on its own reason; a core state that is absent, or neither ready nor
    // rejected, falls through to the general message below.
    if (probe.approved_core) {
        if (auto* r = std::get_if<CoreRejected>(&*probe.approved_core))
            return ProtocolCoreUnavailable{"approved core was rejected: " + r->reason};
    }
    return ProtocolCoreUnavailable{
        "the selected approved core is missing or does not match; reinstall the service to repair it"};
}

}  // namespace norvane::service_ipc
