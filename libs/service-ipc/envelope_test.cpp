/*
 * Feeds literal reply bodies to the envelope reader, hand-built probes to the protocol check, and
 * settings to the time limit of a request. Bodies for the general reader pass through
 * read_version, which reads the data as ProtocolInfo; replies without data go through
 * decode_service_response. Expected failures are compared as rendered text, so a change of wording
 * in the reader shows up here.
 */
#include "libs/service-ipc/envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/service-ipc/client.hpp"

namespace norvane::service_ipc {
namespace {

using ::testing::HasSubstr;

Result<Response<ProtocolInfo>> read_version(std::string_view body) {
    return read_response<ProtocolInfo>(body, read_protocol_info);
}

TEST(Envelope, FormsThatCarryNoData) {
    // Absent data and a null come out alike as an empty optional. The array form is the exception
    // to absence: it must hold the null, because its length has to be three.
    for (std::string_view body : {R"({"code":0,"message":"ok"})", R"({"message":"ok","data":null,"code":0})",
                                  R"( [0,"ok",null] )", R"({"code":0,"message":"ok","other":{"a":[1]}})"}) {
        auto r = read_version(body);
        // A fatal assertion, because the lines below dereference the result.
        ASSERT_TRUE(r) << body << ": " << r.error().render();
        EXPECT_EQ(r->code, 0);
        EXPECT_EQ(r->message, "ok");
        EXPECT_FALSE(r->data) << body;
    }
}

TEST(Envelope, DataIsReadWhereverItStands) {
    // The data stands first here, so the reader must fill each member by its key and not by its
    // place.
    auto r = read_version(
        R"({"data":{"build_version":"2.7.7","protocol":{"epoch":2,"revision":6},"min_client_revision":6},"code":3,"message":"m"})");
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->code, 3);
    ASSERT_TRUE(r->data);
    EXPECT_EQ(r->data->build_version, "2.7.7");
}

TEST(Envelope, MalformedBodiesAreRefusedWithTheReadersText) {
    struct Case {
        std::string_view body, failure;
    };
    // Both wrong array lengths reach the same check after the loop: two elements stop at n = 2,
    // while a fourth is skipped but still counted, giving n = 4. 65536 is one above the largest
    // u16. The empty body and the bare string are not arrays, so they fail in the object branch,
    // and the text after the closing brace is caught by finish().
    for (auto c : {Case{R"([0,"ok"])", "invalid length 2, expected struct Response with 3 elements"},
                   Case{R"([0,"ok",null,1])", "invalid length 4, expected struct Response with 3 elements"},
                   Case{R"({"message":"ok"})", "missing field `code`"},
                   Case{R"({"code":0})", "missing field `message`"},
                   Case{R"({"code":65536,"message":""})", "invalid value: integer `65536`, expected u16"},
                   Case{R"({"code":-1,"message":""})", "expected u16"},
                   Case{R"({"code":0,"code":0,"message":""})", "duplicate field `code`"},
                   Case{R"({"code":0,"message":"","data":null,"data":null})", "duplicate field `data`"},
                   Case{R"({"code":0,"message":""} x)", "trailing characters"},
                   Case{"", "EOF while parsing a value"}, Case{R"("ok")", "expected struct Response"},
                   Case{R"({"code":0,"message":"","data":{"build_version":1}})", "expected a string"}}) {
        auto r = read_version(c.body);
        ASSERT_FALSE(r) << c.body;
        // A substring is enough, so whatever else the rendered failure holds does not matter here.
        EXPECT_THAT(r.error().render(), HasSubstr(c.failure)) << c.body;
    }
}

TEST(Envelope, RepliesWithoutDataRefuseAnyData) {
    EXPECT_TRUE(decode_service_response(R"({"code":0,"message":"stopped","data":null})"));
    EXPECT_TRUE(decode_service_response(R"({"code":0,"message":"stopped"})"));
    // An empty object is still a value: no data means null or a missing member, and nothing else.
    auto r = decode_service_response(R"({"code":0,"message":"stopped","data":{}})");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().render(), HasSubstr("invalid type: map, expected unit"));
}

ProtocolInfo info(std::string build, std::uint16_t epoch, std::uint16_t revision, std::uint16_t min_client) {
    return ProtocolInfo{std::move(build), {epoch, revision}, min_client};
}

TEST(CheckServiceProtocol, Decisions) {
    const std::string mismatch = "Service helper version or protocol mismatch: ";
    const std::string tail =
        ". Choose Reinstall to uninstall the existing service and install the required version";
    // Builds the text for a service that answered but does not fit. The lowest client revision the
    // service accepts is not part of this text, so that case is told apart by its probe alone.
    auto requires_for = [&](int e, int r, std::string b) {
        return mismatch +
               "client requires service version 2.7.7 with epoch 2 revision >= 5, service reports epoch " +
               std::to_string(e) + " revision " + std::to_string(r) + " (build " + b + ")" + tail;
    };
    const std::string missing_core =
        "the selected approved core is missing or does not match; reinstall the service to repair it";
    struct Case {
        ServiceVersionProbe probe;
        ProtocolCheck expected;
    };
    // The order of the checks shows in the rows. Code 3 is refused although its protocol data
    // would fit, and the core is judged only after the protocol has passed. Revision 5 is the
    // lowest accepted and 4 is refused; a lowest client revision of 6 passes and 7 does not. The
    // build must be equal to the last character, so "2.7.7 " with a trailing space fails. A probe
    // without any core state counts as a missing core.
    std::vector<Case> cases{
        {{3, "gone", info("2.7.7", 2, 6, 6), CoreReady{}},
         ProtocolMismatch{mismatch + "protocol query returned code 3 (gone) while expecting epoch 2" + tail}},
        {{0, "", std::nullopt, CoreReady{}},
         ProtocolMismatch{mismatch + "service did not report protocol information" + tail}},
        {{0, "", info("2.7.7", 2, 5, 6), CoreReady{}}, ProtocolCompatible{}},
        {{0, "", info("2.7.8", 2, 6, 6), CoreReady{}}, ProtocolMismatch{requires_for(2, 6, "2.7.8")}},
        {{0, "", info("2.7.7 ", 2, 6, 6), CoreReady{}}, ProtocolMismatch{requires_for(2, 6, "2.7.7 ")}},
        {{0, "", info("2.7.7", 3, 6, 6), CoreReady{}}, ProtocolMismatch{requires_for(3, 6, "2.7.7")}},
        {{0, "", info("2.7.7", 2, 4, 6), CoreReady{}}, ProtocolMismatch{requires_for(2, 4, "2.7.7")}},
        {{0, "", info("2.7.7", 2, 6, 7), CoreReady{}}, ProtocolMismatch{requires_for(2, 6, "2.7.7")}},
        {{0, "", info("2.7.7", 2, 6, 6), CoreRejected{"Unsigned: x"}},
         ProtocolCoreUnavailable{"approved core was rejected: Unsigned: x"}},
        {{0, "", info("2.7.7", 2, 6, 6), CoreMissing{}}, ProtocolCoreUnavailable{missing_core}},
        {{0, "", info("2.7.7", 2, 6, 6), CoreDigestMismatch{}}, ProtocolCoreUnavailable{missing_core}},
        {{0, "", info("2.7.7", 2, 6, 6), std::nullopt}, ProtocolCoreUnavailable{missing_core}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_service_protocol(c.probe), c.expected);
}

TEST(IpcSettings, DefaultsUntilStoredAndDiagnosticForm) {
    // Nothing in this test binary stores settings.
    EXPECT_EQ(current_ipc_config(), (IpcConfig{Millis(50), 8, Millis(150)}));
    // Whole seconds are printed in seconds: 1000 ms becomes 1s, while 500 ms stays in
    // milliseconds.
    EXPECT_EQ(debug_string(IpcConfig{}),
              "IpcConfig { default_timeout: 50ms, max_retries: 8, retry_delay: 150ms }");
    EXPECT_EQ(debug_string(IpcConfig{Millis(1000), 20, Millis(500)}),
              "IpcConfig { default_timeout: 1s, max_retries: 20, retry_delay: 500ms }");
}

TEST(IpcSettings, TimeLimitOfARequest) {
    ServiceIpcClient client(ServiceEndpoint{"/x", {}, std::nullopt},
                            IpcConfig{Millis(1000), 20, Millis(500)});
    // Takes the method and own timeout from the endpoint's table entry, the two inputs the limit
    // depends on besides the client's settings and cap.
    auto limit = [&](ServiceIpcEndpoint e) {
        ServiceHttpRequest r;
        r.method = std::string(endpoint_info(e).method);
        r.own_timeout = endpoint_info(e).own_timeout;
        return client.time_limit(r).count();
    };
    // With a default of 1000 ms, SystemProxy and Writer get twice the default and Status and Magic
    // get it as it is. StageRuntime and RuntimeFile get far longer limits that do not follow from
    // the default.
    EXPECT_EQ(limit(ServiceIpcEndpoint::SystemProxy), 2000);
    EXPECT_EQ(limit(ServiceIpcEndpoint::Writer), 2000);
    EXPECT_EQ(limit(ServiceIpcEndpoint::Status), 1000);
    EXPECT_EQ(limit(ServiceIpcEndpoint::Magic), 1000);
    EXPECT_EQ(limit(ServiceIpcEndpoint::StageRuntime), 30000);
    EXPECT_EQ(limit(ServiceIpcEndpoint::RuntimeFile), 15000);
    // The cap of the endpoint has the last word: 200 ms wins over the request's own 30000 ms.
    ServiceIpcClient capped(ServiceEndpoint{"/x", {}, Millis(200)}, IpcConfig{});
    ServiceHttpRequest put;
    put.method = "PUT";
    put.own_timeout = Millis(30000);
    EXPECT_EQ(capped.time_limit(put).count(), 200);
}

}  // namespace
}  // namespace norvane::service_ipc
