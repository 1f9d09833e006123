/*
 * Reads and writes record members through rows that pair two keys with a pointer to member, so one
 * row serves both directions. read_field and write_field visit that pointer and pick, at compile
 * time, the reader or writer that fits the member's type. Flags and texts go to read_into, numbers
 * to the integer readers here, and the optional and list cases are layered on those. The two key
 * functions give one key column each in table order, so an index into their result is also an
 * index into the table.
 */
#pragma once
// Table-driven reading and writing of the core configuration's sections:
// each field has the kebab-case key the core sends, the camelCase key the
// web view gets, and the member it fills. Fields of other kinds (enumerations,
// nested sections) have no member here and are handled by their record.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/controller/model/json_fields.hpp"
#include "libs/controller/model/json_writer.hpp"

namespace norvane::config::detail {

// The monostate stands first, so a row made without a member holds it. A type added here also
// needs its branch in read_field and write_field: the last branch of the one takes whatever is
// left for an optional integer list, and that of the other takes it for an optional.
template <class R>
using FieldMember =
    std::variant<std::monostate, bool R::*, std::string R::*, std::uint16_t R::*, std::int64_t R::*,
                 std::vector<std::string> R::*, std::optional<bool> R::*, std::optional<std::string> R::*,
                 std::optional<std::uint32_t> R::*, std::optional<std::int64_t> R::*,
                 std::optional<std::vector<std::string>> R::*, std::optional<std::vector<std::uint32_t>> R::*,
                 std::optional<std::vector<std::uint16_t>> R::*,
                 std::optional<std::vector<std::int64_t>> R::*>;

// One row of a record's table. Both keys are views, so the text behind them must outlive the row,
// as string literals do.
template <class R>
struct Field {
    std::string_view read_key;
    std::string_view front_key;
    FieldMember<R> member;
    // Texts that must not appear in failure messages (credentials, keys).
    bool secret = false;
};

// Gives the name that read_int passes to the reader beside the limits of T, so name and limits
// must describe the same type. A type without a line here is just called "integer".
template <class T>
constexpr std::string_view int_type_name() {
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    return "integer";
}

// Hands the limits of T to the reader, 65535 at most for std::uint16_t, and relies on it to refuse
// what lies outside them; otherwise the casts would cut the number short. On failure `out` keeps
// its old value.
template <class T>
Status read_int(controller::JsonReader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
        auto v =
            r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_type_name<T>());
        if (!v) return std::unexpected(v.error());
        out = static_cast<T>(*v);
    } else {
        auto v = r.read_unsigned(std::numeric_limits<T>::max(), int_type_name<T>());
        if (!v) return std::unexpected(v.error());
        out = static_cast<T>(*v);
    }
    return {};
}

// Replaces the contents of `out`. The list is cleared only once the array has begun, so a value of
// another kind leaves it untouched, while a bad element leaves the ones read before it in place.
template <class T>
Status read_int_list(controller::JsonReader& r, std::vector<T>& out) {
    if (auto s = r.begin_array("a sequence"); !s) return s;
    out.clear();
    while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        // False marks the end of the array and is the one way out with success; a failure to look
        // for the next element was returned above.
        if (!*more) return {};
        T v{};
        if (auto s = read_int(r, v); !s) return s;
        out.push_back(v);
    }
}

// Null gives "not present"; anything else is read by `read`.
template <class T, class Read>
Status read_optional(controller::JsonReader& r, std::optional<T>& out, Read&& read) {
    // Null has to be tried first, because the readers passed in fill a plain value and have no way
    // to say "not present".
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    // Reading into a local keeps `out` as it was when the value fails, instead of leaving it half
    // filled.
    T v{};
    if (auto s = read(v); !s) return s;
    out = std::move(v);
    return {};
}

// Reads the value of a table field; a monostate field must not reach here.
template <class R>
Status read_field(controller::JsonReader& r, R& rec, const Field<R>& f) {
    using controller::read_into;
    // The lambda is compiled once for each alternative of FieldMember, so the choice needs `if
    // constexpr`: with a plain `if`, calls that do not fit the member's type would not compile.
    return std::visit(
        [&](auto member) -> Status {
            using M = decltype(member);
            if constexpr (std::is_same_v<M, std::monostate>) {
                return {};
            } else {
                auto& target = rec.*member;
                using T = std::remove_reference_t<decltype(target)>;
                if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
                    return read_into(r, target);
                } else if constexpr (std::is_same_v<T, std::string> ||
                                     std::is_same_v<T, std::optional<std::string>> ||
                                     std::is_same_v<T, std::vector<std::string>> ||
                                     std::is_same_v<T, std::optional<std::vector<std::string>>>) {
                    // Only the text readers are given the secret mark; flags and numbers are read
                    // without it, so setting it on such a row has no effect.
                    return read_into(r, target, f.secret);
                } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::int64_t>) {
                    return read_int(r, target);
                } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>> ||
                                     std::is_same_v<T, std::optional<std::int64_t>>) {
                    return read_optional(r, target, [&](auto& v) { return read_int(r, v); });
                } else {
                    // What remains are the optional integer lists. The generic lambda takes the
                    // element type from `v`, so one branch serves all three widths.
                    return read_optional(r, target, [&](auto& v) { return read_int_list(r, v); });
                }
            }
        },
        f.member);
}

// Appends a JSON array without spaces: 7 and 8 give [7,8], and an empty vector gives [].
template <class T>
void write_int_list(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(items[i]);
    }
    out += ']';
}

// Writes a table field under its front-end key; an optional one only when present.
template <class R>
void write_field(controller::JsonObjectWriter& w, const R& rec, const Field<R>& f) {
    // A monostate row writes nothing, so the record has to write that key itself at the right
    // point in the order.
    std::visit(
        [&](auto member) {
            using M = decltype(member);
            if constexpr (!std::is_same_v<M, std::monostate>) {
                const auto& v = rec.*member;
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    w.boolean(f.front_key, v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    w.string(f.front_key, v);
                } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                    w.unsigned_int(f.front_key, v);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    w.signed_int(f.front_key, v);
                } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    w.string_list(f.front_key, v);
                } else {
                    // All types left here are optionals, so this tests for presence and not for
                    // the value: a present false, 0 or empty list is still written.
                    if (!v) return;
                    using I = typename T::value_type;
                    if constexpr (std::is_same_v<I, bool>) {
                        w.boolean(f.front_key, *v);
                    } else if constexpr (std::is_same_v<I, std::string>) {
                        w.string(f.front_key, *v);
                    } else if constexpr (std::is_same_v<I, std::uint32_t>) {
                        w.unsigned_int(f.front_key, *v);
                    } else if constexpr (std::is_same_v<I, std::int64_t>) {
                        w.signed_int(f.front_key, *v);
                    } else if constexpr (std::is_same_v<I, std::vector<std::string>>) {
                        w.string_list(f.front_key, *v);
                    } else {
                        // The writer's key() gives the string to go on with, so the list is
                        // appended there directly.
                        write_int_list(w.key(f.front_key), *v);
                    }
                }
            }
        },
        f.member);
}

// Rows without a member are included, since their keys are read too, only by the record itself. R
// cannot be deduced from an array or a vector, so a caller passes a span or names R.
template <class R>
std::vector<std::string_view> read_keys(std::span<const Field<R>> fields) {
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    for (const auto& f : fields) keys.push_back(f.read_key);
    return keys;
}

// The same as read_keys for the keys of the web view, with one entry for each row in the same
// order.
template <class R>
std::vector<std::string_view> front_keys(std::span<const Field<R>> fields) {
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    for (const auto& f : fields) keys.push_back(f.front_key);
    return keys;
}

}  // namespace norvane::config::detail
