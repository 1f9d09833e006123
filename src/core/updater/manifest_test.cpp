/*
 * Checks how the updater reads its JSON records and texts, mostly through tables that pair an
 * input with the exact refusal it must give. The manifest payload, the envelope, the preferences
 * and the cache metadata are fed as literals, so the tests need no network and no signing key.
 * Because refusals include the line and column, changing the spacing of an input moves the
 * expected numbers. The remaining tests cover base64 and version texts, the order of the lines,
 * timestamps and event JSON.
 */
#include "src/core/updater/manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/core/updater/cache.hpp"
#include "src/core/updater/prefs.hpp"
#include "src/core/updater/signature.hpp"
#include "src/core/updater/updater.hpp"

namespace norvane::updater {
namespace {

using json = nlohmann::json;

// One complete file entry, enough to satisfy the required "files" field where a case is about
// something else.
const std::string kFiles = R"("files":{"linux-x86_64":{"path":"p","size":1,"sha256":"ab"}})";

std::string payload_text(std::string_view extra_fields) {
    return std::string(
               R"({"schema":1,"product":"norvane","kind":"desktop","channel":"stable","version":"2.6.0",)"
               R"("semver":"2.6.0","pub_date":"d","rollout":{"percent":150,"seed":""},)") +
           std::string(extra_fields) + "}";
}

TEST(ManifestReading, PayloadRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Unknown fields are skipped, while a repeated known field is refused. A wrong type is
    // reported as soon as it is met, so {"schema":1.0} complains about the number and not about
    // the missing product. For {"schema":1} the first absent required field in table order is
    // named. In the last case twelve elements fill the record and the thirteenth triggers the
    // refusal.
    const Case cases[] = {
        {payload_text(kFiles), ""},
        {payload_text(R"("files":{}, "unknown":[1,2], "notes":{"en":"x"})"), ""},
        {payload_text(R"("files":{}, "files":{})"), "duplicate field `files` at line 1 column"},
        {payload_text(R"("min_supported":null,)" + kFiles),
         "invalid type: null, expected a string at line 1 column"},
        {R"({"schema":1})", "missing field `product` at line 1 column"},
        {payload_text("\"manual\":{}").substr(0), "missing field `files` at line 1 column"},
        {R"({"schema":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column"},
        {R"({"schema":"1"})", "invalid type: string \"1\", expected u32 at line 1 column"},
        {R"({"schema":-1})", "invalid value: integer `-1`, expected u32 at line 1 column"},
        {payload_text(kFiles) + " x", "trailing characters at line 1 column"},
        {R"([1,"norvane","desktop"])",
         "invalid length 3, expected struct Payload with 12 elements at line 1 column"},
        {R"([1,"norvane","desktop","s","2","2","d","",[5,"s"],{},{},{},"extra"])", "trailing characters"},
    };
    for (const Case& c : cases) {
        auto read = read_payload(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error().render();
        } else {
            ASSERT_FALSE(read) << c.text;
            // Only the start is compared, since the expected texts stop before the column number.
            // Exact positions are covered by the next test.
            EXPECT_TRUE(read.error().render().starts_with(c.error))
                << c.text << " -> " << read.error().render();
        }
    }
    // A repeated platform key keeps its later entry; the array form fills defaults.
    auto later = read_payload(payload_text(R"("files":{"k":["a",1,"x"],"k":["b",2,"y"]})"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->files.at("k").path, "b");
    // The 150 comes from payload_text and shows that reading sets no limit of 100.
    EXPECT_EQ(later->rollout.percent, 150u);
}

// The signed documents are read by the same record reader as the preferences
// file: a refusal names the place of the value it concerns.
TEST(ManifestReading, RefusalsEndWithThePlaceOfTheValue) {
    const std::pair<std::string, std::string> lines_cases[] = {
        {"{\"schema\": 1, \"product\": \"p\", \"issued\": \"i\",\n \"lines\": [{\"id\": \"a\", \"id\": "
         "\"b\"}]}",
         "duplicate field `id` at line 2 column 27"},
        {"{\"schema\": \"1\",\n \"product\": \"p\"}",
         "invalid type: string \"1\", expected u32 at line 1 column 14"},
    };
    for (const auto& [text, error] : lines_cases) {
        auto read = read_lines_payload(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().render(), error);
    }
    auto envelope = read_envelope_document("{\n  \"payload\": 5,\n  \"signature\": \"s\"\n}\n");
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error().render(), "invalid type: integer `5`, expected a string at line 2 column 14");
    auto payload =
        read_payload(payload_text(R"("files":{"linux-x86_64":{"path":"p","size":-1,"sha256":"ab"}})"));
    ASSERT_FALSE(payload);
    // The -1 occupies columns 198 and 199 of the one-line text, and the refusal names the latter.
    // Rewording payload_text or the fields before "size" shifts this number.
    EXPECT_EQ(payload.error().render(), "invalid value: integer `-1`, expected u64 at line 1 column 199");
}

// These documents are already parsed values, so the refusals carry no line or column and can be
// compared whole.
TEST(ManifestReading, EnvelopeRules) {
    struct Case {
        json document;
        std::string error;
    };
    // A document that is not an object and an object without the key give the same message. Once
    // the key exists, even with null, the refusal comes from the record reader. The arrays show
    // both length errors: one element is too few and three are too many.
    const Case cases[] = {
        {json::object(), "manifest has no signed envelope"},
        {json::array(), "manifest has no signed envelope"},
        {json{{"version", "1"}}, "manifest has no signed envelope"},
        {json{{"varro", nullptr}}, "invalid type: null, expected struct Envelope"},
        {json{{"varro", {{"payload", {{"a", 1}}}, {"signature", "s"}}}},
         "invalid type: map, expected a string"},
        {json{{"varro", {{"payload", "p"}}}}, "missing field `signature`"},
        {json{{"varro", json::array({"p"})}}, "invalid length 1, expected struct Envelope with 2 elements"},
        {json{{"varro", json::array({"p", "s", "t"})}}, "invalid length 3, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        auto read = read_manifest_envelope(c.document);
        ASSERT_FALSE(read) << c.document.dump();
        EXPECT_EQ(read.error().render(), c.error) << c.document.dump();
    }
    auto extra = read_manifest_envelope(json{{"varro", {{"payload", "p"}, {"signature", "s"}, {"x", 1}}}});
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->payload, "p");

    UpdaterSettings unconfigured;
    // Default settings hold no key, and that is found before "p" is decoded as base64, so the
    // message concerns the configuration.
    EXPECT_EQ(verify_signed_envelope(unconfigured, *extra).error().render(), "updater is not configured");
}

TEST(SignatureTexts, Base64AndVersionFields) {
    // Blanks and the line break around the text are ignored. In the stray-bits case below, "l"
    // stands for 100101 and its two low bits belong to no byte, so they must be zero, as they are
    // in "k", 100100.
    EXPECT_EQ(*decode_base64_text(" aGk=\n"), "hi");
    EXPECT_FALSE(decode_base64_text("aGk"));   // padding missing
    EXPECT_FALSE(decode_base64_text("aGl="));  // stray bits in the last symbol
    EXPECT_FALSE(decode_base64_text("/w=="));  // not UTF-8
    // "/w==" decodes to the single byte 0xFF, which is valid as bytes but not as UTF-8 text.
    EXPECT_TRUE(decode_base64_bytes("/w=="));

    // Fields are separated by tabs and the first version field wins. The text after the colon is
    // kept as it stands, including a leading space.
    EXPECT_EQ(signed_version_field("timestamp:1\tfile:x\tversion:2.5.11\tversion:9"), "2.5.11");
    EXPECT_EQ(signed_version_field("timestamp:1\tfile:x"), std::nullopt);
    EXPECT_EQ(signed_version_field("version: 2.5.11"), " 2.5.11");
    // Every leading lowercase "v" goes, while an uppercase one stays.
    EXPECT_EQ(strip_version_prefix("vv2.5.11"), "2.5.11");
    EXPECT_EQ(strip_version_prefix("V2.5.11"), "V2.5.11");
}

// One bad value discards the whole file: with "line" set to 5 the valid device_id is not kept
// either, and an incomplete entry in "lines" has the same effect.
TEST(UpdatePrefsFile, DamagedFilesReadAsAbsent) {
    EXPECT_EQ(parse_update_prefs("{}"), UpdatePrefs{});
    EXPECT_EQ(parse_update_prefs("null"), UpdatePrefs{});
    EXPECT_EQ(parse_update_prefs("[]"), UpdatePrefs{});
    EXPECT_EQ(parse_update_prefs(R"({"line": 5, "device_id": "d"})"), UpdatePrefs{});
    EXPECT_EQ(parse_update_prefs(R"({"lines": [{"id": "a"}]})"), UpdatePrefs{});
    auto read = parse_update_prefs(
        R"({"line":"smart","extra":1,"lines":[{"id":"a","name_zh":"z","name_en":"e","base":"https://x.y.z"}]})");
    EXPECT_EQ(read.line, "smart");
    ASSERT_TRUE(read.lines);
    EXPECT_FALSE((*read.lines)[0].rand_label);
    // The array form may stop early. Null is accepted for the second element, and the third
    // becomes last_pub_date.
    auto array_form = parse_update_prefs(R"(["auto", null, "2026"])");
    EXPECT_EQ(array_form.line, "auto");
    EXPECT_EQ(array_form.last_pub_date, "2026");
    // Why a file is ignored: a value of another kind names the record.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"null", "invalid type: null, expected struct Prefs at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected struct Prefs at line 1 column 1"},
        {"\n \"auto\"\n", "invalid type: string \"auto\", expected struct Prefs at line 2 column 7"},
        {R"({"line": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"(["a", null, "b", null, "c", 6])",
         "invalid length 6, expected struct Prefs with 5 elements at line 1 column 30"},
        {"{", "the file is not JSON"},
    };
    for (const auto& [text, message] : refused) {
        auto read = read_update_prefs_text(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().render(), message);
    }
}

TEST(UpdateLines, OrderAndFilter) {
    auto line = [](std::string id, bool rand) {
        return UpdateLine{id, id, id, "https://" + id + ".a.b", rand};
    };
    // The unlabelled line is much faster and the slow one never answered, so the expected orders
    // separate the three sort keys. The list is passed by value, which lets each call below start
    // from the same order.
    std::vector<UpdateLineStatus> statuses = {
        {line("smart", true), 90}, {line("telecom", false), 10}, {line("slow", true), std::nullopt}};
    auto ids = [](const std::vector<UpdateLine>& lines) {
        std::vector<std::string> out;
        for (auto& l : lines) out.push_back(l.id);
        return out;
    };
    EXPECT_EQ(ids(move_preferred_line_first(statuses, "auto")),
              (std::vector<std::string>{"smart", "telecom", "slow"}));
    EXPECT_EQ(ids(move_preferred_line_first(statuses, "telecom")),
              (std::vector<std::string>{"telecom", "smart", "slow"}));
    EXPECT_EQ(ids(move_preferred_line_first(statuses, "gone")),
              (std::vector<std::string>{"smart", "telecom", "slow"}));

    std::vector<UpdateLine> published;
    for (int i = 0; i < 10; ++i) published.push_back(line("l" + std::to_string(i), false));
    published.insert(published.begin(), UpdateLine{"plain", "", "", "http://x.y.z", false});
    published.insert(published.begin(), UpdateLine{"", "", "", "https://x.y.z", false});
    // Twelve entries go in. The one with an empty id and the one with an http base are dropped
    // before the limit counts, so eight remain, l0 to l7, and l8 and l9 fall to the limit.
    auto kept = filter_https_entries(published, 8);
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept.front().id, "l0");
    EXPECT_EQ(kept.back().id, "l7");
}

TEST(UpdateCacheFiles, MetadataIsReadStrictly) {
    struct Case {
        const char* text;
        const char* error;  // empty: read
    };
    // The repeated "x" is accepted because unknown fields are skipped before duplicates matter. A
    // missing field is reported at the closing brace, so {"version":"2.5.11"} gives column 20. A
    // "version" nested under "meta" does not count as the record's own.
    const Case cases[] = {
        {R"({"version":"2.5.11","downloaded_at":"t","x":1,"x":2})", ""},
        {R"(["2.5.11","t"])", ""},
        {R"({"version":"2.5.11"})", "missing field `downloaded_at` at line 1 column 20"},
        {R"({"version":"2.5.11","version":"2.6.0","downloaded_at":"t"})",
         "duplicate field `version` at line 1 column 29"},
        {R"({"version":"2.5.11","downloaded_at":"t","downloaded_at":"u"})",
         "duplicate field `downloaded_at` at line 1 column 55"},
        // A refusal names the value found and its place.
        {R"({"version":1,"downloaded_at":"t"})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"version":"2.5.11","downloaded_at":null})",
         "invalid type: null, expected a string at line 1 column 40"},
        {"null", "invalid type: null, expected struct UpdateCacheMeta at line 1 column 4"},
        {"\n 2.5", "invalid type: floating point `2.5`, expected struct UpdateCacheMeta at line 2 column 4"},
        {R"("2.5.11")",
         "invalid type: string \"2.5.11\", expected struct UpdateCacheMeta at line 1 column 8"},
        {R"({"meta":{"version":"2.5.11","downloaded_at":"t"}})",
         "missing field `version` at line 1 column 49"},
        // A short array is refused for its length, not its type.
        {R"(["2.5.11"])",
         "invalid length 1, expected struct UpdateCacheMeta with 2 elements at line 1 column 10"},
        {"[]", "invalid length 0, expected struct UpdateCacheMeta with 2 elements at line 1 column 2"},
        {R"(["2.5.11",7])", "invalid type: integer `7`, expected a string at line 1 column 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto meta = parse_update_cache_meta(c.text);
        if (*c.error == '\0') {
            ASSERT_TRUE(meta) << meta.error().render();
            EXPECT_EQ(meta->version, "2.5.11");
        } else {
            ASSERT_FALSE(meta);
            EXPECT_EQ(meta.error().render(), c.error);
        }
    }
}

TEST(UpdateCacheFiles, TimestampsAndEventTexts) {
    using namespace std::chrono;
    auto at = sys_days{year{2026} / 12 / 16} + hours{8} + minutes{41} + seconds{6};
    // A whole second has no fraction, 120 milliseconds give three digits and 123456700 nanoseconds
    // give nine, with the trailing zeros kept.
    EXPECT_EQ(rfc3339_utc(at), "2026-12-16T08:41:06+00:00");
    EXPECT_EQ(rfc3339_utc(at + milliseconds{120}), "2026-12-16T08:41:06.120+00:00");
    EXPECT_EQ(rfc3339_utc(at + nanoseconds{123456700}), "2026-12-16T08:41:06.123456700+00:00");
    EXPECT_EQ(update_cache_meta_json({"2.5.11", "t"}),
              "{\n  \"version\": \"2.5.11\",\n  \"downloaded_at\": \"t\"\n}");
    EXPECT_FALSE(parse_update_cache_meta(R"({"version":"2.5.11"})"));
    EXPECT_TRUE(parse_update_cache_meta(R"({"version":"2.5.11","downloaded_at":"t","x":1})"));

    // A length of zero and an unknown length must stay distinct: the first is written as 0, the
    // second as null. Finished carries no "data" member at all.
    EXPECT_EQ(download_event_json({DownloadEvent::Kind::Started, 0, 0}),
              R"({"event":"Started","data":{"contentLength":0}})");
    EXPECT_EQ(download_event_json({DownloadEvent::Kind::Started, std::nullopt, 0}),
              R"({"event":"Started","data":{"contentLength":null}})");
    EXPECT_EQ(download_event_json({DownloadEvent::Kind::Progress, std::nullopt, 16384}),
              R"({"event":"Progress","data":{"chunkLength":16384}})");
    EXPECT_EQ(download_event_json({DownloadEvent::Kind::Finished, std::nullopt, 0}),
              R"({"event":"Finished"})");
}

}  // namespace
}  // namespace norvane::updater
