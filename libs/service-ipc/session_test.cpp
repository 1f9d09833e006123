/*
 * Checks the JSON records of a core session in both directions: reply text must parse into the
 * expected record or be refused with a given message, and requests and replies must survive being
 * written and read back. Literal JSON pins the exact text where key order or null members matter.
 * The refusal cases choose their reader by the prefix of the case name, so those names are part of
 * the test's logic. Diagnostic text is searched for planted secrets, and a fixture builds a small
 * directory tree on disk against which the payload path check is run.
 */
#include "libs/service-ipc/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace norvane::service_ipc {
namespace {

// Drops the value and keeps the error, so readers with different record types can share one Status
// variable in UnreadableReply. The empty braces give a successful Status.
template <class T>
Status as_status(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

using ::testing::HasSubstr;
using ::testing::Not;
using values::JsonValue;

TEST(SessionReplies, NullDataGivesNoRecordForEveryTopLevelReader) {
    // Two layers are tested here: value() needs a successful Result, and the optional inside it
    // must be empty. The spaces around this null show that surrounding whitespace is accepted.
    EXPECT_EQ(deserialize_start_clash_result(" null ").value(), std::nullopt);
    EXPECT_EQ(deserialize_proxy_apply_outcome("null").value(), std::nullopt);
    EXPECT_EQ(deserialize_stage_runtime_outcome("null").value(), std::nullopt);
    EXPECT_EQ(deserialize_runtime_file_outcome("null").value(), std::nullopt);
}

TEST(SessionReplies, ReadableForms) {
    // Three tolerances in one text: an unknown member (`extra`), a `message` that the "applied"
    // variant has no place for, and members in any order. The generation is 2^64 - 1, which a
    // reader going through a double or a signed integer could not return exactly.
    auto start = deserialize_start_clash_result(
        R"({"extra":1,"proxy_outcome":{"status":"applied","message":"ignored"},"session":{"generation":18446744073709551615}})");
    ASSERT_TRUE(start) << start.error().render();
    // The first star opens the Result, the second the optional that a JSON null would have left
    // empty.
    EXPECT_EQ(**start, (StartClashResult{{UINT64_MAX}, ProxyApplied{}}));

    // The tag comes after its content here, so the reader has to cope with `config_path` before it
    // knows which variant it is reading.
    auto staged = deserialize_stage_runtime_outcome(R"({"config_path":"/r/c.yaml","outcome":"staged"})");
    ASSERT_TRUE(staged) << staged.error().render();
    EXPECT_EQ(**staged, StageRuntimeOutcome(StageStaged{"/r/c.yaml"}));

    // `reason` occurs at two levels: the outer one holds the rejection object, the inner one is
    // that object's tag. The inner tag also follows the `detail` that belongs to it.
    auto restart = deserialize_stage_runtime_outcome(
        R"({"outcome":"restart_required","reason":{"detail":"disk full","reason":"runtime_unwritable"}})");
    ASSERT_TRUE(restart) << restart.error().render();
    EXPECT_EQ(**restart, StageRuntimeOutcome(StageRestartRequired{RuntimeUnwritable{"disk full"}}));

    // A chunk with no bytes is still a chunk and must not turn into "absent". A missing `mtime_ns`
    // and an explicit null both have to read as no time, which the last comparison confirms.
    auto empty_chunk = deserialize_runtime_file_outcome(R"({"outcome":"chunk","hex":"","len":0})");
    auto null_time =
        deserialize_runtime_file_outcome(R"({"outcome":"chunk","hex":"","len":0,"mtime_ns":null})");
    ASSERT_TRUE(empty_chunk && null_time);
    EXPECT_EQ(**empty_chunk, RuntimeFileOutcome(RuntimeFileChunk{"", 0, std::nullopt}));
    EXPECT_EQ(**empty_chunk, **null_time);
}

// One refused reply: `name` selects the reader and becomes the test's name, `text` is the input,
// and `failure` is a fragment the rendered error must contain.
struct BadReply {
    std::string name;
    std::string text;
    std::string failure;
};

class UnreadableReply : public ::testing::TestWithParam<BadReply> {};

TEST_P(UnreadableReply, IsRefused) {
    const auto& c = GetParam();
    Status read;
    // A new case must start with the prefix of the reader it is meant for. Any name without one of
    // the three prefixes tested here goes to the file-outcome reader, as the `file_` cases do.
    if (c.name.starts_with("start")) {
        read = as_status(deserialize_start_clash_result(c.text));
    } else if (c.name.starts_with("proxy")) {
        read = as_status(deserialize_proxy_apply_outcome(c.text));
    } else if (c.name.starts_with("stage")) {
        read = as_status(deserialize_stage_runtime_outcome(c.text));
    } else {
        read = as_status(deserialize_runtime_file_outcome(c.text));
    }
    ASSERT_FALSE(read) << c.text;
    // Only a fragment is compared, so the rendered error may carry further text around it.
    EXPECT_THAT(read.error().render(), HasSubstr(c.failure));
}

// The trailing lambda turns each case name into a test name, so names must be unique and use only
// characters GoogleTest accepts there. Both -1 and 1.5 are valid JSON numbers, yet must fail as a
// u64; a repeated tag is refused even when both values agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableReply,
    ::testing::Values(
        BadReply{"start_without_proxy_outcome", R"({"session":{"generation":1}})",
                 "missing field `proxy_outcome`"},
        BadReply{"start_negative_generation",
                 R"({"session":{"generation":-1},"proxy_outcome":{"status":"applied"}})", "expected u64"},
        BadReply{"start_fractional_generation",
                 R"({"session":{"generation":1.5},"proxy_outcome":{"status":"applied"}})", "expected u64"},
        BadReply{"proxy_fallback_without_message", R"({"status":"direct_fallback"})",
                 "missing field `message`"},
        BadReply{"proxy_capital_tag", R"({"status":"Applied"})", "unknown variant `Applied`"},
        BadReply{"proxy_array", R"(["applied"])", "expected internally tagged enum ProxyApplyOutcome"},
        BadReply{"stage_reason_as_string", R"({"outcome":"restart_required","reason":"core_restarted"})",
                 "expected internally tagged enum StageRejection"},
        BadReply{"stage_unwritable_without_detail",
                 R"({"outcome":"restart_required","reason":{"reason":"runtime_unwritable"}})",
                 "missing field `detail`"},
        BadReply{
            "stage_nested_tag_twice",
            R"({"outcome":"restart_required","reason":{"reason":"core_restarted","reason":"core_restarted"}})",
            "duplicate field `reason`"},
        BadReply{"file_outcome_twice", R"({"outcome":"absent","outcome":"absent"})",
                 "duplicate field `outcome`"},
        BadReply{"file_without_outcome", R"({"hex":""})", "missing field `outcome`"},
        BadReply{"file_chunk_without_len", R"({"outcome":"chunk","hex":"00"})", "missing field `len`"},
        BadReply{"file_trailing_text", R"({"outcome":"absent"} x)", "trailing characters"}),
    [](const auto& info) { return info.param.name; });

TEST(SessionReplies, RoundTripThroughTheirJsonForms) {
    // Covers both stage outcomes and each of the four rejection reasons; a new alternative in
    // either variant needs an entry here to be tested.
    std::vector<StageRuntimeOutcome> stages{
        StageStaged{"/x"}, StageRestartRequired{CoreNotRunning{}}, StageRestartRequired{CorePathChanged{}},
        StageRestartRequired{RuntimeUnwritable{"d"}}, StageRestartRequired{CoreRestarted{}}};
    for (const auto& s : stages) {
        auto back =
            deserialize_stage_runtime_outcome(values::json_value_to_text(stage_runtime_outcome_json(s)));
        // Both layers are checked before the double dereference below, so a failed parse or an
        // empty record stops the test cleanly.
        ASSERT_TRUE(back && *back) << debug_string(s);
        EXPECT_EQ(**back, s);
    }
    for (const ProxyApplyOutcome& p :
         {ProxyApplyOutcome(ProxyNotRequested{}), ProxyApplyOutcome(ProxyApplied{}),
          ProxyApplyOutcome(ProxyDirectFallback{"no rights"})}) {
        // The proxy outcome travels inside a start result, so this loop exercises the nested
        // reader and writer as well as the outer ones.
        StartClashResult r{{42}, p};
        auto back = deserialize_start_clash_result(values::json_value_to_text(start_clash_result_json(r)));
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(**back, r);
    }
    // The two chunks differ in whether `mtime_ns` is set, so both the number and its absence must
    // survive the trip.
    for (const RuntimeFileOutcome& f :
         {RuntimeFileOutcome(RuntimeFileAbsent{}), RuntimeFileOutcome(RuntimeFileChunk{"00ff", 2, 7}),
          RuntimeFileOutcome(RuntimeFileChunk{"", 0, std::nullopt})}) {
        auto back =
            deserialize_runtime_file_outcome(values::json_value_to_text(runtime_file_outcome_json(f)));
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(**back, f);
    }
}

// The uid and gid differ so that swapping them would show, and the token is a long run of one
// letter so that the redaction test can spot even a part of it.
OwnerCredentials sample_credentials() {
    return OwnerCredentials{UnixIdentity{1000, 100}, "/home/u/.local/share/com.norvane.pallow",
                            std::string(64, 'a')};
}

TEST(OwnerRequests, BodiesAreWrittenWithSortedKeysAndRoundTrip) {
    // The writers add members to an existing object, so the body starts as an empty one. They are
    // called as credentials, session, payload, while the expected text has payload before session:
    // order comes from the keys, not from the calls.
    JsonValue body = JsonValue::object();
    serialize_owner_credentials(body, sample_credentials());
    serialize_session_handle(body, SessionHandleRequest{9, "tok"});
    StartClashPayload start{RuntimePayload{"mode: rule\n", {}, {}, "/opt/core"}, "proposed", nullptr};
    serialize_start_core_request(body, start);
    EXPECT_EQ(
        values::json_value_to_text(body),
        R"({"credentials":{"app_data_dir":"/home/u/.local/share/com.norvane.pallow","identity":{"Unix":{"gid":100,"uid":1000}},)"
        R"("token":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
        R"("payload":{"macos_proxy":null,"proposed_session_token":"proposed","runtime":{"assets":[],)"
        R"("core_path":"/opt/core","remote_providers":[],"yaml":"mode: rule\n"}},)"
        R"("session":{"generation":9,"token":"tok"}})");

    // The readers take the value of a member, not the whole request, hence the indexing; the
    // runtime sits one level deeper, inside the start payload.
    EXPECT_EQ(owner_credentials_from_json(body["credentials"]).value(), sample_credentials());
    EXPECT_EQ(session_handle_from_json(body["session"]).value(), (SessionHandleRequest{9, "tok"}));
    EXPECT_EQ(runtime_payload_from_json(body["payload"]["runtime"]).value(), start.runtime);

    // A missing token is written as null rather than left out, and that null must read back as no
    // token.
    OwnerCredentials windows{WindowsIdentity{"S-1-5-21-1"}, "C:/x", std::nullopt};
    JsonValue w = owner_credentials_json(windows);
    EXPECT_EQ(values::json_value_to_text(w),
              R"({"app_data_dir":"C:/x","identity":{"Windows":{"sid":"S-1-5-21-1"}},"token":null})");
    EXPECT_EQ(owner_credentials_from_json(w).value(), windows);

    JsonValue file = JsonValue::object();
    serialize_runtime_file_request(file, RuntimeFileRequest{"Country.mmdb", 4096});
    EXPECT_EQ(runtime_file_request_from_json(file["payload"]).value(),
              (RuntimeFileRequest{"Country.mmdb", 4096}));
    JsonValue writer = JsonValue::object();
    serialize_writer_payload(writer, WriterPayload{"/logs", 1024, 8});
    EXPECT_EQ(values::json_value_to_text(writer),
              R"({"payload":{"directory":"/logs","max_log_files":8,"max_log_size":1024}})");
    EXPECT_EQ(writer_payload_from_json(writer["payload"]).value(), (WriterPayload{"/logs", 1024, 8}));
}

TEST(OwnerRequests, DiagnosticFormsNeverShowSecrets) {
    // Each sensitive place gets its own marker: a password in the YAML, a host and token in the
    // provider address, a session token and a proxy mode. A leak then points to the field it came
    // from.
    RuntimePayload payload{"proxies: [{password: hunter2}]",
                           {{"/h/a", "a"}},
                           {{"providers/p.yaml", "https://sub.example/token=s3cret"}},
                           "/opt/core"};
    StartClashPayload start{payload, "session-secret",
                            std::make_shared<JsonValue>(JsonValue{{"mode", "pac"}})};
    // The four forms are joined so that one search covers them all, including the payload printed
    // on its own and within the start payload.
    std::string all = debug_string(sample_credentials()) +
                      debug_string(SessionHandleRequest{1, "session-secret"}) + debug_string(payload) +
                      debug_string(start);
    // Eight letters are enough to catch a shortened form of the 64-letter token as well as the
    // full one.
    for (std::string_view secret : {"aaaaaaaa", "session-secret", "hunter2", "s3cret", "sub.example", "pac"})
        EXPECT_THAT(all, Not(HasSubstr(secret)));
    // Guards against passing merely because nothing was printed. The closing bracket is left out
    // of the fragment, so a longer marker also matches.
    EXPECT_THAT(all, HasSubstr("<redacted"));
}

// Builds a fresh tree for each test: a regular file under `home`, a file beside `home`, and a link
// in `home` that leads to the outside file.
class PayloadPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/norvane-svc-paths-XXXXXX";
        // Resolved at once because a temporary folder reached through a link would make even the
        // valid source non-canonical, and the one accepting case would fail.
        root_ = std::filesystem::canonical(::mkdtemp(tmpl));
        std::filesystem::create_directories(root_ / "home" / "profiles");
        std::ofstream(root_ / "home" / "profiles" / "a.yaml") << "x";
        std::ofstream(root_ / "outside.yaml") << "x";
        std::filesystem::create_symlink(root_ / "outside.yaml", root_ / "home" / "link.yaml");
    }
    // remove_all deletes a link itself and does not follow it.
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

TEST_F(PayloadPaths, OnlyCanonicalSourcesInsideHomeAndRelativeDestinations) {
    auto home = root_ / "home";
    auto inside = (home / "profiles" / "a.yaml").string();
    struct Case {
        std::string source, destination;
        bool ok;
    };
    // The first entry is the only accepted one. The next three keep its good source and vary the
    // destination: upward, absolute, empty. The last four keep a good destination and vary the
    // source: outside home, a link in home, a path through ".." that still names the existing
    // file, and a relative path.
    for (const auto& c : {Case{inside, "ruleset/a.yaml", true}, Case{inside, "../a.yaml", false},
                          Case{inside, "/etc/a.yaml", false}, Case{inside, "", false},
                          Case{(root_ / "outside.yaml").string(), "a.yaml", false},
                          Case{(home / "link.yaml").string(), "a.yaml", false},
                          Case{(home / "profiles" / ".." / "profiles" / "a.yaml").string(), "a.yaml", false},
                          Case{"profiles/a.yaml", "a.yaml", false}}) {
        RuntimePayload p{"", {{c.source, c.destination}}, {}, "/core"};
        EXPECT_EQ(check_runtime_payload_paths(p, home).has_value(), c.ok)
            << c.source << " -> " << c.destination;
    }
    // With no assets in the payload, the refusal can only come from the provider's destination.
    RuntimePayload remote{"", {}, {{"../../etc/passwd", "http://x"}}, "/core"};
    EXPECT_FALSE(check_runtime_payload_paths(remote, home));
}

}  // namespace
}  // namespace norvane::service_ipc
