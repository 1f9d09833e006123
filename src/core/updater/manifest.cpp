#include "src/core/updater/manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <span>

#include "src/core/updater/signature.hpp"

namespace norvane::updater {

namespace {

using json = nlohmann::json;

std::string escape_token(std::string_view token) {
    std::string out;
    for (char c : token) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// A parsed document together with the keys that were repeated in one object
// (the JSON reader keeps the later value; records refuse the repetition).
struct TrackedDocument {
    json value;
    std::set<std::pair<std::string, std::string>> repeated;  // (object pointer, key)
    std::string position;                                    // " at line L column C" of the end
};

struct TrackFrame {
    bool array = false;
    std::size_t index = 0;
    std::string pointer;
    std::set<std::string> keys;
    std::string key;
};

std::string position_of(std::string_view text, std::size_t byte) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

std::size_t end_of_value(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 &&
           (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t'))
        --end;
    return end;
}

Result<TrackedDocument> parse_tracked(std::string_view text) {
    TrackedDocument doc;
    std::vector<TrackFrame> stack;
    auto child_pointer = [&]() -> std::string {
        if (stack.empty()) return "";
        auto& top = stack.back();
        return top.pointer + "/" + (top.array ? std::to_string(top.index) : escape_token(top.key));
    };
    auto child_done = [&] {
        if (!stack.empty() && stack.back().array) ++stack.back().index;
    };
    json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) -> bool {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start: {
                TrackFrame frame;
                frame.array = event == json::parse_event_t::array_start;
                frame.pointer = child_pointer();
                stack.push_back(std::move(frame));
                break;
            }
            case json::parse_event_t::key: {
                auto& top = stack.back();
                top.key = parsed.get<std::string>();
                if (!top.keys.insert(top.key).second) doc.repeated.emplace(top.pointer, top.key);
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                stack.pop_back();
                child_done();
                break;
            case json::parse_event_t::value:
                child_done();
                break;
        }
        return true;
    };
    try {
        doc.value = json::parse(text.begin(), text.end(), track);
    } catch (const json::parse_error& e) {
        std::string what = e.what();
        // The reader's own wording after its "[json.exception...] " prefix and position.
        if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
        bool trailing = what.find("expected end of input") != std::string::npos;
        std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
        return fail((trailing ? std::string("trailing characters") : what) + position_of(text, at));
    }
    doc.position = position_of(text, end_of_value(text));
    return doc;
}

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string:
            return fmt::format("string {}", v.dump());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Failure invalid_type(const json& v, std::string_view expected) {
    return Failure(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Where a record is read from: its document (for repeated keys) and its pointer.
struct Place {
    const TrackedDocument* doc = nullptr;
    std::string pointer;
    Place at(std::string_view token) const { return Place{doc, pointer + "/" + escape_token(token)}; }
    Place at(std::size_t index) const { return Place{doc, pointer + "/" + std::to_string(index)}; }
    bool repeated(std::string_view key) const {
        return doc && doc->repeated.contains({pointer, std::string(key)});
    }
};

Status read_string(const json& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = v.get<std::string>();
    return {};
}

Status read_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

Status read_u64(const json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return {};
    }
    if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected u64", describe(v)));
    return fail(invalid_type(v, "u64"));
}

Status read_u32(const json& v, std::uint32_t& out) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > UINT32_MAX) return fail(fmt::format("invalid value: {}, expected u32", describe(v)));
        out = static_cast<std::uint32_t>(n);
        return {};
    }
    if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected u32", describe(v)));
    return fail(invalid_type(v, "u32"));
}

struct FieldSpec {
    std::string_view name;
    bool required = true;
};

using Assign = std::function<Status(std::size_t index, const json& value, const Place& place)>;

// A record written as an object (any key order, unknown keys ignored) or as
// an array of its values in field order.
Status read_record(const json& v, const Place& place, std::string_view struct_name,
                   std::span<const FieldSpec> fields, const Assign& assign, bool trailing_is_text = false) {
    if (v.is_object()) {
        for (const auto& f : fields)
            if (place.repeated(f.name)) return fail(fmt::format("duplicate field `{}`", f.name));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto it = v.find(std::string(fields[i].name));
            if (it == v.end()) {
                if (fields[i].required) return fail(fmt::format("missing field `{}`", fields[i].name));
                continue;
            }
            if (auto ok = assign(i, *it, place.at(fields[i].name)); !ok) return ok;
        }
        return {};
    }
    if (v.is_array()) {
        std::size_t n = v.size();
        if (n > fields.size()) {
            if (trailing_is_text) return fail("trailing characters");
            return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= n) {
                if (fields[i].required)
                    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", n,
                                            struct_name, fields.size()));
                continue;
            }
            if (auto ok = assign(i, v[i], place.at(i)); !ok) return ok;
        }
        return {};
    }
    return fail(invalid_type(v, fmt::format("struct {}", struct_name)));
}

constexpr FieldSpec kEnvelopeFields[] = {{"payload"}, {"signature"}};

Result<Envelope> read_envelope_value(const json& v, const Place& place) {
    Envelope out;
    auto ok =
        read_record(v, place, "Envelope", kEnvelopeFields, [&](std::size_t i, const json& f, const Place&) {
            return read_string(f, i == 0 ? out.payload : out.signature);
        });
    if (!ok) return fail(std::move(ok.error()));
    return out;
}

constexpr FieldSpec kRolloutFields[] = {{"percent"}, {"seed"}};
constexpr FieldSpec kFileRefFields[] = {{"path"}, {"size"}, {"sha256"}};

Status read_rollout(const json& v, const Place& place, Rollout& out) {
    return read_record(v, place, "Rollout", kRolloutFields, [&](std::size_t i, const json& f, const Place&) {
        return i == 0 ? read_u32(f, out.percent) : read_string(f, out.seed);
    });
}

Status read_file_ref(const json& v, const Place& place, FileRef& out) {
    return read_record(v, place, "FileRef", kFileRefFields, [&](std::size_t i, const json& f, const Place&) {
        switch (i) {
            case 0:
                return read_string(f, out.path);
            case 1:
                return read_u64(f, out.size);
            default:
                return read_string(f, out.sha256);
        }
    });
}

Status read_notes(const json& v, std::map<std::string, std::string>& out) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::string text;
        if (auto ok = read_string(it.value(), text); !ok) return ok;
        out[it.key()] = std::move(text);
    }
    return {};
}

Status read_file_map(const json& v, const Place& place, std::map<std::string, FileRef>& out) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    for (auto it = v.begin(); it != v.end(); ++it) {
        FileRef ref;
        if (auto ok = read_file_ref(it.value(), place.at(it.key()), ref); !ok) return ok;
        out[it.key()] = std::move(ref);
    }
    return {};
}

constexpr FieldSpec kPayloadFields[] = {
    {"schema"},  {"product"},      {"kind"},     {"channel"},
    {"version"}, {"semver"},       {"pub_date"}, {"min_supported", false},
    {"rollout"}, {"notes", false}, {"files"},    {"manual", false},
};

constexpr FieldSpec kLineFields[] = {{"id"}, {"name_zh"}, {"name_en"}, {"base"}, {"rand_label", false}};

Status read_line(const json& v, const Place& place, UpdateLine& out) {
    return read_record(v, place, "UpdateLine", kLineFields, [&](std::size_t i, const json& f, const Place&) {
        switch (i) {
            case 0:
                return read_string(f, out.id);
            case 1:
                return read_string(f, out.name_zh);
            case 2:
                return read_string(f, out.name_en);
            case 3:
                return read_string(f, out.base);
            default:
                return read_bool(f, out.rand_label);
        }
    });
}

Status read_lines_value(const json& v, const Place& place, std::vector<UpdateLine>& out) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    for (std::size_t i = 0; i < v.size(); ++i) {
        UpdateLine line;
        if (auto ok = read_line(v[i], place.at(i), line); !ok) return ok;
        out.push_back(std::move(line));
    }
    return {};
}

constexpr FieldSpec kLinesPayloadFields[] = {{"schema"}, {"product"}, {"issued"}, {"lines"}};

}  // namespace

Result<Envelope> read_envelope_document(std::string_view text) {
    auto doc = parse_tracked(text);
    if (!doc) return fail(std::move(doc.error()));
    auto envelope = read_envelope_value(doc->value, Place{&*doc, ""});
    if (!envelope) return fail(Failure(envelope.error().message() + doc->position));
    return envelope;
}

Result<Envelope> read_manifest_envelope(const json& document) {
    if (!document.is_object()) return fail("manifest has no signed envelope");
    auto it = document.find("varro");
    if (it == document.end()) return fail("manifest has no signed envelope");
    return read_envelope_value(*it, Place{});
}

Result<Payload> read_payload(std::string_view text) {
    auto doc = parse_tracked(text);
    if (!doc) return fail(std::move(doc.error()));
    Payload out;
    Place root{&*doc, ""};
    auto ok = read_record(
        doc->value, root, "Payload", kPayloadFields,
        [&](std::size_t i, const json& f, const Place& place) -> Status {
            switch (i) {
                case 0:
                    return read_u32(f, out.schema);
                case 1:
                    return read_string(f, out.product);
                case 2:
                    return read_string(f, out.kind);
                case 3:
                    return read_string(f, out.channel);
                case 4:
                    return read_string(f, out.version);
                case 5:
                    return read_string(f, out.semver);
                case 6:
                    return read_string(f, out.pub_date);
                case 7:
                    return read_string(f, out.min_supported);
                case 8:
                    return read_rollout(f, place, out.rollout);
                case 9:
                    return read_notes(f, out.notes);
                case 10:
                    return read_file_map(f, place, out.files);
                default:
                    return read_file_map(f, place, out.manual);
            }
        },
        true);
    if (!ok) return fail(Failure(ok.error().message() + doc->position));
    return out;
}

Result<LinesPayload> read_lines_payload(std::string_view text) {
    auto doc = parse_tracked(text);
    if (!doc) return fail(std::move(doc.error()));
    LinesPayload out;
    auto ok = read_record(
        doc->value, Place{&*doc, ""}, "LinesPayload", kLinesPayloadFields,
        [&](std::size_t i, const json& f, const Place& place) -> Status {
            switch (i) {
                case 0:
                    return read_u32(f, out.schema);
                case 1:
                    return read_string(f, out.product);
                case 2:
                    return read_string(f, out.issued);
                default:
                    return read_lines_value(f, place, out.lines);
            }
        },
        true);
    if (!ok) return fail(Failure(ok.error().message() + doc->position));
    return out;
}

Result<std::vector<UpdateLine>> read_update_lines(const json& value) {
    std::vector<UpdateLine> out;
    if (auto ok = read_lines_value(value, Place{}, out); !ok) return fail(std::move(ok.error()));
    return out;
}

Result<std::string> updater_public_key(const UpdaterSettings& settings) {
    if (!settings.pubkey) return fail("updater is not configured");
    return *settings.pubkey;
}

Result<std::string> verify_signed_envelope(const UpdaterSettings& settings, const Envelope& envelope) {
    auto key = updater_public_key(settings);
    if (!key) return fail(std::move(key.error()));
    auto data = decode_base64_bytes(envelope.payload);
    if (!data) return fail(std::move(data.error()));
    auto comment = verify_minisign_signature(*key, envelope.signature, *data);
    if (!comment) return fail(std::move(comment.error()));
    return data;
}

Result<Payload> validate_update_manifest(const UpdaterSettings& settings, const json& document,
                                         std::string_view announced_version) {
    auto envelope = read_manifest_envelope(document);
    if (!envelope) return fail(std::move(envelope.error()));
    auto bytes = verify_signed_envelope(settings, *envelope);
    if (!bytes) return fail(std::move(bytes.error()));
    auto payload = read_payload(*bytes);
    if (!payload) return fail(std::move(payload.error()));
    if (payload->schema != 1) return fail(fmt::format("unsupported manifest schema {}", payload->schema));
    if (payload->kind != "desktop") return fail("not a desktop manifest");
    if (payload->product != update_product_name(settings.identifier))
        return fail(fmt::format("manifest is for {}", payload->product));
    if (payload->semver != announced_version)
        return fail(fmt::format("manifest version {} does not match signed payload {}", announced_version,
                                payload->semver));
    auto key = platform_build_key();
    if (!payload->files.contains(key)) return fail(fmt::format("no build for {}", key));
    return payload;
}

}  // namespace norvane::updater
