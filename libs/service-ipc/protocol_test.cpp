/*
 * Checks the record readers through the whole-text parse functions, along with the text forms and
 * the compatibility rule. Two valid JSON texts serve as templates, and small helpers replace one
 * part of them so that a case shows just what differs. Malformed records run through one
 * parameterised test that compares part of the error text, while accepted records are compared
 * field by field or by their diagnostic form. No service is contacted; the input is literal text.
 */
#include "libs/service-ipc/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace norvane::service_ipc {
namespace {

// Drops the parsed value and keeps success or the error, so results of three different record
// types fit into one variable in the parameterised test.
template <class T>
Status as_status(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds just the six required keys. The helper status_with edits this text by exact substring, so
// a change in spelling or spacing here also affects the cases built from it.
constexpr std::string_view kStatusRequired =
    R"({"is_active":true,"service_state":"Running","restart_count":2,"desired_core_should_be_running":true,)"
    R"("desired_generation":7,"desired_updated_at":99})";

TEST(ServiceStatusSnapshot, RequiredKeysAloneAndNullOptionalsReadTheSame) {
    auto a = parse_service_status_snapshot(kStatusRequired);
    ASSERT_TRUE(a) << a.error().render();
    EXPECT_TRUE(a->is_active);
    EXPECT_EQ(a->service_state, ServiceLifecycleState::Running);
    EXPECT_FALSE(a->active_generation || a->core_pid || a->core_started_at || a->last_core_exit_reason ||
                 a->last_recovery_at);
    // The same record with its keys in reverse order, the five optional ones given as null, and an
    // unknown key with a nested value. Equality with the first result shows that order does not
    // matter, that null equals absence, and that unknown members are skipped whole.
    auto b = parse_service_status_snapshot(
        R"({"desired_updated_at":99,"desired_generation":7,"desired_core_should_be_running":true,)"
        R"("last_recovery_at":null,"restart_count":2,"last_core_exit_reason":null,"core_started_at":null,)"
        R"("core_pid":null,"service_state":"Running","active_generation":null,"is_active":true,"newer":[1,{}]})");
    ASSERT_TRUE(b) << b.error().render();
    EXPECT_EQ(*a, *b);
}

// Uses the largest 32-bit process id and the largest 64-bit generation. A reader passing numbers
// through a double would lose the exact generation, as doubles hold integers exactly only up to
// 2^53. The expected text also fixes field order, Some(...) and the quoting of strings.
TEST(ServiceStatusSnapshot, FullRecordAndItsDiagnosticForm) {
    auto s = parse_service_status_snapshot(
        R"({"is_active":false,"active_generation":3,"service_state":"RecoveringCore","core_pid":4294967295,)"
        R"("core_started_at":5,"last_core_exit_reason":"crash","restart_count":1,"last_recovery_at":6,)"
        R"("desired_core_should_be_running":false,"desired_generation":18446744073709551615,"desired_updated_at":0})");
    ASSERT_TRUE(s) << s.error().render();
    EXPECT_EQ(s->core_pid, 4294967295u);
    EXPECT_EQ(s->desired_generation, UINT64_MAX);
    EXPECT_EQ(debug_string(*s),
              "ServiceStatusSnapshot { is_active: false, active_generation: Some(3), service_state: "
              "RecoveringCore, "
              "core_pid: Some(4294967295), core_started_at: Some(5), last_core_exit_reason: Some(\"crash\"), "
              "restart_count: 1, last_recovery_at: Some(6), desired_core_should_be_running: false, "
              "desired_generation: 18446744073709551615, desired_updated_at: 0 }");
}

// Selects which parse function a bad record is given to.
enum class Kind { Info, Status, Install };

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The failure is a fragment that the rendered error must contain, not the complete
// message.
struct BadRecord {
    std::string name;
    Kind kind;
    std::string text;
    std::string failure;
};

class UnreadableRecord : public ::testing::TestWithParam<BadRecord> {};

TEST_P(UnreadableRecord, IsRefusedWithTheReadersText) {
    const auto& c = GetParam();
    // Starts out as success, so a kind without a branch in the switch would fail the assertion
    // below instead of passing unnoticed.
    Status read;
    switch (c.kind) {
        case Kind::Info:
            read = as_status(parse_protocol_info(c.text));
            break;
        case Kind::Status:
            read = as_status(parse_service_status_snapshot(c.text));
            break;
        case Kind::Install:
            read = as_status(parse_installation_status(c.text));
            break;
    }
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().render(), HasSubstr(c.failure));
}

// Swaps the first occurrence of a fragment of the required-keys text. The fragment must be
// present: otherwise find gives npos and replace throws std::out_of_range. Keys can be added too,
// by replacing a member with itself plus another one.
std::string status_with(std::string_view replace, std::string_view with) {
    std::string s(kStatusRequired);
    s.replace(s.find(replace), replace.size(), with);
    return s;
}

// CORES is a placeholder inside the array brackets, so this is not valid JSON until install_with
// has filled it.
constexpr std::string_view kInstall =
    R"({"service_sha256":"ab","protocol":{"build_version":"2.7.7","protocol":{"epoch":2,"revision":6},)"
    R"("min_client_revision":6},"cores":[CORES],"core_busy":false})";

// Takes the array's elements without brackets, separated by commas; an empty string gives an empty
// array. The search is case-sensitive, so it passes over the lower-case "cores" key and finds the
// placeholder.
std::string install_with(std::string_view cores) {
    std::string s(kInstall);
    s.replace(s.find("CORES"), 5, cores);
    return s;
}

// The cases cover numbers just past their range (65536 for 16 bits, 4294967296 for 32), negative
// and fractional numbers, wrong types, and missing, doubled or unknown names. The doubled members
// carry equal values, which shows that repetition itself is refused, not a conflict between
// values.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableRecord,
    ::testing::Values(
        BadRecord{
            "epoch_out_of_range", Kind::Info,
            R"({"build_version":"2.7.7","protocol":{"epoch":65536,"revision":6},"min_client_revision":6})",
            "invalid value: integer `65536`, expected u16"},
        BadRecord{"missing_min_revision", Kind::Info,
                  R"({"build_version":"2.7.7","protocol":{"epoch":2,"revision":6}})",
                  "missing field `min_client_revision`"},
        BadRecord{
            "duplicate_build", Kind::Info,
            R"({"build_version":"a","build_version":"a","protocol":{"epoch":2,"revision":6},"min_client_revision":6})",
            "duplicate field `build_version`"},
        BadRecord{"core_pid_out_of_range", Kind::Status,
                  status_with("\"restart_count\":2", "\"restart_count\":2,\"core_pid\":4294967296"),
                  "expected u32"},
        BadRecord{"negative_restart_count", Kind::Status,
                  status_with("\"restart_count\":2", "\"restart_count\":-1"), "expected u32"},
        BadRecord{"fractional_generation", Kind::Status,
                  status_with("\"desired_generation\":7", "\"desired_generation\":1.5"),
                  "invalid type: floating point `1.5`, expected u64"},
        BadRecord{"lower_case_state", Kind::Status, status_with("\"Running\"", "\"running\""),
                  "unknown variant `running`, expected one of `Starting`, `Running`, `RecoveringCore`, "
                  "`RecoveringIpc`, `Fatal`"},
        BadRecord{"string_for_bool", Kind::Status,
                  status_with("\"is_active\":true", "\"is_active\":\"true\""),
                  "invalid type: string \"true\", expected a boolean"},
        BadRecord{"array_for_record", Kind::Status, "[1]", "expected struct ServiceStatusSnapshot"},
        BadRecord{"rejected_without_reason", Kind::Install,
                  install_with(R"({"name":"c","availability":{"state":"rejected"}})"),
                  "missing field `reason`"},
        BadRecord{"state_twice_even_equal", Kind::Install,
                  install_with(R"({"name":"c","availability":{"state":"ready","state":"ready"}})"),
                  "duplicate field `state`"},
        BadRecord{"unknown_availability", Kind::Install,
                  install_with(R"({"name":"c","availability":{"state":"gone"}})"), "unknown variant `gone`"},
        BadRecord{"availability_without_state", Kind::Install,
                  install_with(R"({"name":"c","availability":{}})"), "missing field `state`"}),
    [](const auto& info) { return info.param.name; });

// The first core puts reason before state, which works only if the members are held until the tag
// is known. The second is ready and still carries a reason, which must not turn it into a
// rejection or an error.
TEST(CoreAvailability, TagMayComeLastAndExtraMembersAreIgnored) {
    auto s = parse_installation_status(
        install_with(R"({"availability":{"reason":"unsigned","state":"rejected"},"name":"b"},)"
                     R"({"name":"c","availability":{"state":"ready","reason":"ignored"}})"));
    ASSERT_TRUE(s) << s.error().render();
    ASSERT_EQ(s->cores.size(), 2u);
    EXPECT_EQ(s->cores[0].availability, CoreAvailability(CoreRejected{"unsigned"}));
    EXPECT_EQ(s->cores[1].availability, CoreAvailability(CoreReady{}));
    EXPECT_EQ(debug_string(s->cores[0]),
              "CoreInspection { name: \"b\", availability: Rejected { reason: \"unsigned\" } }");
}

TEST(InstallationStatus, SourceKeyIsSkippedAndDiagnosticFormNamesEveryField) {
    std::string text = install_with("");
    // Position 1 is just after the opening brace, so the extra member comes first in the object
    // and its trailing comma joins it to the rest.
    text.insert(1, R"("source":"installer",)");
    auto s = parse_installation_status(text);
    ASSERT_TRUE(s) << s.error().render();
    EXPECT_TRUE(s->cores.empty());
    EXPECT_EQ(
        debug_string(*s),
        "InstallationStatus { service_sha256: \"ab\", protocol: ProtocolInfo { build_version: \"2.7.7\", "
        "protocol: ProtocolVersion { epoch: 2, revision: 6 }, min_client_revision: 6 }, cores: [], "
        "core_busy: false }");
}

// One core of each availability. The ready core c sits between two others, so the expected text
// proves that it leaves neither a piece nor an extra separator.
TEST(InstallationVerificationError, DisplayNamesEveryCoreThatIsNotReady) {
    auto e = parse_installation_verification_error(
        "{\"status\":" +
        install_with(R"({"name":"a","availability":{"state":"missing"}},)"
                     R"({"name":"b","availability":{"state":"rejected","reason":"unsigned"}},)"
                     R"({"name":"c","availability":{"state":"ready"}},)"
                     R"({"name":"d","availability":{"state":"digest_mismatch"}})") +
        "}");
    ASSERT_TRUE(e) << e.error().render();
    EXPECT_EQ(
        display_text(*e),
        "installation finished without satisfying the requested service and cores; a: missing; b: rejected: "
        "unsigned; d: digest mismatch");
    // A default record has no cores, so only the fixed sentence is left.
    InstallationVerificationError empty;
    EXPECT_EQ(display_text(empty),
              "installation finished without satisfying the requested service and cores");
}

TEST(ProtocolCompatibility, EpochRevisionAndMinimumClientRevision) {
    struct Case {
        std::uint16_t epoch, revision, min_client;
        bool ok;
    };
    // The first case meets both limits exactly: service revision 5 and minimum client revision 6.
    // The second shows that a newer service and a minimum of 0 are fine. Each of the last three
    // breaks a single condition: the epoch, the service revision, then the minimum client
    // revision.
    for (auto c : {Case{2, 5, 6, true}, Case{2, 9, 0, true}, Case{3, 6, 6, false}, Case{2, 4, 6, false},
                   Case{2, 6, 7, false}}) {
        // The build string is arbitrary on purpose, as the result must not depend on it.
        ProtocolInfo info{"anything", {c.epoch, c.revision}, c.min_client};
        EXPECT_EQ(protocol_compatible(info), c.ok) << debug_string(info);
    }
}

}  // namespace
}  // namespace norvane::service_ipc
