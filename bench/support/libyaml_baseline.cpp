/*
 * A parser and an emitter share one loop, and a callback gathers what the emitter flushes in a
 * string whose size is the result. A failure on either side ends the process, so a caller never
 * gets a partial size.
 */
#include "bench/support/libyaml_baseline.hpp"

#include <yaml.h>

#include <cstdio>
#include <cstdlib>

namespace norvane::bench {

namespace {

// The emitter flushes its buffer in pieces, so this appends; returning 0 would make the emit fail.
int write_to_string(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

}  // namespace

std::size_t libyaml_parse_emit(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    yaml_parser_t parser;
    yaml_emitter_t emitter;
    yaml_parser_initialize(&parser);
    yaml_emitter_initialize(&emitter);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_emitter_set_output(&emitter, write_to_string, &out);
    yaml_emitter_set_width(&emitter, -1);
    yaml_emitter_set_unicode(&emitter, 1);
    for (;;) {
        yaml_event_t e;
        if (!yaml_parser_parse(&parser, &e)) {
            std::fprintf(stderr, "libyaml parse failed\n");
            std::exit(1);
        }
        // The stream end must be emitted too, since that flushes the last output; the loop leaves
        // only afterwards.
        bool end = e.type == YAML_STREAM_END_EVENT;
        // The emitter takes over the event, even on failure, so it is not deleted here.
        if (!yaml_emitter_emit(&emitter, &e)) {
            std::fprintf(stderr, "libyaml emit failed\n");
            std::exit(1);
        }
        if (end) break;
    }
    yaml_emitter_delete(&emitter);
    yaml_parser_delete(&parser);
    return out.size();
}

}  // namespace norvane::bench
