// Any text: the reader never crashes, and whatever it reads is written back
// as text that reads as the same value.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "libs/values/field_read.hpp"
#include "libs/values/yaml.hpp"
#include "libs/values/yaml_node.hpp"

using namespace norvane::values;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = parse_yaml_value(text);
    if (value) {
        // Merging works on a copy, because *value is still needed unchanged for the round trip
        // below.
        YamlValue merged = *value;
        (void)apply_merge_keys(merged);
        auto written = write_yaml_value(*value);
        // A value that the writer refuses is passed over; text it did write has to parse back to
        // an equal value, or the run aborts.
        if (written) {
            auto again = parse_yaml_value(*written);
            if (!again || !(*again == *value)) {
                std::fprintf(stderr, "round trip differs\n--- written:\n%s\n--- error: %s\n",
                             written->c_str(), again ? "values differ" : again.error().render().c_str());
                std::abort();
            }
        }
    }

    auto doc = YamlDocument::parse(text);
    // The second half reads the same bytes as nodes, and an empty document has no root to hand to
    // the readers.
    if (doc && doc->root()) {
        YamlReader r(*doc);
        (void)r.skip(*doc->root());
        // A fresh reader for each walk keeps what the previous one entered or counted from
        // affecting this one.
        YamlReader r2(*doc);
        (void)yaml_read_opt_json_value(r2, doc->root());
        YamlReader r3(*doc);
        (void)yaml_read_opt_string_list(r3, doc->root());
        YamlReader r4(*doc);
        (void)yaml_read_opt_i16(r4, doc->root());
    }
    return 0;
}
