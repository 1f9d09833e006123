/*
 * Folds an event's fields, in order, into one message string plus optional target and location
 * values, then lays these out as a console line. record() picks a route by value type; each route
 * handles the special names itself and passes the rest to collect_field as "name=value". The clock
 * and thread label are made separately and handed to format_console_line as text.
 */
#include "libs/trace/field_collector.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::trace {

void FieldCollector::record_text(std::string_view name, std::string_view value) {
    if (name == "message") {
        // Replaces whatever was gathered so far: a=1 followed by message "m" leaves just "m",
        // while the reverse order gives "m a=1".
        message.emplace(value);
    } else if (name == "log.target") {
        target.emplace(value);
    } else if (name == "log.module_path") {
        // With capturing off the field is still consumed here, so it does not turn up in the
        // message as "log.module_path=...".
        if (capture_locations) module_path = value;
    } else if (name == "log.file") {
        if (capture_locations) file = value;
    } else {
        std::string text;
        // Room for the value and its two quotes; escapes may make the text grow further.
        text.reserve(value.size() + 2);
        append_debug_text(text, value);
        collect_field(*this, name, text);
    }
}

void FieldCollector::record_unsigned(std::string_view name, std::uint64_t value) {
    if (name == "message") {
        message = fmt::format("{}", value);
    } else if (name == "log.line") {
        if (!capture_locations) return;
        if (value <= std::numeric_limits<std::uint32_t>::max()) {
            line = static_cast<std::uint32_t>(value);
        } else {
            // A value too big for 32 bits also clears a line taken earlier, so format_console_line
            // falls back to the metadata's line.
            line.reset();
        }
    } else {
        collect_field(*this, name, fmt::format("{}", value));
    }
}

void FieldCollector::record_other(std::string_view name, std::string_view debug_text) {
    if (name == "message") {
        // Taken without quotes or escaping, unlike an ordinary text field.
        message.emplace(debug_text);
    } else {
        collect_field(*this, name, debug_text);
    }
}

void FieldCollector::record(const Field& field) {
    if (const auto* text = std::get_if<std::string_view>(&field.value)) {
        record_text(field.name, *text);
    } else if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
        record_unsigned(field.name, *number);
    } else if (const auto* debug = std::get_if<DebugText>(&field.value)) {
        record_other(field.name, debug->text);
    } else {
        // Signed, floating-point, boolean and byte values arrive here. The temporary string lives
        // until the call returns, and record_other copies what it keeps.
        record_other(field.name, debug_text_of(field.value));
    }
}

void FieldCollector::fill(const Event& event) {
    for (const auto& field : event.fields) record(field);
}

void collect_field(FieldCollector& collector, std::string_view name, std::string_view value_text) {
    // Tests whether a message exists, not whether it has text: after an empty message, a=1 gives "
    // a=1" with a leading blank.
    if (!collector.message) {
        std::string text;
        text.reserve(name.size() + 1 + value_text.size());
        text.append(name).append("=").append(value_text);
        collector.message = std::move(text);
    } else {
        collector.message->append(" ").append(name).append("=").append(value_text);
    }
}

void append_debug_text(std::string& out, std::string_view text) {
    // A field's text is often another party's: escaped as all such text is.
    out += codec::quote_outside_text(text);
}

std::string debug_text_of(const FieldValue& value) {
    struct Visitor {
        std::string operator()(std::string_view v) const {
            std::string out;
            append_debug_text(out, v);
            return out;
        }
        std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
        std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
        std::string operator()(double v) const {
            // The search below also accepts "e" and "n", so 1e+20, inf and nan stay as they are,
            // while 1 becomes 1.0.
            std::string text = fmt::format("{}", v);
            // Whole numbers keep a fraction so that they read as floating point.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return text;
        }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const Bytes& v) const {
            std::string out = "[";
            for (std::size_t i = 0; i < v.data.size(); ++i) {
                if (i != 0) out.push_back(' ');
                // Two digits per byte keep the values aligned: 0a ff 00 gives [0a ff 00], and no
                // bytes give [].
                fmt::format_to(std::back_inserter(out), "{:02x}", v.data[i]);
            }
            out.push_back(']');
            return out;
        }
        std::string operator()(const DebugText& v) const { return std::string(v.text); }
    };
    return std::visit(Visitor{}, value);
}

std::string_view event_message(const FieldCollector& collector) {
    // The view points into the collector's string, so it must not outlive the collector or a later
    // change to the message.
    return collector.message ? std::string_view(*collector.message) : std::string_view();
}

std::string_view event_target(const FieldCollector& collector, const Metadata& metadata) {
    return collector.target ? collector.target->view() : metadata.target;
}

std::string console_clock_text(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto since_epoch = now.time_since_epoch();
    // Rounds down rather than toward zero, so the milliseconds stay within 0 to 999 even for times
    // before the epoch.
    auto secs = floor<seconds>(since_epoch);
    auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // Fills the caller's own tm, so threads formatting times at once do not share a buffer.
    localtime_r(&t, &tm);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

namespace {

const std::string& process_name() {
    // Read once, on first use; if the file cannot be read the name stays empty.
    static const std::string name = [] {
        std::ifstream in("/proc/self/comm");
        std::string text;
        std::getline(in, text);
        return text;
    }();
    return name;
}

}  // namespace

std::string_view current_thread_label() {
    // Threads are named when they start, so the label is worked out once per thread.
    thread_local const std::string label = [] {
        std::string name = runtime::current_thread_name();
        // On Linux the main thread's id equals the process id.
        bool is_main = ::syscall(SYS_gettid) == ::getpid();
        // An unnamed thread reports the process's name.
        if (name.empty() || name == process_name()) return std::string(is_main ? "main" : "unnamed");
        return name;
    }();
    // The view refers to thread-local storage and ends with the thread. A name set after the first
    // call on a thread does not change its label.
    return label;
}

void format_console_line(std::string& out, const Metadata& metadata, const FieldCollector& collector,
                         std::string_view clock_text, std::string_view thread_label) {
    // A captured value wins over the event's own, because bridged records carry their real origin
    // in "log." fields.
    std::string_view module = collector.module_path  ? *collector.module_path
                              : metadata.module_path ? *metadata.module_path
                                                     : std::string_view("<unnamed>");
    std::uint32_t line = collector.line ? *collector.line : metadata.line.value_or(0);
    out.append(clock_text);
    out.push_back(' ');
    out.append(level_label(metadata.level));
    out.push_back(' ');
    out.append(module);
    // Doubled braces are fmt's escape for one literal brace; the closing one below is plain
    // appended text and needs no doubling.
    fmt::format_to(std::back_inserter(out), ":{} T{{", line);
    out.append(thread_label);
    out.append("} ");
    out.append(event_message(collector));
}

}  // namespace norvane::trace
