/*
 * Supports reading JSON objects whose members come in any order, including a tag that follows the
 * data it describes. hold_members makes a first pass that records keys and value offsets,
 * find_held picks one member from that list, and read_tag turns a tag string into an index. The
 * remaining functions check required fields by bit mask and build texts.
 */
#include "libs/service-ipc/json_support.hpp"

#include <fmt/format.h>

#include "libs/values/failure_text.hpp"

namespace norvane::service_ipc::detail {

Result<std::vector<HeldMember>> hold_members(JsonReader& r, std::string_view expected) {
    if (auto s = r.begin_object(expected); !s) return std::unexpected(std::move(s.error()));
    std::vector<HeldMember> members;
    while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return members;
        // Called for its effect on the reader, as the result is dropped: the offset stored next
        // must be where the value starts.
        r.peek();
        members.push_back(HeldMember{std::move(**key), r.offset()});
        if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
    }
}

Result<std::optional<std::size_t>> find_held(const JsonReader& r, std::span<const HeldMember> members,
                                             std::string_view key) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].key != key) continue;
        // The scan goes on after a match to catch a second one. hold_members keeps duplicates, so
        // they are refused here, and only for the key asked for.
        if (found) return std::unexpected(r.duplicate_field(key));
        found = i;
    }
    return found;
}

Result<std::size_t> read_tag(JsonReader& r, std::span<const std::string_view> tags) {
    std::string expected;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", tags[i]);
    }
    if (r.peek() != JsonNext::String) return std::unexpected(r.invalid_type("variant identifier"));
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // The result is a position in tags, so reordering that list changes what callers receive.
        if (tags[i] == *name) return i;
    }
    return std::unexpected(r.error(fmt::format("unknown variant `{}`, expected one of {}", *name, expected)));
}

Failure missing(const JsonReader& r, std::string_view key) {
    return r.error(fmt::format("missing field `{}`", key));
}

Status require_fields(const JsonReader& r, std::span<const std::string_view> keys, std::uint64_t seen,
                      std::uint64_t required) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Bit i stands for keys[i], which limits keys to 64. With required 0b101 and seen 0b001,
        // the check stops at i = 2 and reports keys[2].
        std::uint64_t bit = std::uint64_t{1} << i;
        if ((required & bit) && !(seen & bit)) return std::unexpected(missing(r, keys[i]));
    }
    return {};
}

std::string debug_quote(std::string_view text) {
    return values::quote_text(text);
}

}  // namespace norvane::service_ipc::detail
