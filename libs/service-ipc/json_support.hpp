#pragma once
// Reading helpers of the service protocol's records, over the strict pull
// reader: members in any order, unknown keys skipped, a key given twice or a
// required key missing refused, and tagged objects whose tag may stand
// anywhere among their members.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/model/json_fields.hpp"
#include "libs/controller/model/json_reader.hpp"
#include "libs/runtime/failure.hpp"

namespace norvane::service_ipc::detail {

using controller::JsonNext;
using controller::JsonReader;

// A member of an object read ahead: its key and where its value starts.
struct HeldMember {
    std::string key;
    std::size_t offset = 0;
};

// Reads an object (consuming "{" ... "}") and keeps each member's key and
// value position; the values are checked for syntax only.
Result<std::vector<HeldMember>> hold_members(JsonReader& r, std::string_view expected);

// The one member named `key`: nothing when missing; "duplicate field" when
// it is given twice (the failure is placed where the reader stands).
Result<std::optional<std::size_t>> find_held(const JsonReader& r, std::span<const HeldMember> members,
                                             std::string_view key);

// A reader positioned at a held member's value.
inline JsonReader reader_at(const JsonReader& r, const HeldMember& m) {
    return JsonReader(r.text(), m.offset);
}

// Reads the tag of a tagged object: a string equal to one of `tags`
// ("unknown variant `x`, expected one of `a`, `b`" otherwise).
Result<std::size_t> read_tag(JsonReader& r, std::span<const std::string_view> tags);

// "missing field `key`" at the reader's position.
Failure missing(const JsonReader& r, std::string_view key);

// Checks that every required field (a set bit in `required`) was seen.
Status require_fields(const JsonReader& r, std::span<const std::string_view> keys, std::uint64_t seen,
                      std::uint64_t required);

// read_members with the set of keys seen reported back.
template <class F>
Status read_fields(JsonReader& r, std::span<const std::string_view> keys, std::uint64_t required,
                   F&& on_field) {
    std::uint64_t seen = 0;
    auto s = controller::read_members(r, keys, nullptr, [&](std::size_t i) {
        seen |= std::uint64_t{1} << i;
        return on_field(i);
    });
    if (!s) return s;
    return require_fields(r, keys, seen, required);
}

// Optional values: null and a missing key both give nothing.
template <class T, class Read>
Status read_optional(JsonReader& r, std::optional<T>& out, Read&& read) {
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    T v{};
    if (auto s = read(r, v); !s) return s;
    out = std::move(v);
    return {};
}

// Reads a whole body that holds one value; nothing may follow but white space.
template <class T, class Read>
Result<T> read_whole(std::string_view text, Read&& read) {
    JsonReader r(text);
    T out{};
    if (auto s = read(r, out); !s) return std::unexpected(std::move(s.error()));
    if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
    return out;
}

// A JSON string with quotes and escapes, for diagnostic forms.
std::string debug_quote(std::string_view text);

}  // namespace norvane::service_ipc::detail
