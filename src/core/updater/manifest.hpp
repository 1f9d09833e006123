#pragma once
// The signed documents of an update line: the envelope {payload, signature},
// the manifest payload with its rollout and file entries, and the signed list
// of lines. Records are read strictly (repeated or missing fields, wrong
// types and trailing text are refused) so that what was signed is exactly
// what is used.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "src/core/updater/settings.hpp"

namespace norvane::updater {

struct Envelope {
    std::string payload;
    std::string signature;
};

struct Rollout {
    std::uint32_t percent = 0;
    std::string seed;
};

struct FileRef {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};

struct Payload {
    std::uint32_t schema = 0;
    std::string product;
    std::string kind;
    std::string channel;
    std::string version;
    std::string semver;
    std::string pub_date;
    std::string min_supported;
    Rollout rollout;
    std::map<std::string, std::string> notes;
    std::map<std::string, FileRef> files;
    std::map<std::string, FileRef> manual;
};

struct LinesPayload {
    std::uint32_t schema = 0;
    std::string product;
    std::string issued;
    std::vector<UpdateLine> lines;
};

// The top-level document of "lines.json" as an envelope.
Result<Envelope> read_envelope_document(std::string_view text);
// The envelope under "varro" of a manifest document.
Result<Envelope> read_manifest_envelope(const nlohmann::json& document);
Result<Payload> read_payload(std::string_view text);
Result<LinesPayload> read_lines_payload(std::string_view text);
namespace json_record {
class Place;
}
// Reads the "lines" array form shared with the preferences file; `place` is
// where the value stands in its document.
Status read_update_lines(const nlohmann::json& value, const json_record::Place& place,
                         std::vector<UpdateLine>& out);

// The envelope's payload bytes once its signature holds.
Result<std::string> verify_signed_envelope(const UpdaterSettings& settings, const Envelope& envelope);
// The updater's public key text, or "updater is not configured".
Result<std::string> updater_public_key(const UpdaterSettings& settings);

// Checks a manifest document the shell updater fetched for an offer of
// `announced_version` and returns its signed payload.
Result<Payload> validate_update_manifest(const UpdaterSettings& settings, const nlohmann::json& document,
                                         std::string_view announced_version);

}  // namespace norvane::updater
