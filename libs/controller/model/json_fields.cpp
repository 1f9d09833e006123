/*
 * Implements the field reads that record deserializers build on. They take a value from the
 * JsonReader, store it in an output argument and return a Status, so a caller can stop at the
 * first failure. The optional forms first ask the reader for a null and otherwise use the plain
 * form, and the integer forms derive their range from the output type.
 */
#include "libs/controller/model/json_fields.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace norvane::controller {

// Keys must match byte for byte. read_members uses the returned index twice: as the bit that marks
// a key as seen and as the argument of on_field.
std::optional<std::size_t> key_index(std::span<const std::string_view> keys, std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return i;
    }
    return std::nullopt;
}

Status keep_other_member(JsonReader& r, std::string key, OtherFields& other) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    // A repeated key ends up with its last value, unlike a named key, which read_members refuses
    // the second time. A value that failed to read has already returned and leaves the map as it
    // was.
    other.insert_or_assign(std::move(key), std::move(*v));
    return {};
}

namespace {
// The output is written only on success, so a failed read keeps its former value.
template <class T>
Status assign(Result<T>&& r, T& out) {
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}
}  // namespace

Status read_into(JsonReader& r, std::string& out, bool secret) {
    return assign(r.read_string("a string", secret), out);
}

Status read_into(JsonReader& r, bool& out) {
    return assign(r.read_bool(), out);
}

Status read_into(JsonReader& r, std::optional<std::string>& out, bool secret) {
    // There are three outcomes: the reader failed, a null was taken, or the value is still there
    // to be read.
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    std::string v;
    if (auto s = read_into(r, v, secret); !s) return s;
    out = std::move(v);
    return {};
}

Status read_into(JsonReader& r, std::optional<bool>& out) {
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    bool v = false;
    if (auto s = read_into(r, v); !s) return s;
    out = v;
    return {};
}

Status read_into(JsonReader& r, std::vector<std::string>& out, bool secret) {
    if (auto s = r.begin_array("a sequence", secret); !s) return s;
    // Clearing waits until the array has begun, so a value of another kind leaves the list alone.
    // A bad item later on leaves the items read before it.
    out.clear();
    while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        std::string item;
        if (auto s = read_into(r, item, secret); !s) return s;
        out.push_back(std::move(item));
    }
}

Status read_into(JsonReader& r, std::optional<std::vector<std::string>>& out, bool secret) {
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    // Reading into a separate list keeps a partial result from reaching the caller. A null gives
    // no list, while [] gives an empty one.
    std::vector<std::string> v;
    if (auto s = read_into(r, v, secret); !s) return s;
    out = std::move(v);
    return {};
}

namespace {
template <class T>
Status read_unsigned_as(JsonReader& r, T& out, std::string_view name) {
    // The limit comes from T: for u8 it is 255, so 256 is refused with a message naming u8, and
    // the cast below loses nothing.
    auto v = r.read_unsigned(std::numeric_limits<T>::max(), name);
    if (!v) return std::unexpected(v.error());
    out = static_cast<T>(*v);
    return {};
}
template <class T>
Status read_signed_as(JsonReader& r, T& out, std::string_view name) {
    auto v = r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
    if (!v) return std::unexpected(v.error());
    out = static_cast<T>(*v);
    return {};
}
}  // namespace

Status read_u8(JsonReader& r, std::uint8_t& out) {
    return read_unsigned_as(r, out, "u8");
}
Status read_u16(JsonReader& r, std::uint16_t& out) {
    return read_unsigned_as(r, out, "u16");
}
Status read_u32(JsonReader& r, std::uint32_t& out) {
    return read_unsigned_as(r, out, "u32");
}
Status read_u64(JsonReader& r, std::uint64_t& out) {
    return read_unsigned_as(r, out, "u64");
}
Status read_i32(JsonReader& r, std::int32_t& out) {
    return read_signed_as(r, out, "i32");
}
Status read_i64(JsonReader& r, std::int64_t& out) {
    return read_signed_as(r, out, "i64");
}

Failure decoding_failure(std::string_view url, Failure cause) {
    // The reader's failure stays attached as the cause beneath the message that names the url.
    return Failure(fmt::format("error decoding response body for url ({})", url), std::move(cause));
}

}  // namespace norvane::controller
