// Reads and writes a generated subscription-like document (50,000 proxies,
// 100,000 rules, about 10 MB) with the value model, next to libyaml's own
// event parse and emit of the same text as the baseline; then the import's
// top-level key scan of deeply nested brackets next to the full read, which
// both refuse. The pieces run in turn, a round at a time, on one processor;
// each figure is the median of the rounds, and libyaml's parse, about half
// as long as ours, is timed over two passes.

#include <yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/rounds.hpp"
#include "libs/values/yaml.hpp"

namespace {

using norvane::values::YamlValue;

// Builds the text from the loop indices alone, without randomness, so each run measures the same
// input.
std::string generate_subscription() {
    std::string out;
    // Room for the whole text up front, so that the many small appends do not keep moving it.
    out.reserve(11 << 20);
    out +=
        "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nexternal-controller: "
        "127.0.0.1:9090\n";
    out += "dns:\n  enable: true\n  nameserver:\n  - 223.5.5.5\n  - https://dns.example.net/dns-query\n";
    out += "proxies:\n";
    const char* types[] = {"ss", "vmess", "trojan", "vless", "hysteria2"};
    for (int i = 0; i < 50000; ++i) {
        // Padded to five digits, enough for the last index, 49999. The group list further down
        // builds its names with the same format, so they match these.
        out += fmt::format("- name: \"HK {:05}\"\n", i);
        out += fmt::format("  type: {}\n", types[i % 5]);
        out += fmt::format("  server: n{}.example.com\n", i);
        // Ports run from 10000 to 59999, one for each proxy.
        out += fmt::format("  port: {}\n", 10000 + i % 50000);
        out += "  udp: true\n";
        // The same remainder picks the type, so the 10,000 proxies of type ss get a cipher and
        // password and the other 40,000 a uuid.
        if (i % 5 == 0) {
            out += "  cipher: aes-256-gcm\n";
            // The product is unsigned and wraps at 32 bits, so it fits the eight hex digits: i = 5
            // gives p17156075. The single quotes put a second quoting style beside the
            // double-quoted names.
            out += fmt::format("  password: 'p{:08x}'\n", i * 2654435761u);
        } else {
            out += fmt::format("  uuid: {:08x}-1b2c-4d3e-8f40-{:012x}\n", i * 2654435761u, i * 40503u);
            // Adds deeper nesting to some entries. Multiples of 4 that are not multiples of 5 get
            // here, the first being i = 4, which makes 10,000 proxies.
            if (i % 4 == 0) out += "  ws-opts:\n    path: /ws\n    headers:\n      Host: cdn.example.net\n";
        }
    }
    out += "proxy-groups:\n- name: Proxy\n  type: select\n  proxies:\n";
    for (int i = 0; i < 2000; ++i) out += fmt::format("  - \"HK {:05}\"\n", i);
    out += "rules:\n";
    const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "GEOIP"};
    for (int i = 0; i < 100000; ++i) {
        int k = i % 5;
        if (k == 3) {
            out += fmt::format("- IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", (i >> 8) & 255, i & 255);
        } else if (k == 4) {
            out += "- GEOIP,CN,DIRECT\n";
        } else {
            out += fmt::format("- {},s{}.example.org,Proxy\n", kinds[k], i);
        }
    }
    out += "- MATCH,Proxy\n";
    return out;
}

// libyaml's events of a text, kept so that they can be emitted again.
struct RecordedEvent {
    yaml_event_type_t type;
    std::string value, tag, anchor;
    bool has_tag = false, has_anchor = false;
    int plain_implicit = 0, quoted_implicit = 0, implicit = 0;
    yaml_scalar_style_t scalar_style = YAML_ANY_SCALAR_STYLE;
    int collection_style = 0;
};

// With a null `record` this is the timed baseline, which only counts events; with a list it also
// keeps them for raw_emit. The count includes the start and end of the stream. libyaml reads
// `text` in place, so it must stay alive and unchanged until the parser is deleted.
std::size_t raw_parse(const std::string& text, std::vector<RecordedEvent>* record) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t events = 0;
    yaml_event_t e;
    for (;;) {
        if (!yaml_parser_parse(&parser, &e)) {
            std::fprintf(stderr, "libyaml parse failed\n");
            std::exit(1);
        }
        ++events;
        if (record) {
            RecordedEvent r;
            r.type = e.type;
            if (e.type == YAML_SCALAR_EVENT) {
                // Copied because yaml_event_delete below frees the scalar's memory. The length is
                // passed along, so the copy does not depend on a terminating zero.
                r.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                r.plain_implicit = e.data.scalar.plain_implicit;
                r.quoted_implicit = e.data.scalar.quoted_implicit;
                r.scalar_style = e.data.scalar.style;
            } else if (e.type == YAML_SEQUENCE_START_EVENT) {
                r.implicit = e.data.sequence_start.implicit;
                r.collection_style = e.data.sequence_start.style;
            } else if (e.type == YAML_MAPPING_START_EVENT) {
                r.implicit = e.data.mapping_start.implicit;
                r.collection_style = e.data.mapping_start.style;
            }
            record->push_back(std::move(r));
        }
        // Read before the deletion, which clears the event and its type with it.
        bool end = e.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&e);
        if (end) break;
    }
    yaml_parser_delete(&parser);
    return events;
}

// libyaml's output callback, called whenever its buffer is flushed. Returning 1 means success; 0
// would make the emitter fail.
int write_to_string(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// Replays the recorded events through a fresh emitter. The events are only read, so one recording
// serves all rounds.
std::string raw_emit(const std::vector<RecordedEvent>& events) {
    std::string out;
    yaml_emitter_t em;
    yaml_emitter_initialize(&em);
    yaml_emitter_set_output(&em, write_to_string, &out);
    // A negative width turns off line folding, so long scalars stay on one line.
    yaml_emitter_set_width(&em, -1);
    // Lets characters outside ASCII through as they are instead of escaping them.
    yaml_emitter_set_unicode(&em, 1);
    for (const auto& r : events) {
        yaml_event_t e;
        int ok = 0;
        // The initialiser takes a non-const pointer but copies the bytes, so casting const away
        // leaves the recording unchanged.
        auto* value = reinterpret_cast<yaml_char_t*>(const_cast<char*>(r.value.data()));
        switch (r.type) {
            case YAML_STREAM_START_EVENT:
                ok = yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
                break;
            case YAML_STREAM_END_EVENT:
                ok = yaml_stream_end_event_initialize(&e);
                break;
            case YAML_DOCUMENT_START_EVENT:
                // No version and no tag directives; the final 1 marks the start as implicit, so no
                // "---" is asked for.
                ok = yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
                break;
            case YAML_DOCUMENT_END_EVENT:
                ok = yaml_document_end_event_initialize(&e, 1);
                break;
            case YAML_SCALAR_EVENT:
                // Without a tag the emitter insists on at least one of the two implicit flags,
                // which is why they are recorded with the scalar.
                ok = yaml_scalar_event_initialize(&e, nullptr, nullptr, value,
                                                  static_cast<int>(r.value.size()), r.plain_implicit,
                                                  r.quoted_implicit, r.scalar_style);
                break;
            case YAML_SEQUENCE_START_EVENT:
                // The generated text holds only block collections, so asking for block style here
                // and for mappings keeps its layout.
                ok = yaml_sequence_start_event_initialize(&e, nullptr, nullptr, r.implicit,
                                                          YAML_BLOCK_SEQUENCE_STYLE);
                break;
            case YAML_SEQUENCE_END_EVENT:
                ok = yaml_sequence_end_event_initialize(&e);
                break;
            case YAML_MAPPING_START_EVENT:
                ok = yaml_mapping_start_event_initialize(&e, nullptr, nullptr, r.implicit,
                                                         YAML_BLOCK_MAPPING_STYLE);
                break;
            case YAML_MAPPING_END_EVENT:
                ok = yaml_mapping_end_event_initialize(&e);
                break;
            default:
                // Goes on to the next event and skips the check below, where `ok`, still 0, would
                // count as a failure. An alias would land here; the generated text has none.
                continue;
        }
        // The emitter takes over the event and frees its contents even when it fails, so there is
        // no yaml_event_delete here.
        if (!ok || !yaml_emitter_emit(&em, &e)) {
            std::fprintf(stderr, "libyaml emit failed\n");
            std::exit(1);
        }
    }
    yaml_emitter_delete(&em);
    return out;
}

void line(const char* name, const char* figure, double value, const char* unit) {
    std::printf("bench %s %s %.2f %s\n", name, figure, value, unit);
}

}  // namespace

int main(int argc, char** argv) {
    norvane::bench::keep_to_one_processor();
    // Text that is not a number gives 0 and is raised to 1, so there is always a counted round.
    // The same count serves both sets of rounds.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    std::string text = generate_subscription();
    line("values", "input_size", static_cast<double>(text.size()) / (1 << 20), "MiB");

    std::vector<RecordedEvent> events;
    // Recorded once and untimed; the emit baseline replays this list in each round.
    std::size_t event_count = raw_parse(text, &events);
    line("values", "input_events", static_cast<double>(event_count), "events");

    norvane::bench::Samples raw_read, our_read, raw_write, our_write;
    std::size_t raw_size = 0, our_size = 0;
    YamlValue value;
    // Our write needs the value our read left behind. In a round that starts at the third or
    // fourth piece the write comes before the read and uses the value of the round before, so that
    // value is dropped only just before the next read.
    norvane::bench::run_rounds(
        1, rounds,
        {{{},
          [&] {
              raw_parse(text, nullptr);
              return true;
          },
          &raw_read,
          2},
         // The value of the round before is dropped outside the timed part.
         {[&] { value = YamlValue(); },
          [&] {
              auto v = norvane::values::parse_yaml_value(text);
              if (!v) {
                  std::fprintf(stderr, "read failed: %s\n", v.error().render().c_str());
                  std::exit(1);
              }
              // Moved out of the piece so that the write piece has it; the move is cheap beside
              // the parse.
              value = std::move(*v);
              return true;
          },
          &our_read},
         {{},
          [&] {
              // The emitted string is freed within the timed work, just as the other write piece
              // frees its own output on return.
              raw_size = raw_emit(events).size();
              return true;
          },
          &raw_write},
         {{},
          [&] {
              auto out = norvane::values::write_yaml_value(value);
              if (!out) {
                  std::fprintf(stderr, "write failed: %s\n", out.error().render().c_str());
                  std::exit(1);
              }
              our_size = out->size();
              return true;
          },
          &our_write}});

    line("read", "libyaml_event_parse", raw_read.median(), "ms");
    line("read", "parse_to_value", our_read.median(), "ms");
    line("write", "libyaml_emit", raw_write.median(), "ms");
    line("write", "value_to_text", our_write.median(), "ms");
    line("write", "libyaml_output_size", static_cast<double>(raw_size) / (1 << 20), "MiB");
    line("write", "value_output_size", static_cast<double>(our_size) / (1 << 20), "MiB");
    // Ratios are taken round by round, so this can differ a little from the quotient of the
    // medians printed above.
    std::printf("%s\n", norvane::bench::ratio_line("read", our_read, raw_read, "2.0").c_str());
    std::printf("%s\n", norvane::bench::ratio_line("write", our_write, raw_write, "2.0").c_str());

    // A subscription of 800 KB of nested brackets: the import's top-level
    // key scan must refuse it as fast as the full read does (unbounded, the
    // scan took minutes: its cost grew with the square of the depth).
    std::string nested = "proxies: []\nx: " + std::string(400'000, '[') + std::string(400'000, ']') + "\n";
    // 800,016 bytes, printed as 781.27 KiB.
    line("nested", "input_size", static_cast<double>(nested.size()) / (1 << 10), "KiB");
    norvane::bench::Samples scan, full;
    norvane::bench::run_rounds(1, rounds,
                               {{{},
                                 [&] {
                                     // Success is the error here: the figure is the time of a
                                     // refusal, so an accepted text ends the run instead of being
                                     // timed.
                                     if (norvane::values::parse_yaml_value(nested)) std::exit(1);
                                     return true;
                                 },
                                 &full},
                                {{},
                                 [&] {
                                     // The same rule as for the full read, so both figures are
                                     // times of a refusal.
                                     if (norvane::values::yaml_top_level_keys(nested)) std::exit(1);
                                     return true;
                                 },
                                 &scan}});
    line("nested", "full_read_refusal", full.median(), "ms");
    line("nested", "top_level_key_scan_refusal", scan.median(), "ms");
    // The full read is the baseline here, so a figure above 1 means that the scan takes longer to
    // refuse the text.
    std::printf("%s\n", norvane::bench::ratio_line("nested_scan", scan, full, "2.0").c_str());
    return 0;
}
