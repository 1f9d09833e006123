/*
 * Turns the signed JSON documents of the updater into structs and decides whether a manifest may
 * be used for an offer. Each record has a table of field names and a callback that receives a
 * field's index in that table, so the table order and the callback's cases must change together.
 * Readers for nested records take the place of their value along, which lets a refusal point into
 * the document. For a manifest the path runs from envelope to signature check to payload, and the
 * payload's values are compared only after its bytes have been verified.
 */
#include "src/core/updater/manifest.hpp"

#include <fmt/format.h>

#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"
#include "src/core/updater/json_record.hpp"
#include "src/core/updater/signature.hpp"

namespace norvane::updater {

namespace {

using json = nlohmann::json;
using json_record::FieldSpec;
using json_record::LongArray;
using json_record::Place;
using json_record::read_bool;
using json_record::read_record;
using json_record::read_string;
using json_record::read_u32;
using json_record::read_u64;

Failure invalid_type(const json& v, const Place& place, std::string_view expected) {
    return place.refuse(values::invalid_type(values::describe_json_value(v), expected));
}

// Both fields are required. Index 0 goes to the payload in the callback below and any other index
// to the signature.
constexpr FieldSpec kEnvelopeFields[] = {{"payload"}, {"signature"}};

Result<Envelope> read_envelope_value(const json& v, const Place& place) {
    Envelope out;
    auto ok = read_record(
        v, place, "Envelope", kEnvelopeFields,
        [&](std::size_t i, const json& f, const Place& at) {
            return read_string(f, at, i == 0 ? out.payload : out.signature);
        },
        LongArray::FewerElements);
    // The LongArray argument picks the refusal for an array with too many elements. An envelope is
    // refused for holding more elements than expected, while the other records here report
    // trailing characters.
    if (!ok) return fail(std::move(ok.error()));
    return out;
}

constexpr FieldSpec kRolloutFields[] = {{"percent"}, {"seed"}};
constexpr FieldSpec kFileRefFields[] = {{"path"}, {"size"}, {"sha256"}};

// The percentage is stored as read, with no upper limit: 150 is accepted here as well as 15.
Status read_rollout(const json& v, const Place& place, Rollout& out) {
    return read_record(
        v, place, "Rollout", kRolloutFields,
        [&](std::size_t i, const json& f, const Place& at) {
            return i == 0 ? read_u32(f, at, out.percent) : read_string(f, at, out.seed);
        },
        LongArray::TrailingCharacters);
}

// A file entry may be an object or an array in table order, so ["a",1,"x"] gives path "a", size 1
// and sha256 "x".
Status read_file_ref(const json& v, const Place& place, FileRef& out) {
    return read_record(
        v, place, "FileRef", kFileRefFields,
        [&](std::size_t i, const json& f, const Place& at) {
            switch (i) {
                case 0:
                    return read_string(f, at, out.path);
                case 1:
                    return read_u64(f, at, out.size);
                default:
                    return read_string(f, at, out.sha256);
            }
        },
        LongArray::TrailingCharacters);
}

// Stops at the first value that is not a string. The entries read until then stay in `out`, so a
// caller must discard it on failure, as read_payload does by returning the error instead of the
// payload.
Status read_notes(const json& v, const Place& place, std::map<std::string, std::string>& out) {
    if (!v.is_object()) return fail(invalid_type(v, place, "a map"));
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::string text;
        if (auto ok = read_string(it.value(), place.at(it.key()), text); !ok) return ok;
        out[it.key()] = std::move(text);
    }
    return {};
}

Status read_file_map(const json& v, const Place& place, std::map<std::string, FileRef>& out) {
    if (!v.is_object()) return fail(invalid_type(v, place, "a map"));
    for (auto it = v.begin(); it != v.end(); ++it) {
        FileRef ref;
        // The key is added to the place, so a refusal inside the entry is located at that entry
        // and not at the whole map.
        if (auto ok = read_file_ref(it.value(), place.at(it.key()), ref); !ok) return ok;
        out[it.key()] = std::move(ref);
    }
    return {};
}

// The switch in read_payload depends on this order: "schema" is case 0 and "manual", at index 11,
// falls to the default. The fields marked false may be absent and then keep the empty string or
// empty map of a fresh Payload; an explicit null is still refused.
constexpr FieldSpec kPayloadFields[] = {
    {"schema"},  {"product"},      {"kind"},     {"channel"},
    {"version"}, {"semver"},       {"pub_date"}, {"min_supported", false},
    {"rollout"}, {"notes", false}, {"files"},    {"manual", false},
};

// Only "rand_label" may be left out; the struct's own default then stands.
constexpr FieldSpec kLineFields[] = {{"id"}, {"name_zh"}, {"name_en"}, {"base"}, {"rand_label", false}};

Status read_line(const json& v, const Place& place, UpdateLine& out) {
    return read_record(
        v, place, "UpdateLine", kLineFields,
        [&](std::size_t i, const json& f, const Place& at) {
            switch (i) {
                case 0:
                    return read_string(f, at, out.id);
                case 1:
                    return read_string(f, at, out.name_zh);
                case 2:
                    return read_string(f, at, out.name_en);
                case 3:
                    return read_string(f, at, out.base);
                default:
                    return read_bool(f, at, out.rand_label);
            }
        },
        LongArray::TrailingCharacters);
}

// Appends to `out` without clearing it, and one bad line fails the whole list, with the lines
// before it already added.
Status read_lines_value(const json& v, const Place& place, std::vector<UpdateLine>& out) {
    if (!v.is_array()) return fail(invalid_type(v, place, "a sequence"));
    for (std::size_t i = 0; i < v.size(); ++i) {
        UpdateLine line;
        if (auto ok = read_line(v[i], place.at(i), line); !ok) return ok;
        out.push_back(std::move(line));
    }
    return {};
}

constexpr FieldSpec kLinesPayloadFields[] = {{"schema"}, {"product"}, {"issued"}, {"lines"}};

}  // namespace

// Parsing from text keeps positions, so refusals from here can name a line and column.
Result<Envelope> read_envelope_document(std::string_view text) {
    auto doc = json_record::Document::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    return read_envelope_value(doc->value(), doc->root());
}

// The document was parsed elsewhere, so an empty Place is passed and refusals carry no position. A
// missing key counts as no envelope, but a key that holds null goes on to the record reader and is
// refused for its type.
Result<Envelope> read_manifest_envelope(const json& document) {
    if (!document.is_object()) return fail("manifest has no signed envelope");
    auto it = document.find("varro");
    if (it == document.end()) return fail("manifest has no signed envelope");
    return read_envelope_value(*it, Place{});
}

// Checks only the form of the payload. Schema number, product, kind and version are compared in
// validate_update_manifest, so a caller that uses this alone has to compare them itself.
Result<Payload> read_payload(std::string_view text) {
    auto doc = json_record::Document::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    Payload out;
    auto ok = read_record(
        doc->value(), doc->root(), "Payload", kPayloadFields,
        [&](std::size_t i, const json& f, const Place& place) -> Status {
            switch (i) {
                case 0:
                    return read_u32(f, place, out.schema);
                case 1:
                    return read_string(f, place, out.product);
                case 2:
                    return read_string(f, place, out.kind);
                case 3:
                    return read_string(f, place, out.channel);
                case 4:
                    return read_string(f, place, out.version);
                case 5:
                    return read_string(f, place, out.semver);
                case 6:
                    return read_string(f, place, out.pub_date);
                case 7:
                    return read_string(f, place, out.min_supported);
                case 8:
                    return read_rollout(f, place, out.rollout);
                case 9:
                    return read_notes(f, place, out.notes);
                case 10:
                    return read_file_map(f, place, out.files);
                default:
                    return read_file_map(f, place, out.manual);
            }
        },
        LongArray::TrailingCharacters);
    if (!ok) return fail(std::move(ok.error()));
    return out;
}

// Like read_payload, this hands schema and product back without comparing them to expected values.
Result<LinesPayload> read_lines_payload(std::string_view text) {
    auto doc = json_record::Document::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    LinesPayload out;
    auto ok = read_record(
        doc->value(), doc->root(), "LinesPayload", kLinesPayloadFields,
        [&](std::size_t i, const json& f, const Place& place) -> Status {
            switch (i) {
                case 0:
                    return read_u32(f, place, out.schema);
                case 1:
                    return read_string(f, place, out.product);
                case 2:
                    return read_string(f, place, out.issued);
                default:
                    return read_lines_value(f, place, out.lines);
            }
        },
        LongArray::TrailingCharacters);
    if (!ok) return fail(std::move(ok.error()));
    return out;
}

Status read_update_lines(const json& value, const json_record::Place& place, std::vector<UpdateLine>& out) {
    return read_lines_value(value, place, out);
}

Result<std::string> updater_public_key(const UpdaterSettings& settings) {
    if (!settings.pubkey) return fail("updater is not configured");
    return *settings.pubkey;
}

// The key is looked up first, so an updater without one fails with that message whatever the
// envelope holds. The signature is checked over the decoded bytes, not the base64 text, and those
// same bytes are returned for parsing. The verified comment is not used beyond showing success.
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
    // The payload is parsed from the bytes whose signature held, never from the outer document, so
    // fields beside the envelope do not reach the result.
    auto payload = read_payload(*bytes);
    if (!payload) return fail(std::move(payload.error()));
    if (payload->schema != 1) return fail(fmt::format("unsupported manifest schema {}", payload->schema));
    if (payload->kind != "desktop") return fail("not a desktop manifest");
    if (payload->product != update_product_name(settings.identifier))
        return fail(fmt::format("manifest is for {}", payload->product));
    // The announced version must equal "semver" character for character; the separate "version"
    // field plays no part in the comparison.
    if (payload->semver != announced_version)
        return fail(fmt::format("manifest version {} does not match signed payload {}", announced_version,
                                payload->semver));
    auto key = platform_build_key();
    // Only "files" counts here: a build listed just under "manual" still ends in this refusal.
    if (!payload->files.contains(key)) return fail(fmt::format("no build for {}", key));
    return payload;
}

}  // namespace norvane::updater
