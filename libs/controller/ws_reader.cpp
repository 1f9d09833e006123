/*
 * Carries what one websocket receives to the front-end's sink until the stream ends.
 * run_ws_reader_task() drives read_loop(), which waits for a cancellation and the next item
 * together, converts the item, reduces it to a count if the task asks for that, and hands the text
 * to the sink. The loop ends on cancellation, on a closed or failed stream, or when the sink
 * refuses a message. How it ended decides whether the cancel table entry is dropped here; the
 * other clean-up steps are the same for each ending.
 */
#include "libs/controller/ws_reader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nlohmann/json.hpp>

#include "libs/controller/model/json_reader.hpp"
#include "libs/controller/model/json_writer.hpp"
#include "libs/controller/plugin_log.hpp"

namespace norvane::controller {

std::string text_to_json(std::string text) {
    // Validated without building a value; a valid text is forwarded as received.
    if (nlohmann::json::accept(text)) return text;
    std::string out;
    append_json_string(out, text);
    return out;
}

// A failure yields a text and the end together, so the error is the last message delivered. A
// close ends the stream without a text, and other items are dropped while the stream goes on.
ConvertedMessage convert_ws_message(WsReadItem item) {
    switch (item.kind) {
        case WsReadKind::Failed: {
            NV_CTL_WARN(kClientTarget, "websocket error: {}", item.error);
            std::string out;
            append_json_string(out, MihomoPluginError::websocket(item.error).text());
            return {std::move(out), true};
        }
        case WsReadKind::Text:
            return {text_to_json(std::move(item.text)), false};
        case WsReadKind::Closed:
            return {std::nullopt, true};
        case WsReadKind::Other:
            break;
    }
    return {std::nullopt, false};
}

// Elements are skipped whole, so "connections":[[1,2],[3]] counts 2, and a member of that name
// inside another value is not looked at.
std::string parse_connections_count(std::string text) {
    JsonReader r(text);
    if (r.peek() != JsonNext::Object || !r.begin_object("a connection snapshot")) return text;
    std::uint64_t count = 0;
    bool seen = false;
    while (true) {
        auto key = r.next_key();
        if (!key) return text;
        // An empty key means the object has ended, as distinct from a failed read above.
        if (!*key) break;
        if (**key == "connections") {
            if (seen) return text;
            // Set before the null check, so a null member followed by a second "connections" is a
            // duplicate too and the text goes back unchanged.
            seen = true;
            // The core sends null when there are no connections.
            if (r.peek() == JsonNext::Null) {
                if (!r.skip_value()) return text;
                continue;
            }
            if (r.peek() != JsonNext::Array || !r.begin_array("an array")) return text;
            while (true) {
                auto more = r.next_element();
                if (!more) return text;
                if (!*more) break;
                if (!r.skip_value()) return text;
                ++count;
            }
        } else if (!r.skip_value()) {
            return text;
        }
    }
    // Text after the object, as in {"connections":[1]} x, is caught only here.
    if (!r.finish()) return text;
    // The doubled braces are fmt's escape for literal ones.
    return fmt::format("{{\"count\":{}}}", count);
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// What ended the reading loop.
enum class Ending { Cancelled, Finished };

// The references point into the frame of run_ws_reader_task(), which awaits this coroutine and so
// outlives it.
runtime::Task<Ending> read_loop(ReaderTask& task, const std::string& id_text) {
    while (true) {
        // A pending cancellation wins over a message that is ready too.
        if (task.cancel->fired()) co_return Ending::Cancelled;
        // The first operation to finish cancels the other; index 0 is the cancellation and index 1
        // the item read.
        auto next = co_await (task.cancel->wait() || task.connection->read());
        // The signal may fire while a read completes, so it is checked again and the item is then
        // discarded.
        if (task.cancel->fired() || next.index() == 0) co_return Ending::Cancelled;
        WsReadItem item = std::move(std::get<1>(next));
        // After our own close message, however the connection then ends is its close.
        if (item.kind == WsReadKind::Failed && task.connection->close_started())
            item.kind = WsReadKind::Closed;
        ConvertedMessage converted = convert_ws_message(std::move(item));
        if (converted.ended) NV_CTL_DEBUG(kClientTarget, "connection [{}] closed", id_text);
        if (converted.text) {
            // An error text passes through the count as well and stays unchanged, because it is a
            // JSON string and not an object.
            std::string out = task.form == ReaderForm::Count
                                  ? parse_connections_count(std::move(*converted.text))
                                  : std::move(*converted.text);
            if (!task.sink(out)) {
                NV_CTL_DEBUG(kClientTarget, "message receiver dropped, closing websocket connection [{}]",
                             id_text);
                co_return Ending::Finished;
            }
        }
        // Checked after delivery, so that the text of a failure still reaches the sink.
        if (converted.ended) co_return Ending::Finished;
    }
}

}  // namespace

runtime::Task<void> run_ws_reader_task(ReaderTask task) {
    std::string id_text = task.id.text();
    // Stays Finished when read_loop() throws, so a fault also clears the cancel table entry.
    Ending ending = Ending::Finished;
    try {
        ending = co_await read_loop(task, id_text);
    } catch (...) {
        runtime::report_fault("controller stream reader", std::current_exception());
    }
    if (ending == Ending::Cancelled) {
        NV_CTL_DEBUG(kClientTarget, "connection [{}] reader cancelled", id_text);
        // The cancel table entry is left as it is on this path.
        task.registry->remove(task.id);
    } else {
        task.registry->remove(task.id);
        forget_ws_cancel(task.key);
    }
    task.connection->shutdown();
    // Comes last, so the reader is reported as ended only after its registry entry is gone and the
    // connection is shut down.
    task.registry->reader_ended();
}

}  // namespace norvane::controller
