/*
 * Pins down the verdicts and exact messages of the registration checks, the identity suffixes, and
 * the installer's argument list and outcome parsing. The registry tests put records into a
 * FakeRegistry, call the check and compare the rendered error; an empty fake stands for an
 * unregistered service. The installer tests run no process: they pass in an exit code and captured
 * output and look at the result.
 */
#include "libs/service-ipc/registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/service-ipc/installer.hpp"
#include "libs/service-ipc/testing/fake_registry.hpp"

namespace norvane::service_ipc {
namespace {

using testing::FakeRegistry;
using ::testing::HasSubstr;

// A copy of the text in registration.cpp, whose constant is local to that file. The two must be
// changed together, since the test compares the whole message.
constexpr std::string_view kMismatch =
    "service socket server does not match the registered LocalSystem service process";

TEST(VerifyServiceServer, OnlyTheRegisteredRunningLocalSystemProcess) {
    struct Case {
        std::uint32_t state;
        std::uint32_t pid;
        std::string account;
        pid_t asked;
        bool ok;
    };
    // Each refused row breaks one condition: wrong account, state 1 instead of 4, pid 78 against
    // 77, pid 0 on both sides, and no account. The pid 0 row shows that equal numbers alone are
    // not enough.
    for (const auto& c :
         {Case{4, 77, "LocalSystem", 77, true}, Case{4, 77, "localSYSTEM", 77, true},
          Case{4, 77, "NT AUTHORITY\\System", 77, true}, Case{4, 77, ".\\Administrator", 77, false},
          Case{1, 77, "LocalSystem", 77, false}, Case{4, 77, "LocalSystem", 78, false},
          Case{4, 0, "LocalSystem", 0, false}, Case{4, 77, "", 77, false}}) {
        FakeRegistry reg;
        reg.services.emplace(std::string(kServiceName), ServiceRegistration{c.state, c.pid, c.account});
        auto s = verify_service_pipe_server(reg, c.asked);
        EXPECT_EQ(s.has_value(), c.ok) << c.account << " " << c.asked;
        // Every refused row has a valid state, so the bare mismatch text is expected, without the
        // context that query errors carry.
        if (!s) EXPECT_EQ(s.error().render(), kMismatch);
    }
    FakeRegistry none;
    auto s = verify_service_pipe_server(none, 77);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().render(), HasSubstr("failed to query registered service quorvel_service"));
}

TEST(EnsureServiceStopped, NotRegisteredOrStoppedPassesAnyOtherStateIsNamed) {
    FakeRegistry reg;
    EXPECT_TRUE(ensure_service_stopped(reg));
    reg.services.emplace(std::string(kServiceName), ServiceRegistration{1, 0, "LocalSystem"});
    EXPECT_TRUE(ensure_service_stopped(reg));
    // Changes the record stored above in place; 3 is StopPending, which still counts as not
    // stopped.
    reg.services[std::string(kServiceName)].state = 3;
    auto s = ensure_service_stopped(reg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render(), "service is StopPending; Sidecar fallback requires a stopped service");
    // The record is still present here, so this also shows that a failed query is reported instead
    // of the stored state.
    reg.query_failure = "manager unreachable";
    EXPECT_EQ(ensure_service_stopped(reg).error().render(),
              "cannot confirm that the service has stopped: manager unreachable");
}

TEST(IdentitySuffix, NumbersAndTexts) {
    EXPECT_EQ(identity_suffix(std::uint32_t{1001}), "1001");
    EXPECT_EQ(identity_suffix(std::uint32_t{0}), "0");
    EXPECT_EQ(identity_suffix(std::string()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Checks only the length: a text is hashed, so 8 characters still give 64.
    EXPECT_EQ(identity_suffix(std::string("S-1-5-21")).size(), 64u);
    EXPECT_EQ(core_controller_pipe_name(std::uint32_t{0}), "pallow-mihomo-production-0");
}

TEST(Installer, CommandLine) {
    std::vector<CoreInstallEntry> cores{{"pallow-mihomo", "/opt/a b/pallow-mihomo"},
                                        {"pallow-mihomo-alpha", "/opt/pallow-mihomo-alpha"}};
    // The prompt with its semicolon and the path with its space must each stay one list element.
    // Each core adds three elements: the flag, the name and the path.
    EXPECT_EQ(installer_arguments(cores, false, "Allow; rm -rf /"),
              (std::vector<std::string>{"--prepare-install", "--prompt", "Allow; rm -rf /", "--core",
                                        "pallow-mihomo", "/opt/a b/pallow-mihomo", "--core",
                                        "pallow-mihomo-alpha", "/opt/pallow-mihomo-alpha"}));
    EXPECT_EQ(installer_arguments({cores[0]}, true, "p"),
              (std::vector<std::string>{"--prepare-install", "--core-only", "--prompt", "p", "--core",
                                        "pallow-mihomo", "/opt/a b/pallow-mihomo"}));
}

// Builds one marker line: the prefix, then a JSON status on the same line. The argument is pasted
// between the brackets of the cores array, so it must be JSON objects or empty.
std::string marker(std::string_view cores) {
    return std::string(kInstallerFailureMarker) +
           R"({"status":{"service_sha256":"s","protocol":{"build_version":"2.7.7","protocol":{"epoch":2,"revision":6},"min_client_revision":6},"cores":[)" +
           std::string(cores) + R"(],"core_busy":false}})";
}

TEST(Installer, Verdicts) {
    const std::string missing_a = marker(R"({"name":"a","availability":{"state":"missing"}})");
    const std::string missing_b = marker(R"({"name":"b","availability":{"state":"missing"}})");
    const std::string opening = "installation finished without satisfying the requested service and cores";
    struct Case {
        int exit_code;
        std::string out, err;
        std::optional<std::string> failure;
        bool verification;
    };
    // In order: exit code 0 succeeds even with a marker in the output; of two readable markers the
    // first decides; a broken marker is skipped in favour of a later one, which needs no closing
    // newline; a carriage return before the newline is tolerated; without a marker both outputs
    // are quoted, with the invalid byte 0xff replaced by U+FFFD; and two empty outputs leave just
    // the two separating spaces.
    for (const auto& c : {
             Case{0, missing_a + "\n", "", std::nullopt, false},
             Case{1, "log\n" + missing_a + "\n" + missing_b + "\n", "", opening + "; a: missing", true},
             Case{1, std::string(kInstallerFailureMarker) + "{broken\n" + missing_b, "",
                  opening + "; b: missing", true},
             Case{1, missing_a + "\r\n", "", opening + "; a: missing", true},
             Case{1, "out", "err\xff", "service installation failed: out err\xEF\xBF\xBD", false},
             Case{1, "", "", "service installation failed:  ", false},
         }) {
        auto r = installer_outcome(c.exit_code, c.out, c.err);
        ASSERT_EQ(r.has_value(), !c.failure) << c.out;
        if (!r) {
            EXPECT_EQ(r.error().failure.render(), *c.failure);
            EXPECT_EQ(r.error().verification.has_value(), c.verification);
        }
    }
}

}  // namespace
}  // namespace norvane::service_ipc
