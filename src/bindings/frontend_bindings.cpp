/*
 * Turns the type texts of a command table into shapes and gathers them, with the records they
 * need, into one binding set. read_type parses a text by recursion, read_result adds the split
 * into success and failure sides, and describe_command applies both to one table entry.
 * build_frontend_bindings drives them in catalogue order over a single shared collection, so a
 * type used by several commands is registered once. The settings record has to be completed before
 * the first command is described. Texts that do not read travel upward as error strings, while the
 * remaining commands are still described.
 */
#include "src/bindings/frontend_bindings.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include "libs/bindings/generic_types.hpp"
#include "libs/codec/ascii.hpp"
#include "libs/media-unlock/description.hpp"
#include "src/bindings/command_catalogue.hpp"
#include "src/bindings/named_types.hpp"

namespace norvane::bindings {

namespace {

std::string_view trim(std::string_view s) {
    return codec::trim_unicode_space(s);
}

// Splits at top-level occurrences of `sep` (outside <> and []).
std::vector<std::string_view> split_top(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    // Both bracket kinds share one counter. Splitting "string, Record<string, u8>" at a comma
    // gives two pieces, since the second comma is met at depth 1.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<' || c == '[') ++depth;
        if (c == '>' || c == ']') --depth;
        if (depth == 0 && s.substr(i).starts_with(sep)) {
            out.push_back(s.substr(start, i - start));
            // Jumps over the separator: for " | " found at index 6, i becomes 8 and the next piece
            // starts at 9. Pieces keep their surrounding spaces, which read_type trims.
            i += sep.size() - 1;
            start = i + 1;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

struct NamedPrimitive {
    std::string_view name;
    PrimitiveKind kind;
};
// Matching is by exact name. Only "boolean", "usize" and "number" differ by more than case from
// the kinds they stand for: Bool, Uptr and F64. Text and null are handled apart in read_type.
constexpr NamedPrimitive kPrimitives[] = {
    {"boolean", PrimitiveKind::Bool}, {"u8", PrimitiveKind::U8},      {"u16", PrimitiveKind::U16},
    {"u32", PrimitiveKind::U32},      {"u64", PrimitiveKind::U64},    {"u128", PrimitiveKind::U128},
    {"i16", PrimitiveKind::I16},      {"i32", PrimitiveKind::I32},    {"i64", PrimitiveKind::I64},
    {"usize", PrimitiveKind::Uptr},   {"number", PrimitiveKind::F64},
};

}  // namespace

namespace {

// Describes a type text already read once without failure, again in any
// collection (a definition builder describes its arguments once more).
Describe again(std::string_view text) {
    // value() throws when the text does not read, so this is only for texts that have passed a
    // trial read. The closure holds a view, so the text must outlive it.
    return [text](TypeCollection& c) { return read_type(text, c).value(); };
}

}  // namespace

// Forms are tried from the outside in: union, list suffix, tuple, wrappers, then plain names. A
// failing text leaves the collection unchanged, because a branch that describes several parts, or
// describes through a builder, tries them on a copy first.
std::expected<TypeShape, std::string> read_type(std::string_view text_in, TypeCollection& types) {
    std::string_view s = trim(text_in);
    if (s.empty()) return std::unexpected("an empty type");
    auto alternatives = split_top(s, " | ");
    // null counts only as the second of two alternatives: "string | null" is nullable text, while
    // "null | string" and unions of three are refused.
    if (alternatives.size() == 2 && trim(alternatives[1]) == "null") {
        auto inner = read_type(alternatives[0], types);
        if (!inner) return inner;
        return nullable(std::move(*inner));
    }
    if (alternatives.size() > 1) return std::unexpected(fmt::format("an unsupported union `{}`", s));
    // Each part is read once on a copy of the collection to find what does
    // not read; then it is described in `types` in the fixed order.
    auto readable = [&types](std::string_view part) -> std::expected<void, std::string> {
        TypeCollection trial = types;
        auto read = read_type(part, trial);
        if (!read) return std::unexpected(read.error());
        return {};
    };
    // Has to come before the tuple test. "[string, string][]" also starts with "[" and ends with
    // "]", but is a list whose element is "[string, string]".
    if (s.ends_with("[]")) {
        auto element = s.substr(0, s.size() - 2);
        if (auto ok = readable(element); !ok) return std::unexpected(ok.error());
        return describe_list(types, again(element));
    }
    if (s.starts_with("[") && s.ends_with("]")) {
        auto parts = split_top(s.substr(1, s.size() - 2), ",");
        for (auto part : parts)
            if (auto ok = readable(part); !ok) return std::unexpected(ok.error());
        // Pairs go through describe_pair; any other number of parts is described one after
        // another, left to right, which fixes the order their types are registered in.
        if (parts.size() == 2) return describe_pair(types, again(parts[0]), again(parts[1]));
        std::vector<TypeShape> elements;
        for (auto part : parts) elements.push_back(read_type(part, types).value());
        return tuple_of(std::move(elements));
    }
    if (s.starts_with("Shared<") && s.ends_with(">")) {
        // The prefix takes 7 characters and the closing bracket 1: "Shared<IProfiles>" has 17, so
        // the 9 of "IProfiles" are kept.
        auto held = s.substr(7, s.size() - 8);
        if (auto ok = readable(held); !ok) return std::unexpected(ok.error());
        return describe_shared(types, again(held));
    }
    if (s.starts_with("Channel<") && s.ends_with(">")) {
        auto message = read_type(s.substr(8, s.size() - 9), types);
        if (!message) return message;
        return channel_of(std::move(*message));
    }
    if (s.starts_with("Record<") && s.ends_with(">")) {
        auto parts = split_top(s.substr(7, s.size() - 8), ",");
        if (parts.size() != 2) return std::unexpected(fmt::format("a map needs a key and a value: `{}`", s));
        if (trim(parts[0]) != "string") return std::unexpected(fmt::format("a map key must be text: `{}`", s));
        if (auto ok = readable(parts[1]); !ok) return std::unexpected(ok.error());
        return describe_text_map(types, again(parts[1]));
    }
    if (s == "null") return unit();
    if (s == "string") return describe_text(types);
    for (const auto& p : kPrimitives)
        if (p.name == s) return primitive(p.kind);
    if (const NamedTypeEntry* entry = find_named_type(s)) return types.reference(*entry);
    return std::unexpected(fmt::format("an unknown type `{}`", s));
}

std::expected<std::optional<TypeShape>, std::string> read_result(std::string_view text_in,
                                                                 TypeCollection& types) {
    std::string_view s = trim(text_in);
    if (s.empty()) return std::optional<TypeShape>();
    auto sides = split_top(s, " / ");
    if (sides.size() == 1) {
        auto success = read_type(sides[0], types);
        if (!success) return std::unexpected(success.error());
        return std::optional<TypeShape>(std::move(*success));
    }
    if (sides.size() != 2) return std::unexpected(fmt::format("a result with more than two sides `{}`", s));
    // Both sides are tried on copies before either is described, so a bad failure side cannot
    // leave the success side's types behind.
    for (auto side : sides) {
        TypeCollection trial = types;
        if (auto read = read_type(side, trial); !read) return std::unexpected(read.error());
    }
    return std::optional<TypeShape>(describe_two_way_result(types, again(sides[0]), again(sides[1])));
}

std::expected<CommandDescription, std::string> describe_command(const ipc::CommandEntry& entry,
                                                                TypeCollection& types) {
    const ipc::CommandInfo& info = entry.info;
    CommandDescription out;
    out.name = std::string(info.name);
    out.doc = std::string(info.doc);
    out.asynchronous = entry.kind == ipc::CommandKind::Task;
    for (const auto& argument : entry.arguments) {
        std::expected<TypeShape, std::string> type;
        // The table writes a bare "Channel"; the message type stands on the command. With
        // DownloadEvent there, the text read is "Channel<DownloadEvent>".
        if (argument.type == "Channel") {
            if (info.channel.empty())
                return std::unexpected(
                    fmt::format("`{}`: the channel `{}` names no message type", info.name, argument.key));
            type = read_type(fmt::format("Channel<{}>", info.channel), types);
        } else {
            type = read_type(argument.type, types);
        }
        if (!type)
            return std::unexpected(
                fmt::format("`{}`, argument `{}`: {}", info.name, argument.key, type.error()));
        if (argument.optional && type->kind != TypeShape::Kind::Nullable) type = nullable(std::move(*type));
        out.arguments.push_back({camel_to_snake(argument.key), std::move(*type)});
    }
    // The body's C++ result names the success type; a declared text is only
    // for bodies that answer pre-written JSON, so there is one source for it.
    std::string success = entry.result_type;
    if (success.empty()) {
        if (info.result.empty())
            return std::unexpected(fmt::format("`{}`: the result type is neither declared nor known from "
                                               "the body's C++ type",
                                               info.name));
        success = std::string(info.result);
    } else if (!info.result.empty()) {
        return std::unexpected(fmt::format("`{}`: the result is declared `{}` but the body's C++ type "
                                           "already names it `{}`",
                                           info.name, info.result, success));
    }
    std::string result_text;
    // With success "null", the first form gives an empty text and so no result, while the
    // CommandFailure form gives "null / CommandFailure", a result whose success side is unit.
    switch (info.failure) {
        case ipc::FailureForm::None:
            // A command that fails in no way and answers nothing has no result.
            result_text = success == "null" ? std::string() : success;
            break;
        case ipc::FailureForm::CommandFailure:
        case ipc::FailureForm::InResult:
            result_text = fmt::format("{} / CommandFailure", success);
            break;
        case ipc::FailureForm::Text:
            result_text = fmt::format("{} / string", success);
            break;
    }
    auto result = read_result(result_text, types);
    if (!result) return std::unexpected(fmt::format("`{}`, result: {}", info.name, result.error()));
    out.result = std::move(*result);
    return out;
}

// Both records must already be described in the collection, and both must be structs with named
// members; otherwise nothing changes. Running it again gives the same fields.
void merge_platform_fields(TypeCollection& types) {
    const NamedTypeDescription* platform = types.find_by_name(kPlatformPallowFieldsEntry.name);
    NamedTypeDescription* settings = types.find_by_name(kIPallowEntry.name);
    if (!platform || !settings || !platform->shape || !settings->shape) return;
    const TypeShape& from = *platform->shape;
    TypeShape& into = *settings->shape;
    if (from.kind != TypeShape::Kind::Struct || from.members.form != MemberForm::Named) return;
    if (into.kind != TypeShape::Kind::Struct || into.members.form != MemberForm::Named) return;
    const auto& extra = from.members.fields;
    if (extra.empty()) return;
    auto& fields = into.members.fields;
    // Erasing first means a replaced field moves to the end with the platform's version: a, b, c
    // merged with b gives a, c, b.
    std::erase_if(fields, [&](const NamedField& f) {
        return std::any_of(extra.begin(), extra.end(), [&](const NamedField& e) { return e.name == f.name; });
    });
    fields.insert(fields.end(), extra.begin(), extra.end());
}

// Each catalogue command ends in exactly one place: commands, missing or errors. If the table
// holds a name twice, the first entry is described.
BuiltBindings build_frontend_bindings(std::span<const ipc::CommandEntry> table) {
    BuiltBindings built;
    FrontendBindings& set = built.bindings;

    // The settings type is completed with the platform fields before any
    // command refers to it, so the commands see the merged record.
    TypeCollection staging;
    staging.reference(kIPallowEntry);
    staging.reference(kPlatformPallowFieldsEntry);
    merge_platform_fields(staging);
    // Takes over every staged record, the types the settings refer to included, so later
    // references find IPallow already merged.
    for (const auto* record : staging.records()) set.types.add(*record);

    std::set<std::string_view> catalogued;
    for (const auto& expected : command_catalogue()) {
        catalogued.insert(expected.name);
        auto it = std::find_if(table.begin(), table.end(),
                               [&](const ipc::CommandEntry& e) { return e.info.name == expected.name; });
        if (it == table.end()) {
            built.missing.emplace_back(expected.name);
            continue;
        }
        auto description = describe_command(*it, set.types);
        if (!description) {
            built.errors.push_back(description.error());
            continue;
        }
        set.commands.push_back(std::move(*description));
    }
    for (const auto& entry : table) {
        if (!catalogued.contains(entry.info.name))
            built.errors.push_back(fmt::format("`{}` is not in the command catalogue", entry.info.name));
    }

    set.types.reference(kPallowEventPayloadsEntry);
    set.event_payloads_identity = identity_of(kPallowEventPayloadsEntry);
    return built;
}

}  // namespace norvane::bindings
