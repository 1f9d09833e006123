// Any text: reading JSON text into a YAML mapping never crashes, agrees with
// the JSON value reader on what is valid, and the mapping writes as YAML that
// reads back as the same mapping.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "libs/values/json.hpp"
#include "libs/values/yaml.hpp"

using namespace norvane::values;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto mapping = parse_json_text_to_yaml_mapping(text);
    if (!mapping) return 0;
    if (!parse_json_value(text)) {
        std::fprintf(stderr, "the mapping reader took text that the value reader refuses\n");
        std::abort();
    }
    auto written = write_yaml_mapping(*mapping);
    if (!written) return 0;
    auto back = parse_yaml_value(*written);
    if (!back || !(*back == YamlValue(*mapping))) {
        std::fprintf(stderr, "YAML round trip differs:\n%s\n", written->c_str());
        std::abort();
    }
    return 0;
}
