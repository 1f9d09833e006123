#include "libs/values/libyaml_parser.hpp"
#include "libs/values/yaml.hpp"

namespace norvane::values {

Result<std::vector<std::string>> yaml_top_level_keys(std::string_view text, const YamlReadLimits& limits) {
    detail::EventParser parser(text);
    std::vector<std::string> keys;
    YamlMapping seen;  // the keys as values, values left null
    int depth = 0;     // collections open
    bool root_seen = false;
    bool root_is_mapping = false;
    bool expect_key = true;  // at depth 1: the next node is a key
    int documents = 0;
    // At depth 1 a key or value that is a collection ends when depth is back to 1.
    auto node_at_top = [&] {
        if (depth == 1 && root_is_mapping) expect_key = !expect_key;
    };
    for (;;) {
        const yaml_event_t* event = parser.next();
        if (!event) return fail(parser.failure());
        switch (event->type) {
            case YAML_STREAM_END_EVENT:
                if (!root_seen || !root_is_mapping) return fail("invalid type: expected a mapping");
                return keys;
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1)
                    return fail(failure_at(
                        "deserializing from YAML containing more than one document is not supported",
                        detail::position_of(event->start_mark)));
                break;
            case YAML_SCALAR_EVENT:
            case YAML_ALIAS_EVENT:
                if (depth == 0) {
                    root_seen = true;
                } else if (depth == 1 && root_is_mapping) {
                    if (expect_key && event->type == YAML_SCALAR_EVENT) {
                        // Keys compare as the value reader resolves them, so
                        // that this scan refuses what a full read would.
                        auto key = detail::scalar_event_value(*event);
                        if (!key) return std::unexpected(std::move(key.error()));
                        YamlValue none;
                        if (!seen.insert_new_from(*key, none))
                            return fail(detail::duplicate_key_failure(*key, event->start_mark));
                        keys.emplace_back(reinterpret_cast<const char*>(event->data.scalar.value),
                                          event->data.scalar.length);
                    }
                    expect_key = !expect_key;
                }
                break;
            case YAML_MAPPING_START_EVENT:
            case YAML_SEQUENCE_START_EVENT:
                // The full read's bound, where it stops: libyaml's scanner
                // works longer with every level open, so an unbounded scan
                // of deep nesting costs the square of its depth.
                if (depth >= limits.max_depth)
                    return fail(detail::recursion_limit_failure(event->start_mark));
                if (depth == 0) {
                    root_seen = true;
                    root_is_mapping = event->type == YAML_MAPPING_START_EVENT;
                }
                ++depth;
                break;
            case YAML_MAPPING_END_EVENT:
            case YAML_SEQUENCE_END_EVENT:
                --depth;
                node_at_top();
                break;
            default:
                break;
        }
    }
}

Status check_tags_read_one_way(std::string_view text, const YamlReadLimits& limits) {
    detail::EventParser parser(text);
    int depth = 0;
    for (;;) {
        const yaml_event_t* event = parser.next();
        if (!event) return parser.stopped_at_tag() ? fail(parser.failure()) : Status{};
        switch (event->type) {
            case YAML_STREAM_END_EVENT:
                return {};
            case YAML_MAPPING_START_EVENT:
            case YAML_SEQUENCE_START_EVENT:
                // Beyond the readers' bound the text is refused for its
                // depth, and the scan would cost the square of it.
                if (++depth > limits.max_depth) return {};
                break;
            case YAML_MAPPING_END_EVENT:
            case YAML_SEQUENCE_END_EVENT:
                --depth;
                break;
            default:
                break;
        }
    }
}

}  // namespace norvane::values
