// The client against the stand-in service: every endpoint's success and
// refusal, the wire faults, the peer checks and the handoff pre-check.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "libs/logging/capture.hpp"
#include "libs/service-ipc/client.hpp"
#include "libs/service-ipc/core_lock.hpp"
#include "libs/service-ipc/integration/service_under_test.hpp"
#include "libs/service-ipc/operations.hpp"
#include "libs/service-ipc/registration.hpp"
#include "libs/service-ipc/testing/fake_registry.hpp"

namespace norvane::service_ipc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using testing::ServiceUnderTest;
using namespace std::chrono_literals;

// Stands before failures of the staging, runtime file and system proxy calls when no well-formed
// envelope came back. It covers more than a failed connection: a reply with trailing text, which
// did arrive, gets it too.
constexpr std::string_view kUnreachable = "无法连接到Quorvel Service: ";
// Requests that must time out get a short limit; all others a generous one,
// so that a busy machine cannot turn a slow answer into a failure.
constexpr Millis kLateCap{200};
constexpr Millis kCap{10000};

// Behaviours: a canned reply code (with data) or canned data for a path.
json canned_code(const std::string& path, int code, const std::string& message, const json& data = nullptr) {
    // Gives {"codes": {path: {"code", "message", "data"}}}. The data member is written even when
    // the caller leaves it out, as null, which the envelope reader takes as no data.
    json entry = json::object();
    entry["code"] = code;
    entry["message"] = message;
    entry["data"] = data;
    json codes = json::object();
    codes[path] = entry;
    json b = json::object();
    b["codes"] = codes;
    return b;
}

// Gives {"data": {path: data}}, which sets the data of a reply and leaves its code alone.
json canned_data(const std::string& path, const json& data) {
    json d = json::object();
    d[path] = data;
    json b = json::object();
    b["data"] = d;
    return b;
}

// Blocks the test's thread until the task is done. Temporaries in the call, such as an
// OwnerSource, therefore live as long as the task that uses them.
template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

// Gives each test an owner home folder of its own and known client settings. The helpers build
// what the calls need from the owner: credentials, a live session, and an OwnerSource with a fixed
// runtime payload.
class ServiceClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The stored settings are shared by the whole process and some tests replace them, so each
        // test starts from these: 5000 ms by default, 2 retries, 10 ms between them.
        set_ipc_config(IpcConfig{Millis(5000), 2, Millis(10)});
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char tmpl[] = "/tmp/norvane-owner-home-XXXXXX";
        // Resolves links on the way to the folder, so that the home given to the service is the
        // real path and paths below it compare as such.
        home_ = std::filesystem::canonical(::mkdtemp(tmpl));
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // The token is one letter repeated 64 times, which makes it easy to search for: the system
    // proxy test looks for it in the log.
    OwnerCredentials credentials() const {
        return OwnerCredentials{current_owner_identity(), home_.string(), std::string(64, 'f')};
    }

    // Starts the stand-in core through the service and keeps the session.
    SessionHandleRequest start_core(const ServiceUnderTest& svc) {
        // Credentials and start payload are members of one object, so both serialisers write into
        // the same body.
        json body = json::object();
        serialize_owner_credentials(body, credentials());
        StartClashPayload payload{RuntimePayload{"mixed-port: 0\n", {}, {}, core_path()},
                                  std::string(64, '1'), nullptr};
        serialize_start_core_request(body, payload);
        auto reply = run(send_service_request(svc.endpoint(), ServiceIpcEndpoint::ClashStart, body));
        EXPECT_TRUE(reply) << reply.error().render();
        auto envelope = read_response<StartClashResult>(*reply, read_start_clash_result);
        EXPECT_TRUE(envelope && envelope->code == 0 && envelope->data) << *reply;
        // The handle joins the generation given out by the service with the token proposed in the
        // payload. A handle with another generation or token does not stand for this session, as
        // the status and runtime file tests show.
        return SessionHandleRequest{envelope->data->session.generation, payload.proposed_session_token};
    }

    // Stands for the owner's side of a staging call. Without a session the first callback fails
    // with its own text, which lets a test check that nothing is sent in that case.
    OwnerSource owner_source(std::optional<SessionHandleRequest> session, RuntimePayload payload) {
        OwnerSource src;
        src.require_owner_session = [session]() -> Result<SessionHandleRequest> {
            if (!session) return fail("service owner session is not active");
            return *session;
        };
        // Captures the fixture, so the returned source must not outlive the test.
        src.ensure_owner_token = [this]() -> Result<OwnerCredentials> { return credentials(); };
        // Ignores the path it is given and returns the fixed payload. As a coroutine lambda it
        // reads its capture from the closure, so the OwnerSource has to live until the task has
        // ended.
        src.build_runtime_bundle = [payload](std::string) -> runtime::Task<Result<RuntimePayload>> {
            co_return payload;
        };
        return src;
    }

    static std::string core_path() { return std::string(NORVANE_STUB_CORE_DIR) + "/pallow-mihomo"; }

    std::filesystem::path home_;
};

TEST_F(ServiceClient, VersionStatusAndInstallationCarryTheirHeadersAndBodies) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    auto version = run(get_service_version(svc.endpoint()));
    ASSERT_TRUE(version) << version.error().render();
    EXPECT_EQ(version->code, 0);
    ASSERT_TRUE(version->data);
    // The real check is run on the service's own answer, so the version it reports by default must
    // fit this client.
    EXPECT_EQ(check_service_protocol({version->code, version->message, version->data, CoreReady{}}),
              ProtocolCheck(ProtocolCompatible{}));

    auto status = run(get_service_status(svc.endpoint(), credentials(), std::nullopt));
    ASSERT_TRUE(status) << status.error().render();
    ASSERT_TRUE(status->data);
    // No core has been started yet, so the service answers with data but without an active
    // session.
    EXPECT_FALSE(status->data->is_active);
    (void)run(get_service_status(svc.endpoint(), credentials(), SessionHandleRequest{5, "t"}));

    // The last argument asks for the service digest and ends up in a header; the missing hash of
    // the core ends up in the body.
    auto install = run(query_service_installation(svc.endpoint(), {{"pallow-mihomo", std::nullopt}}, true));
    ASSERT_TRUE(install) << install.error().render();
    ASSERT_EQ(install->cores.size(), 1u);
    (void)run(query_service_installation(svc.endpoint(), {}, false));

    // The first request to a path is at index 0, so the two status and two installation calls can
    // be compared with their different arguments.
    auto versions = svc.requests_to("/version");
    ASSERT_EQ(versions.size(), 1u);
    // The headers differ by endpoint: /version carries the magic header but no protocol header,
    // /status the reverse, and /installation both. /version must work before the two sides have
    // agreed on a protocol.
    EXPECT_TRUE(versions[0]["headers"].contains("x-ipc-magic"));
    EXPECT_FALSE(versions[0]["headers"].contains("x-quorvel-service-protocol"));
    EXPECT_TRUE(versions[0]["body"].is_null());

    auto statuses = svc.requests_to("/status");
    ASSERT_EQ(statuses.size(), 2u);
    // value() with a default gives an empty string when the header is missing, so the test fails
    // on the comparison and does not throw.
    EXPECT_EQ(statuses[0]["headers"].value("x-quorvel-service-protocol", ""), "2.6");
    EXPECT_FALSE(statuses[0]["headers"].contains("x-ipc-magic"));
    EXPECT_TRUE(statuses[0]["body"].contains("credentials"));
    // A missing session is left out of the body and not sent as null; the second call shows the
    // form it has when given.
    EXPECT_FALSE(statuses[0]["body"].contains("session"));
    EXPECT_EQ(statuses[1]["body"]["session"], (json{{"generation", 5}, {"token", "t"}}));
    EXPECT_EQ(statuses[0]["body"]["credentials"]["identity"],
              (json{{"Unix", {{"uid", ::getuid()}, {"gid", ::getgid()}}}}));

    auto installs = svc.requests_to("/installation");
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[0]["headers"].value("x-service-digest", ""), "true");
    EXPECT_EQ(installs[0]["headers"].value("x-quorvel-service-protocol", ""), "2.6");
    EXPECT_TRUE(installs[0]["headers"].contains("x-ipc-magic"));
    // A missing hash is sent as null, unlike the session above. json::array is spelled out because
    // nlohmann would read a braced list of pairs that start with strings as an object.
    EXPECT_EQ(installs[0]["body"], (json::array({{{"name", "pallow-mihomo"}, {"sha256", nullptr}}})));
    EXPECT_EQ(installs[1]["headers"].value("x-service-digest", ""), "false");
    EXPECT_EQ(installs[1]["body"], json::array());
    // Every call proved the service first on a connection of its own.
    EXPECT_EQ(svc.requests_to("/magic").size(), 5u);
}

TEST_F(ServiceClient, NewClientsUseTheSettingsStoredLast) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    // Starts before the first connection, since the records of both connections are compared.
    logging::RecordCapture capture;
    ASSERT_TRUE(run(connect_service_ipc(svc.endpoint())));
    // The first client was made with the fixture's settings; this change must show in the next
    // client without anything being restarted.
    set_ipc_config(IpcConfig{Millis(1000), 20, Millis(500)});
    auto client = run(connect_service_ipc(svc.endpoint()));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->config(), (IpcConfig{Millis(1000), 20, Millis(500)}));
    std::vector<std::string> messages;
    for (const auto& r : capture.records()) {
        // Other parts of the program may log too, so only the client's own target is kept.
        if (r.target == kLogTarget) messages.push_back(r.message);
    }
    // Compares the whole list, so the order counts and a further record under this target would
    // fail the test. 5000 ms is shown as 5s, and 10 ms stays as it is.
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Connecting to IPC at " + svc.socket(),
                  "Using config: IpcConfig { default_timeout: 5s, max_retries: 2, retry_delay: 10ms }",
                  "Connecting to IPC at " + svc.socket(),
                  "Using config: IpcConfig { default_timeout: 1s, max_retries: 20, retry_delay: 500ms }"}));
}

TEST_F(ServiceClient, VersionAndStatusRepliesReachTheCallerWhateverTheirCode) {
    ServiceUnderTest svc(canned_code("/version", 3, "gone"));
    auto version = run(get_service_version(svc.endpoint()));
    // A code other than 0 is still a successful call at this level: the caller gets code and
    // message and must judge them.
    ASSERT_TRUE(version) << version.error().render();
    EXPECT_EQ(version->code, 3);
    EXPECT_FALSE(version->data);
    // The missing core state plays no part, because the check already stops at code 3.
    EXPECT_TRUE(std::holds_alternative<ProtocolMismatch>(
        check_service_protocol({version->code, version->message, version->data, std::nullopt})));

    // No session with generation 9 exists, and the service says so with code 1002 and no data.
    // That too comes back as a reply and not as a failure.
    auto displaced =
        run(get_service_status(svc.endpoint(), credentials(), SessionHandleRequest{9, "not ours"}));
    ASSERT_TRUE(displaced) << displaced.error().render();
    EXPECT_EQ(displaced->code, 1002);
    EXPECT_FALSE(displaced->data);
}

TEST_F(ServiceClient, InstallationRefusalsAndMissingStatus) {
    // Unlike version and status, this call turns a code other than 0 into a failure that carries
    // both message and code.
    ServiceUnderTest svc({{"codes", {{"/installation", {{"code", 1009}, {"message", "busy"}}}}}});
    auto refused = run(query_service_installation(svc.endpoint(), {}, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "installation inspection rejected: busy (1009)");
    // A call of behave takes the place of the behaviour set before, so code 1009 no longer
    // applies. A good code without data must still fail, as the caller needs the status itself.
    svc.behave({{"faults", {{"/installation", "null-data"}}}, {"data", {{"/installation", nullptr}}}});
    auto missing = run(query_service_installation(svc.endpoint(), {}, false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "service omitted installation status");
}

TEST_F(ServiceClient, TheHealthCheckAcceptsAnyReply) {
    // These bodies would fail the envelope reader, as the wire fault test shows for /status.
    // Connecting only asks whether something answers, so the body of /magic is not judged.
    for (std::string fault : {"empty", "trailing", "array-short"}) {
        ServiceUnderTest svc({{"faults", {{"/magic", fault}}}});
        auto client = run(connect_service_ipc(svc.endpoint()));
        EXPECT_TRUE(client) << fault << ": " << client.error().render();
    }
}

TEST_F(ServiceClient, APeerOfAnotherUserOrProcessIsRefusedBeforeAnythingIsSent) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    auto wrong_user = svc.endpoint();
    // One above the test's own user, so it cannot be the user that runs the service.
    wrong_user.peer.uid = ::getuid() + 1;
    testing::FakeRegistry registry;
    // The registered process id is one off the real one, so this server is not the process the
    // registry names. The uid is left right, which keeps the two checks apart.
    registry.services.emplace(
        std::string(kServiceName),
        ServiceRegistration{4, static_cast<std::uint32_t>(svc.pid()) + 1, "LocalSystem"});
    auto wrong_process = svc.endpoint();
    // Holds the registry by reference, so the corrected process id further down is seen by the
    // same endpoint.
    wrong_process.peer.verify_server = [&registry](pid_t pid) {
        return verify_service_pipe_server(registry, pid);
    };

    logging::RecordCapture capture;
    auto a = run(get_service_version(wrong_user));
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error().render(),
                StartsWith("Failed to connect to IPC server: service socket server runs as user"));
    auto b = run(get_service_version(wrong_process));
    ASSERT_FALSE(b);
    EXPECT_EQ(
        b.error().render(),
        "Failed to connect to IPC server: service socket server does not match the registered LocalSystem "
        "service process");
    // Not even the /magic request went out: the peer is checked on the bare connection, before a
    // byte is written.
    EXPECT_TRUE(svc.requests().empty());

    bool warned = false;
    for (const auto& r : capture.records())
        warned |= r.target == kLogTarget && r.message.starts_with("Failed to connect to IPC server: ");
    EXPECT_TRUE(warned);

    // With the right process id the same endpoint works, which shows that the id was the sole
    // reason for the refusal.
    registry.services[std::string(kServiceName)].pid = static_cast<std::uint32_t>(svc.pid());
    EXPECT_TRUE(run(get_service_version(wrong_process)));
}

// Proving the server asks the service manager; a manager that does not
// answer costs no more than the exchange's own time limit.
TEST_F(ServiceClient, ProvingTheServerStaysWithinTheExchangesTimeLimit) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    auto endpoint = svc.endpoint();
    // A short limit keeps the test quick; the check below would otherwise hold for as long as the
    // call allows.
    endpoint.time_limit_cap = Millis(300);
    auto answer = std::make_shared<std::promise<void>>();
    // verify_server has to be copyable, and a std::future can only be moved, so the lambda holds a
    // shared one.
    std::shared_future<void> answered = answer->get_future().share();
    endpoint.peer.verify_server = [answered](pid_t) -> Status {
        answered.wait();
        return {};
    };
    const auto started = std::chrono::steady_clock::now();
    auto r = run(get_service_version(endpoint));
    const auto took = std::chrono::steady_clock::now() - started;
    // Lets the held check go before any assertion can leave the test, so that it does not go on
    // occupying its thread.
    answer->set_value();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().render(), HasSubstr("timed out"));
    // The held check is let go only after the call returned: any return
    // within seconds came from the call's own limit.
    EXPECT_LT(took, std::chrono::seconds(20));
    // The limit ran out before the peer was proven, so no request may have been written.
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(ServiceClient, AnAbsentServiceFailsAfterTheAllowedAttempts) {
    // Nothing was ever bound at this path, so each attempt fails at connecting; the peer check has
    // no callback because it is not reached.
    ServiceEndpoint endpoint{home_.string() + "/nobody.sock", ServicePeer{::getuid(), {}}, Millis(200)};
    auto r = run(get_service_version(endpoint));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().render(),
                StartsWith("Failed to connect to IPC server: failed to connect to service socket"));
    // The system's own reason must survive the retries and the wrapping of the error.
    EXPECT_THAT(r.error().render(), HasSubstr("No such file or directory"));
}

TEST_F(ServiceClient, WireFaultsOfAStatusReply) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    struct Case {
        std::string fault;
        std::optional<std::string> failure;  // nothing: the reply reads, without data where it has none
        bool data;
    };
    // The array form and an unknown member read like the plain reply, and missing and null data
    // both give an empty optional. The other rows must fail with the reason of the layer that
    // noticed: the envelope reader for broken bodies, the connection for a late or dropped answer.
    for (const auto& c : std::vector<Case>{{"array", std::nullopt, true},
                                           {"unknown-key", std::nullopt, true},
                                           {"missing-data", std::nullopt, false},
                                           {"null-data", std::nullopt, false},
                                           {"duplicate-key", "duplicate field `code`", false},
                                           {"trailing", "trailing characters", false},
                                           {"array-short", "invalid length 2", false},
                                           {"empty", "EOF while parsing a value", false},
                                           {"late", "operation timed out", false},
                                           {"drop", "end of stream", false}}) {
        // An answer after 2000 ms comes ten times later than the 200 ms limit used for the late
        // row. The member is set in the other rows too, where nothing is late.
        svc.behave({{"faults", {{"/status", c.fault}}}, {"late-ms", 2000}});
        auto r = run(get_service_status(svc.endpoint(c.fault == "late" ? kLateCap : kCap), credentials(),
                                        std::nullopt));
        if (!c.failure) {
            ASSERT_TRUE(r) << c.fault << ": " << r.error().render();
            EXPECT_EQ(r->data.has_value(), c.data) << c.fault;
        } else {
            ASSERT_FALSE(r) << c.fault;
            EXPECT_THAT(r.error().render(), HasSubstr(*c.failure)) << c.fault;
        }
    }
}

TEST_F(ServiceClient, StagingFoldsEveryAnswerIntoItsResult) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    // Staging is tied to a session, so a core has to be running under this owner first.
    auto session = start_core(svc);
    RuntimePayload payload{"mixed-port: 0\n", {}, {}, core_path()};

    auto staged =
        run(stage_runtime_by_service(svc.endpoint(), owner_source(session, payload), "/r/quorvel.yaml"));
    ASSERT_TRUE(std::holds_alternative<StageResultStaged>(staged))
        << std::get<StageResultFailed>(staged).message;
    EXPECT_EQ(std::get<StageResultStaged>(staged).config_path, svc.runtime_dir() + "/staged.yaml");

    // The core was started from core_path(), so a payload that names another core cannot be staged
    // into it and asks for a restart.
    RuntimePayload other = payload;
    other.core_path = core_path() + "-alpha";
    EXPECT_EQ(run(stage_runtime_by_service(svc.endpoint(), owner_source(session, other), "p")),
              ServiceStageResult(StageResultRestartRequired{CorePathChanged{}}));

    struct Case {
        json behaviour;
        ServiceStageResult expected;
    };
    // Sent along with code 1003 below: data that looks like success must not outweigh a code that
    // says otherwise.
    const json outcome = {{"outcome", "staged"}, {"config_path", "/x"}};
    // The reason is an object with its own "reason" tag, and the detail beside it must arrive in
    // RuntimeUnwritable.
    const json unwritable = {{"outcome", "restart_required"},
                             {"reason", {{"reason", "runtime_unwritable"}, {"detail", "full"}}}};
    // Codes 1003 and 1004 are refusals, even with an empty message, while 1005 and 1002 are
    // rejections. Code 0 without data is a failure with a fixed text. The last row leaves the code
    // alone and has the outcome read from the data.
    std::vector<Case> cases{
        {canned_code("/clash/stage-runtime", 1003, "repair", outcome), StageResultRefused{"repair"}},
        {canned_code("/clash/stage-runtime", 1004, ""), StageResultRefused{""}},
        {canned_code("/clash/stage-runtime", 1005, "no"), StageResultRejected{"no"}},
        {canned_code("/clash/stage-runtime", 1002, "displaced"), StageResultRejected{"displaced"}},
        {canned_code("/clash/stage-runtime", 0, ""), StageResultFailed{std::string(kStageNoData)}},
        {canned_data("/clash/stage-runtime", unwritable),
         StageResultRestartRequired{RuntimeUnwritable{"full"}}},
    };
    for (const auto& c : cases) {
        svc.behave(c.behaviour);
        EXPECT_EQ(run(stage_runtime_by_service(svc.endpoint(), owner_source(session, payload), "p")),
                  c.expected)
            << c.behaviour.dump();
    }
}

TEST_F(ServiceClient, StagingFailuresBeforeAWellFormedEnvelopeAreNeverSentTwice) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    auto session = start_core(svc);
    RuntimePayload payload{"mixed-port: 0\n", {}, {}, core_path()};
    // Counts from whatever was sent so far, so each fault below has to add exactly one request.
    std::size_t sent = svc.requests_to("/clash/stage-runtime").size();
    // In each of these cases the service received the request, so it may already have acted on it.
    // The fixture allows 2 retries, and a staging call that used them would show as more than one
    // new request.
    for (std::string fault : {"trailing", "empty", "late", "drop", "duplicate-key"}) {
        svc.behave({{"faults", {{"/clash/stage-runtime", fault}}}, {"late-ms", 2000}});
        auto r = run(stage_runtime_by_service(svc.endpoint(fault == "late" ? kLateCap : kCap),
                                              owner_source(session, payload), "p"));
        ASSERT_TRUE(std::holds_alternative<StageResultFailed>(r)) << fault;
        EXPECT_THAT(std::get<StageResultFailed>(r).message, StartsWith(std::string(kUnreachable))) << fault;
        // The count is raised before comparing: a second sending fails here, and so does a request
        // that never arrived.
        EXPECT_EQ(svc.requests_to("/clash/stage-runtime").size(), ++sent) << fault;
    }
}

TEST_F(ServiceClient, StagingWithoutSessionOrWithForeignPathsSendsNothing) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    RuntimePayload payload{"", {}, {}, core_path()};
    // The owner's own error text becomes the message as it is, without the prefix for an
    // unreachable service.
    EXPECT_EQ(run(stage_runtime_by_service(svc.endpoint(), owner_source(std::nullopt, payload), "p")),
              ServiceStageResult(StageResultFailed{"service owner session is not active"}));
    // The first path of the pair lies outside the owner's home. The session need not exist,
    // because the payload is refused before anything is sent.
    RuntimePayload escaping{"", {{"/etc/passwd", "passwd"}}, {}, core_path()};
    auto r = run(
        stage_runtime_by_service(svc.endpoint(), owner_source(SessionHandleRequest{1, "t"}, escaping), "p"));
    ASSERT_TRUE(std::holds_alternative<StageResultFailed>(r));
    EXPECT_THAT(std::get<StageResultFailed>(r).message, HasSubstr("outside the home folder"));
    // No request of any kind, so not even the health check that goes before other calls.
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(ServiceClient, RuntimeFilesAreReadPieceByPiece) {
    // Pieces of 4 bytes make the 10-byte file below come in three parts and an empty one.
    ServiceUnderTest svc({{"chunk-size", 4}});
    ASSERT_TRUE(svc.ready());
    auto session = start_core(svc);
    // Written straight into the runtime folder of the running service, past the staging call.
    std::ofstream(svc.runtime_dir() + "/Country.mmdb") << "0123456789";
    std::string hex;
    // The offsets asked for are 0, 4, 8 and 10, and the pieces hold 4, 4, 2 and 0 bytes.
    for (std::uint64_t offset = 0;;) {
        auto r =
            run(read_service_runtime_file(svc.endpoint(), credentials(), session, "Country.mmdb", offset));
        ASSERT_TRUE(r) << r.error().render();
        auto& chunk = std::get<RuntimeFileChunk>(*r);
        // The length is that of the whole file, also for the last, empty piece.
        EXPECT_EQ(chunk.len, 10u);
        EXPECT_TRUE(chunk.mtime_ns);
        // An empty piece marks the end. A short one does not have to, so the loop asks once more
        // after the 2 bytes.
        if (chunk.hex.empty()) break;
        hex += chunk.hex;
        // Two hex digits stand for one byte: 8 digits move the offset on by 4.
        offset += chunk.hex.size() / 2;
    }
    // The digits 0 to 9 are the bytes 0x30 to 0x39, so a lost, repeated or swapped piece would
    // show.
    EXPECT_EQ(hex, "30313233343536373839");

    // A file that is not there is an outcome and not an error, and the call works without a
    // session.
    auto absent = run(read_service_runtime_file(svc.endpoint(), credentials(), std::nullopt, "none.yaml", 0));
    ASSERT_TRUE(absent);
    EXPECT_TRUE(std::holds_alternative<RuntimeFileAbsent>(*absent));
    // The last request is the one just made; a missing session is left out of its body.
    EXPECT_FALSE(svc.requests_to("/clash/runtime-file").back()["body"].contains("session"));

    // A session the service does not know gives a declined result, so the caller can tell it from
    // a broken exchange.
    auto declined = run(read_service_runtime_file(svc.endpoint(), credentials(),
                                                  SessionHandleRequest{99, "x"}, "Country.mmdb", 0));
    ASSERT_TRUE(declined);
    EXPECT_TRUE(std::holds_alternative<RuntimeFileDeclined>(*declined));

    struct Case {
        json behaviour;
        std::string failure;
    };
    // A refusal shows the service's message alone, code 0 without data has its fixed text, and a
    // timeout carries the prefix for an unreachable service.
    for (const auto& c : std::vector<Case>{
             {{{"codes", {{"/clash/runtime-file", {{"code", 1003}, {"message", "not yours"}}}}}},
              "not yours"},
             {{{"codes", {{"/clash/runtime-file", {{"code", 0}, {"message", ""}}}}}},
              std::string(kRuntimeFileNoData)},
             {{{"faults", {{"/clash/runtime-file", "late"}}}, {"late-ms", 2000}},
              std::string(kUnreachable) + "operation timed out"}}) {
        svc.behave(c.behaviour);
        // The one row with a fault is the late one, so the presence of "faults" picks the short
        // limit.
        auto r = run(read_service_runtime_file(svc.endpoint(c.behaviour.contains("faults") ? kLateCap : kCap),
                                               credentials(), session, "Country.mmdb", 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().render(), c.failure);
    }
    // The code is judged before the data: 1008 means declined although the data says the file is
    // absent.
    svc.behave(
        {{"codes",
          {{"/clash/runtime-file", {{"code", 1008}, {"message", ""}, {"data", {{"outcome", "absent"}}}}}}}});
    auto ended = run(read_service_runtime_file(svc.endpoint(), credentials(), session, "Country.mmdb", 0));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(std::holds_alternative<RuntimeFileDeclined>(*ended));

    // A name that climbs out of the runtime folder is an error, neither an absent file nor a
    // declined read.
    auto outside =
        run(read_service_runtime_file(svc.endpoint(), credentials(), session, "../../etc/shadow", 0));
    ASSERT_FALSE(outside);
    EXPECT_THAT(outside.error().render(), HasSubstr("leaves the runtime folder"));
}

TEST_F(ServiceClient, SystemProxyThroughTheService) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    auto session = start_core(svc);
    auto token = [this]() -> Result<OwnerCredentials> { return credentials(); };
    const values::JsonValue mode = {{"mode", "disabled"}};
    auto applied = run(apply_system_proxy_by_service(svc.endpoint(), token, mode, session));
    ASSERT_TRUE(applied) << applied.error().render();
    EXPECT_EQ(*applied, ProxyApplyOutcome(ProxyApplied{}));
    // The settings must reach the service unchanged, under "payload".
    EXPECT_EQ(svc.requests_to("/system-proxy").back()["body"]["payload"], (json{{"mode", "disabled"}}));

    // The fallback is a success with a message of its own: the call has a value, and the caller
    // has to look at which outcome it is.
    svc.behave({{"proxy-outcome", {{"status", "direct_fallback"}, {"message", "no rights"}}}});
    EXPECT_EQ(run(apply_system_proxy_by_service(svc.endpoint(), token, mode, session)).value(),
              ProxyApplyOutcome(ProxyDirectFallback{"no rights"}));

    // Records from here on, so the search for the token at the end covers the refusal, the missing
    // data and the timeout, the paths most likely to log.
    logging::RecordCapture capture;
    // The data says "applied", but code 7 must win and the call must fail.
    svc.behave(
        {{"codes",
          {{"/system-proxy", {{"code", 7}, {"message", "refused"}, {"data", {{"status", "applied"}}}}}}}});
    auto refused = run(apply_system_proxy_by_service(svc.endpoint(), token, mode, session));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "refused");
    // The failure itself holds only the message, so the code can be found in this log line alone.
    bool warned = false;
    for (const auto& r : capture.records())
        warned |= r.message == "[Service] set system proxy rejected by service: code=7, refused";
    EXPECT_TRUE(warned);

    svc.behave({{"codes", {{"/system-proxy", {{"code", 0}, {"message", ""}}}}}});
    auto missing = run(apply_system_proxy_by_service(svc.endpoint(), token, mode, session));
    ASSERT_FALSE(missing);
    // An answer without data leaves open what was done, so it is not taken as applied.
    EXPECT_EQ(missing.error().render(), kSystemProxyNoData);

    svc.behave({{"faults", {{"/system-proxy", "late"}}}, {"late-ms", 2000}});
    auto late = run(apply_system_proxy_by_service(svc.endpoint(kLateCap), token, mode, session));
    ASSERT_FALSE(late);
    EXPECT_THAT(late.error().render(), StartsWith(std::string(kUnreachable)));
    // Five calls were made and five requests arrived: the late one was not sent a second time.
    EXPECT_EQ(svc.requests_to("/system-proxy").size(), 5u);

    // The token of the credentials goes out in request bodies and must not turn up in a record of
    // the log.
    for (const auto& r : capture.records()) EXPECT_THAT(r.message, Not(HasSubstr(std::string(64, 'f'))));
}

TEST_F(ServiceClient, WriterStopAndLogsReplies) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    auto session = start_core(svc);
    // Logs, writer and stop need the same owner and session members, so one body serves all three.
    json body = json::object();
    serialize_owner_credentials(body, credentials());
    serialize_session_handle(body, session);
    auto logs = run(send_service_request(svc.endpoint(), ServiceIpcEndpoint::ClashLogs, body));
    ASSERT_TRUE(logs);
    // The generic envelope reader needs a callable, and the lambda picks the read_into overload
    // for a list of strings.
    auto lines = read_response<std::vector<std::string>>(
        *logs, [](controller::JsonReader& r, std::vector<std::string>& out) {
            return controller::read_into(r, out);
        });
    ASSERT_TRUE(lines && lines->code == 0 && lines->data) << *logs;

    // A copy, so that the writer's members do not end up in the stop request sent from body later.
    json writer = body;
    serialize_writer_payload(writer, WriterPayload{home_.string() + "/logs", 1024, 4});
    auto w = run(send_service_request(svc.endpoint(), ServiceIpcEndpoint::Writer, writer));
    ASSERT_TRUE(w);
    auto wr = decode_service_response(*w);
    ASSERT_TRUE(wr) << *w;
    EXPECT_EQ(wr->code, 0);

    auto stop = run(send_service_request(svc.endpoint(), ServiceIpcEndpoint::ClashStop, body));
    ASSERT_TRUE(stop);
    auto sr = decode_service_response(*stop);
    ASSERT_TRUE(sr) << *stop;
    EXPECT_EQ(sr->message, "stopped");
    // Stopping and changing the writer differ from the other calls by their HTTP method, which is
    // not seen in the reply.
    EXPECT_EQ(svc.requests_to("/clash/stop").back()["method"], "DELETE");
    EXPECT_EQ(svc.requests_to("/writer").back()["method"], "PUT");

    // Sending returns the raw body and still succeeds. The surplus data is noticed only by
    // decode_service_response, which accepts null or nothing there.
    svc.behave({{"data", {{"/clash/stop", {{"left", "over"}}}}}});
    auto bad = run(send_service_request(svc.endpoint(), ServiceIpcEndpoint::ClashStop, body));
    ASSERT_TRUE(bad);
    auto br = decode_service_response(*bad);
    ASSERT_FALSE(br);
    EXPECT_THAT(br.error().render(), HasSubstr("expected unit"));
}

TEST_F(ServiceClient, HandoffPreCheck) {
    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    testing::FakeRegistry registry;
    bool core_running = false;
    // Reads core_running by reference, so each step below can switch the answer without a new
    // callback.
    auto no_core = [&]() -> Status {
        if (core_running)
            return fail("process pallow-mihomo (PID 7) is still running; refusing a second core");
        return {};
    };
    EXPECT_TRUE(run(ensure_service_allows_sidecar_handoff(svc.endpoint(), registry, no_core)));
    // The service is idle, but a core found outside it is enough to refuse, and that text reaches
    // the caller unchanged.
    core_running = true;
    EXPECT_EQ(run(ensure_service_allows_sidecar_handoff(svc.endpoint(), registry, no_core)).error().render(),
              "process pallow-mihomo (PID 7) is still running; refusing a second core");
    core_running = false;

    // Both reasons to refuse hold here, and the old version must be named first. Revision 4 is one
    // below the lowest this client accepts.
    svc.behave({{"core-busy", true}, {"version", {{"revision", 4}}}});
    EXPECT_EQ(run(ensure_service_allows_sidecar_handoff(svc.endpoint(), registry, no_core)).error().render(),
              "service upgrade is required before Sidecar handoff");
    // The version is back to normal because behave replaced the earlier settings, so the busy core
    // is now the reason.
    svc.behave({{"core-busy", true}});
    EXPECT_EQ(run(ensure_service_allows_sidecar_handoff(svc.endpoint(), registry, no_core)).error().render(),
              "the service has an active or recovering core session");

    // No answer: the registered service must be stopped before any core check.
    svc.behave({{"faults", {{"/installation", "late"}}}, {"late-ms", 30000}});
    // The service manager is the second source when the service itself stays silent: a service it
    // reports as running may still own a core.
    registry.services.emplace(std::string(kServiceName), ServiceRegistration{4, 1, "LocalSystem"});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(ensure_service_allows_sidecar_handoff(svc.endpoint(), registry, no_core)).error().render(),
              "service is Running; Sidecar fallback requires a stopped service");
    // Far below the late answer, far above what a loaded machine needs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // The service is as silent as before, but nothing is registered now, so the decision passes to
    // the core check, which finds none.
    registry.services.clear();
    EXPECT_TRUE(run(ensure_service_allows_sidecar_handoff(svc.endpoint(), registry, no_core)));
}

// A Unix socket bound at a path: listening (connections complete and then
// hear nothing) or not (connections are refused).
class BoundSocket {
public:
    BoundSocket(const std::string& path, bool listening) {
        // Closed on exec, so that a process started by the test does not inherit the socket and
        // keep it alive.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address starts zeroed, so a path shorter than sun_path is followed by its null byte.
        std::memcpy(addr.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        // The kernel completes connections on its own up to this backlog. Nothing here calls
        // accept, so a client gets through and then waits for an answer.
        if (listening) EXPECT_EQ(::listen(fd_, 16), 0);
    }
    // Closing leaves the socket file in place; it goes away with the home folder in TearDown.
    ~BoundSocket() { ::close(fd_); }

private:
    int fd_ = -1;
};

// The pre-check run as a task of its own, so that the caller can give up on
// it; the registry lives as long as the task.
std::future<Status> start_precheck(ServiceEndpoint endpoint, std::shared_ptr<testing::FakeRegistry> registry,
                                   Millis limit) {
    // The coroutine takes all it needs as parameters, which are moved or copied into its frame.
    // Captures would live in the lambda, which is gone when start_precheck returns while the task
    // still runs.
    auto task = [](ServiceEndpoint endpoint, std::shared_ptr<testing::FakeRegistry> registry,
                   Millis limit) -> runtime::Task<Status> {
        // The core check always passes, so the result depends on the service and the registry
        // alone.
        co_return co_await ensure_service_allows_sidecar_handoff(
            endpoint, *registry, [] { return Status{}; }, limit);
    };
    // The task runs on the global runtime while the test holds a plain future, which it can wait
    // on with a limit.
    return boost::asio::co_spawn(runtime::global().task_executor(),
                                 task(std::move(endpoint), std::move(registry), limit),
                                 boost::asio::use_future);
}

// Only a service that is there and silent costs the pre-check its limit; one
// that is not there is known at once, whatever the limit.
TEST_F(ServiceClient, HandoffPreCheckKnowsAnAbsentServiceAtOnce) {
    // The program's settings, except that a connection tried again waits a
    // minute first: a pre-check that tries an absent socket again runs into
    // its limit, and these limits outlast the test.
    set_ipc_config(IpcConfig{Millis(1000), 20, Millis(60000)});
    // Ten minutes, against the 30 seconds the test waits for an answer: a case that runs into this
    // limit fails instead of passing slowly.
    constexpr Millis kOutlastsTheTest{600000};
    constexpr Millis kShortLimit{200};
    constexpr std::string_view kRunningRefusal =
        "service is Running; Sidecar fallback requires a stopped service";

    ServiceUnderTest svc;
    ASSERT_TRUE(svc.ready());
    const std::string absent = home_.string() + "/absent.sock";
    const std::string refused = home_.string() + "/refused.sock";
    const std::string silent = home_.string() + "/silent.sock";
    // Binding creates the file but nothing listens, so connecting is refused at once; the absent
    // path has no file at all.
    BoundSocket no_listener(refused, false);
    BoundSocket never_answers(silent, true);
    const pid_t stand_in = svc.pid();
    // Accepts the process of the service under test and no other, so a connection to a different
    // server would be noticed.
    auto only_the_stand_in = [stand_in](pid_t pid) -> Status {
        if (pid != stand_in) return fail("not the stand-in service's process");
        return {};
    };

    struct Case {
        const char* what;
        std::string socket;
        bool registered_running;
        // Whether the server is checked against the service manager, which
        // knows no service unless `registered_running`.
        bool verify_with_manager;
        Millis limit;
        std::string expected;  // empty: the sidecar may start
    };
    // The rows go in pairs: with no service to ask, the registry decides, and one that lists it as
    // running refuses the handoff. A server the manager does not know counts as no service
    // although it would answer. One that answers and is idle allows the handoff even though it is
    // registered as running.
    const std::vector<Case> cases = {
        {"no socket file", absent, false, false, kOutlastsTheTest, ""},
        {"no socket file, the service registered as running", absent, true, false, kOutlastsTheTest,
         std::string(kRunningRefusal)},
        {"a socket nothing listens on", refused, false, false, kOutlastsTheTest, ""},
        {"a socket nothing listens on, the service registered as running", refused, true, false,
         kOutlastsTheTest, std::string(kRunningRefusal)},
        {"a server the service manager does not know", svc.socket(), false, true, kOutlastsTheTest, ""},
        {"a service that answers, idle", svc.socket(), true, false, kOutlastsTheTest, ""},
        {"a listener that never answers", silent, false, false, kShortLimit, ""},
        {"a listener that never answers, the service registered as running", silent, true, false, kShortLimit,
         std::string(kRunningRefusal)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case and shared with the task, which may outlive this round of the loop if
        // the test gives up on it.
        auto registry = std::make_shared<testing::FakeRegistry>();
        if (c.registered_running)
            registry->services.emplace(std::string(kServiceName), ServiceRegistration{4, 1, "LocalSystem"});
        // The usual peer check; the branches below replace it where it does not suit the case.
        ServicePeer peer{::getuid(), only_the_stand_in};
        if (c.verify_with_manager) {
            // The registry is empty in this case, so the check refuses the server and the
            // pre-check has to treat it as absent.
            peer.verify_server = [registry](pid_t pid) { return verify_service_pipe_server(*registry, pid); };
        } else if (c.socket != svc.socket()) {
            // The silent socket belongs to the test's own process, which the usual check would
            // refuse. Without a check the connection stands and the case really tests the silence.
            peer.verify_server = nullptr;
        }
        const auto started = std::chrono::steady_clock::now();
        // The endpoint sets no cap of its own, so the limit passed beside it is the one under
        // test.
        auto answer = start_precheck(ServiceEndpoint{c.socket, peer, std::nullopt}, registry, c.limit);
        // Far below the limits that must not be waited for.
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the pre-check waited for its limit";
        Status status = answer.get();
        if (c.expected.empty()) {
            EXPECT_TRUE(status) << status.error().render();
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().render(), c.expected);
        }
        // The opposite bound: a connected but silent service must be given its full 200 ms before
        // the registry is asked. The clock starts before the task, so the measured time cannot
        // fall short of the limit.
        if (c.limit == kShortLimit) EXPECT_GE(std::chrono::steady_clock::now() - started, kShortLimit);
    }
    // Nothing of the absent cases reached the stand-in, and it was asked only
    // when its server was accepted.
    EXPECT_EQ(svc.requests_to("/installation").size(), 1u);
}

}  // namespace
}  // namespace norvane::service_ipc
