// Any text: the JSON reader never crashes, and a value it reads is written
// and read back as the same value.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "libs/values/json.hpp"

using namespace norvane::values;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = parse_json_value(text);
    if (!value) return 0;
    std::string written;
    write_json_value(written, *value);
    auto again = parse_json_value(written);
    if (!again || !json_values_equal(*again, *value)) {
        std::fprintf(stderr, "round trip differs: %s\n", written.c_str());
        std::abort();
    }
    (void)json_value_to_yaml_value(*value);
    (void)json_value_read_i32(*value);
    (void)json_value_read_u16(*value);
    (void)describe_json_value(*value);
    return 0;
}
