#pragma once
// Opening a controller stream for the front-end and closing one by its
// identifier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/controller/errors.hpp"
#include "libs/controller/mihomo.hpp"
#include "libs/controller/stream_id.hpp"
#include "libs/controller/ws_reader.hpp"
#include "libs/controller/ws_transport.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::controller {

struct StreamRequest {
    // The controller path, e.g. "/logs".
    std::string path;
    std::optional<QueryPairs> query;
    MessageSink sink;
    // The window whose page receives the messages.
    std::string window_label;
    ReaderForm form = ReaderForm::Plain;
};

// Draws an identifier, connects and performs the handshake, registers the
// stream and starts its reader; returns the identifier. On failure nothing
// is left behind.
runtime::Task<PluginResult<StreamId>> open_ws_stream(const Mihomo& mihomo, StreamRequest request);

// Sends the close message (code 1000, "Disconnected by client") on the
// stream and, with a force time-out, cancels its reader when the stream is
// still registered after that many milliseconds.
runtime::Task<PluginStatus> ws_disconnect(const Mihomo& mihomo, StreamId id,
                                          std::optional<std::uint64_t> force_timeout_ms);

// The wait of a forced close; a value beyond what the clock holds saturates.
std::chrono::steady_clock::duration force_close_wait(std::uint64_t milliseconds);

}  // namespace norvane::controller
