/*
 * Resolves the socket path through dirs on each call, keeping no result here, and folds both
 * failures, no path and bytes that are not UTF-8, into one logged fallback.
 */
#include "src/config/controller_endpoint.hpp"

#include "libs/codec/utf8.hpp"

#include "libs/logging/log.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::config {

namespace {

constexpr const char* kFallbackEndpoint = "127.0.0.1:9097";

}  // namespace

std::string read_controller_endpoint() {
    auto socket = dirs::sidecar_controller_pipe_name();
    if (socket && codec::is_valid_utf8(socket->native())) return socket->native();
    NV_LOG_ERROR(Config, "Failed to get IPC path");
    return kFallbackEndpoint;
}

}  // namespace norvane::config
