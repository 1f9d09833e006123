#pragma once
// The reader task of one open stream: it takes what the controller sends,
// turns it into JSON text for the front-end's channel and, when the stream
// ends, takes it out of the registries.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/controller/stream_id.hpp"
#include "libs/controller/ws_registry.hpp"
#include "libs/controller/ws_transport.hpp"
#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::controller {

enum class ReaderForm : std::uint8_t {
    // Each message as JSON text.
    Plain,
    // Each connection snapshot reduced to {"count":N}.
    Count,
};

// Hands one JSON text to the front-end; a failure means the receiver is gone.
using MessageSink = std::function<Status(std::string_view json_text)>;

// A text that is one JSON value (white space around it allowed) unchanged;
// any other text as a JSON string holding it.
std::string text_to_json(std::string text);

struct ConvertedMessage {
    std::optional<std::string> text;
    bool ended = false;
};

// What reaches the channel for one item read from the stream.
ConvertedMessage convert_ws_message(WsReadItem item);

// {"count":N} for a snapshot object whose "connections" array holds N
// elements (0 without the member, or when it is null as the core sends it
// without connections); any other text unchanged.
std::string parse_connections_count(std::string text);

struct ReaderTask {
    std::shared_ptr<WsConnectionMap> registry;
    StreamId id;
    std::shared_ptr<WsConnection> connection;
    std::shared_ptr<CancelSignal> cancel;
    CancelKey key;
    MessageSink sink;
    ReaderForm form = ReaderForm::Plain;
};

// Runs on the connection's strand until the stream ends or is cancelled;
// closes the connection and leaves both registries without the stream.
runtime::Task<void> run_ws_reader_task(ReaderTask task);

}  // namespace norvane::controller
