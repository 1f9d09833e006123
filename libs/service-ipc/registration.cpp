/*
 * Decides from the service's registration whether a socket peer is the expected process and
 * whether the service is out of the way, and builds socket names from an identity. Both checks
 * query the registry anew on each call and keep nothing, so a verdict describes only that moment.
 * A failed query is an error in both, but an unregistered service fails the peer check and passes
 * the stopped check. The name functions share no data with the checks.
 */
#include "libs/service-ipc/registration.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>

#include "libs/codec/text.hpp"

namespace norvane::service_ipc {

namespace {

// Indexed by state - 1, so the order must follow ServiceState: state 4 reads entry 3, "Running".
constexpr std::array<std::string_view, 7> kStateNames{
    "Stopped", "StartPending", "StopPending", "Running", "ContinuePending", "PausePending", "Paused"};

constexpr std::string_view kMismatch =
    "service socket server does not match the registered LocalSystem service process";

}  // namespace

std::optional<std::string_view> service_state_name(std::uint32_t state) {
    // Zero has to be refused before the subtraction below, which would wrap to a huge index.
    if (state < 1 || state > kStateNames.size()) return std::nullopt;
    return kStateNames[state - 1];
}

bool is_local_system_account(std::string_view account) {
    return codec::ascii_iequals(account, "localsystem") ||
           codec::ascii_iequals(account, "nt authority\\system");
}

Status verify_service_pipe_server(const ServiceRegistry& registry, pid_t pid) {
    auto reg = registry.query(kServiceName);
    if (!reg)
        return fail(std::move(reg.error())
                        .context(fmt::format("failed to query registered service {}", kServiceName)));
    if (!*reg)
        return fail(Failure("the service is not registered")
                        .context(fmt::format("failed to query registered service {}", kServiceName)));
    if (!service_state_name((*reg)->state)) {
        return fail(Failure(fmt::format("invalid service state {}", (*reg)->state))
                        .context(fmt::format("failed to query status for service {}", kServiceName)));
    }
    const auto& r = **reg;
    bool running = r.state == static_cast<std::uint32_t>(ServiceState::Running);
    // The sign test stands before the cast: a negative pid would become a large unsigned number,
    // and 0 would equal a record whose pid kept its default 0.
    if (pid <= 0 || !running || r.pid != static_cast<std::uint32_t>(pid) || r.account.empty() ||
        !is_local_system_account(r.account)) {
        return fail(std::string(kMismatch));
    }
    return {};
}

Status ensure_service_stopped(const ServiceRegistry& registry) {
    auto reg = registry.query(kServiceName);
    if (!reg) return fail(std::move(reg.error()).context("cannot confirm that the service has stopped"));
    if (!*reg) return {};
    auto name = service_state_name((*reg)->state);
    if (!name) return fail(fmt::format("invalid service state {}", (*reg)->state));
    if ((*reg)->state == static_cast<std::uint32_t>(ServiceState::Stopped)) return {};
    return fail(fmt::format("service is {}; Sidecar fallback requires a stopped service", *name));
}

std::string identity_suffix(const PipeIdentity& identity) {
    if (auto* n = std::get_if<std::uint32_t>(&identity)) return std::to_string(*n);
    const auto& text = std::get<std::string>(identity);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    // Two digits per byte keep leading zeros, so byte 0x0a gives "0a" and 32 bytes give 64
    // characters.
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string core_controller_pipe_name(const PipeIdentity& identity) {
    return fmt::format("pallow-mihomo-{}-{}", "production", identity_suffix(identity));
}

}  // namespace norvane::service_ipc
