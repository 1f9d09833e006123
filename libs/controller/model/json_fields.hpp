#pragma once
// The member loop and the field reads that every controller record shares:
// keys compared exactly after their escapes are resolved, a named key given
// twice fails, and other keys are kept (or skipped where a record keeps none).

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/controller/model/json_reader.hpp"
#include "libs/controller/model/other_fields.hpp"

namespace norvane::controller {

std::optional<std::size_t> key_index(std::span<const std::string_view> keys, std::string_view key);

// Reads the value of a key a record does not name into `other`.
Status keep_other_member(JsonReader& r, std::string key, OtherFields& other);

// Reads members after "{" up to and including "}". on_field(index) reads the
// value of the named key keys[index]; the values of other keys go into
// `other`, or are skipped when it is null.
template <class F>
Status read_members(JsonReader& r, std::span<const std::string_view> keys, OtherFields* other, F&& on_field) {
    std::uint64_t seen = 0;
    while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto idx = key_index(keys, **key)) {
            std::uint64_t bit = std::uint64_t{1} << *idx;
            if (seen & bit) return std::unexpected(r.duplicate_field(**key));
            seen |= bit;
            if (auto s = on_field(*idx); !s) return s;
        } else if (other) {
            if (auto s = keep_other_member(r, std::move(**key), *other); !s) return s;
        } else if (auto s = r.skip_value(); !s) {
            return s;
        }
    }
}

// Field reads that store into `out` and report success or the failure.
Status read_into(JsonReader& r, std::string& out, bool secret = false);
Status read_into(JsonReader& r, bool& out);
Status read_into(JsonReader& r, std::optional<std::string>& out, bool secret = false);
Status read_into(JsonReader& r, std::optional<bool>& out);
Status read_into(JsonReader& r, std::vector<std::string>& out, bool secret = false);
Status read_into(JsonReader& r, std::optional<std::vector<std::string>>& out, bool secret = false);

// Integers with the type names the failure texts use.
Status read_u8(JsonReader& r, std::uint8_t& out);
Status read_u16(JsonReader& r, std::uint16_t& out);
Status read_u32(JsonReader& r, std::uint32_t& out);
Status read_u64(JsonReader& r, std::uint64_t& out);
Status read_i32(JsonReader& r, std::int32_t& out);
Status read_i64(JsonReader& r, std::int64_t& out);

// A JSON object read as a map: each key with its value read by read_value,
// handed to put(key, value) in order (the caller decides what a repeated key does).
template <class ReadValue, class Put>
Status read_map_entries(JsonReader& r, ReadValue&& read_value, Put&& put) {
    if (auto s = r.begin_object("a map"); !s) return s;
    while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        auto value = read_value(r);
        if (!value) return std::unexpected(value.error());
        put(std::move(**key), std::move(*value));
    }
}

// A failure of a whole-body read as the HTTP client reports it: "error
// decoding response body for url (<url>)", the reader's message as its cause.
Failure decoding_failure(std::string_view url, Failure cause);

// A whole reply body whose value is an object with one named member (other
// keys skipped, the member given twice failing), or an array holding at most
// that member's value. read_member reads the value.
template <class ReadMember>
Status read_single_member_reply(JsonReader& r, std::string_view key, std::string_view expected,
                                ReadMember&& read_member) {
    if (r.peek() == JsonNext::Array) {
        if (auto s = r.begin_array(expected); !s) return s;
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto s = read_member(); !s) return s;
        return r.end_positional();
    }
    if (auto s = r.begin_object(expected); !s) return s;
    std::array<std::string_view, 1> keys{key};
    return read_members(r, keys, nullptr, [&](std::size_t) { return read_member(); });
}

// Ends a whole-body read: only white space may follow; a failure becomes the
// decoding failure naming url.
template <class T>
Result<T> finish_reply(JsonReader& r, Status status, T value, std::string_view url) {
    if (status) status = r.finish();
    if (!status) return std::unexpected(decoding_failure(url, std::move(status.error())));
    return value;
}

}  // namespace norvane::controller
