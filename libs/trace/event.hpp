#pragma once
// One trace event as the pipeline sees it: fixed facts (metadata) and named
// fields in the order the emitter gave them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "libs/trace/level.hpp"

namespace norvane::trace {

struct Metadata {
    Level level = Level::Info;
    std::string_view name;
    std::string_view target;
    std::optional<std::string_view> module_path;
    std::optional<std::string_view> file;
    std::optional<std::uint32_t> line;
};

// A byte string, shown as a bracketed list of hexadecimal values.
struct Bytes {
    std::span<const std::uint8_t> data;
};
// A value shown by a text made for it beforehand (errors by their display
// text, records by their debug form, the bridge's formatted message).
struct DebugText {
    std::string_view text;
};

// The kinds of field values the collector tells apart: text, unsigned, and
// everything else (signed and floating-point numbers, booleans, bytes, debug).
using FieldValue =
    std::variant<std::string_view, std::uint64_t, std::int64_t, double, bool, Bytes, DebugText>;

struct Field {
    std::string_view name;
    FieldValue value;

    static Field text(std::string_view name, std::string_view v) {
        return {name, FieldValue(std::in_place_index<0>, v)};
    }
    static Field unsigned_value(std::string_view name, std::uint64_t v) {
        return {name, FieldValue(std::in_place_index<1>, v)};
    }
    static Field signed_value(std::string_view name, std::int64_t v) {
        return {name, FieldValue(std::in_place_index<2>, v)};
    }
    static Field floating(std::string_view name, double v) {
        return {name, FieldValue(std::in_place_index<3>, v)};
    }
    static Field boolean(std::string_view name, bool v) {
        return {name, FieldValue(std::in_place_index<4>, v)};
    }
    static Field bytes(std::string_view name, std::span<const std::uint8_t> v) {
        return {name, FieldValue(std::in_place_index<5>, Bytes{v})};
    }
    static Field debug(std::string_view name, std::string_view v) {
        return {name, FieldValue(std::in_place_index<6>, DebugText{v})};
    }
};

struct Event {
    const Metadata& metadata;
    std::span<const Field> fields;
};

}  // namespace norvane::trace
