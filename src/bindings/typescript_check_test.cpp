// Runs the TypeScript compiler over the generated bindings and over values
// that the program's own serializers write, typed with the generated types;
// the negative cases must not compile.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/bindings/writers.hpp"
#include "libs/media-unlock/types.hpp"
#include "src/bindings/frontend_bindings.hpp"
#include "src/bindings/named_types.hpp"
#include "src/config/settings/pallow_template.hpp"
#include "src/config/settings/settings_json.hpp"
#include "src/core/listener/probe.hpp"
#include "src/core/notify/pending_failures.hpp"
#include "src/core/notify/run_state_view.hpp"
#include "src/core/updater/updater.hpp"
#include "src/ipc/command_failure.hpp"
#include "src/ipc/command_table.hpp"
#include "src/utils/results/result_encodings.hpp"
#include "src/ipc/results.hpp"
#include "src/ipc/service_notices.hpp"
#include "src/cmd/dns_override.hpp"
#include "src/cmd/http_request.hpp"
#include "src/cmd/proxy_view.hpp"
#include "src/core/manager/core_manager.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/feat/listener/proxy_ports.hpp"
#include "src/ipc/network_interfaces.hpp"
#include "src/ipc/update_commands.hpp"
#include "src/platform/process.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::bindings {
namespace {

namespace fs = std::filesystem;

// The source root is fixed at build time, so the checked-in bindings and the installed compiler
// are found whatever folder the test runs in.
const fs::path kSource = NORVANE_SOURCE_DIR;

// Binary mode keeps the generated text byte for byte, and an existing file is replaced.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as empty text. For bindings.ts that means no exports, so the
// files importing from it would not compile.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Looks through PATH by hand, without starting the program. An unset PATH counts as not found and
// must be caught first, because the stream cannot be built from a null pointer.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::istringstream dirs(path);
    // Empty entries are skipped: "/usr/bin::/bin" is searched as /usr/bin and /bin.
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// Why the check cannot run on this machine; empty when it can. (A machine
// with node but without the pinned compiler fails the check wherever it runs.)
std::string missing_tool() {
    // Only node is looked for here. The compiler's own file is asserted in SetUp, and a test below
    // compares this text word for word.
    if (!on_path("node")) return "node is not installed";
    return {};
}

// A CI run must check the bindings: there a missing tool fails the run
// instead of skipping the check.
bool missing_tool_fails() {
    // Only the exact value "true" counts, so an unset CI or CI=1 is treated as a local run. The
    // null test has to come before the string_view is built.
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

// Every own type, whether or not a command in the table names it yet.
std::string all_types_typescript() {
    // The set holds types and no commands. Its text becomes all_types.ts, which the generated test
    // files import as T.
    FrontendBindings set;
    for (const auto* entry : own_named_types()) set.types.reference(*entry);
    return write_typescript(set);
}

// One value to check. The type is whatever may follow "T." in TypeScript, so an indexed form such
// as PallowEventPayloads["..."] works too; the json is pasted in as the initial value of a
// constant.
struct Sample {
    std::string type;
    std::string json;
};

// The JSON ends up as an object literal in the source and is not parsed at run time, where it
// would have type any. The compiler therefore rejects an unexpected key as well as a missing or
// mistyped one. Types with optional parts or several variants get more than one sample, so that
// their different forms are written out.
std::vector<Sample> serializer_samples() {
    using notify::FailedOperation;
    std::vector<Sample> out;
    // The first failure is built from a detail text alone, the second from a code, a message and
    // the operation that failed.
    out.push_back({"CommandFailure", ipc::command_failure_json(ipc::command_failure_from_detail("no core"))});
    out.push_back(
        {"CommandFailure", ipc::command_failure_json(ipc::CommandFailure{
                               "SYSPROXY_APPLY_FAILED", "failed", FailedOperation::SystemProxyEnable})});
    // One item gets a region and a check time, the next stays as the defaults leave it. At least
    // two default items are needed for these indexes.
    auto items = media_unlock::default_unlock_items();
    items[0].region = "🇯🇵JP";
    items[0].check_time = "2026-01-02 03:04:05";
    out.push_back({"UnlockItem", media_unlock::serialize_unlock_item(items[0])});
    out.push_back({"UnlockItem", media_unlock::serialize_unlock_item(items[1])});
    using DK = updater::DownloadEvent::Kind;
    // The numbers are the content length and the chunk length. A start without a known length must
    // still carry the contentLength key, as null; a finish carries no data at all.
    out.push_back({"DownloadEvent", updater::download_event_json({DK::Started, 1024, 0})});
    out.push_back({"DownloadEvent", updater::download_event_json({DK::Started, std::nullopt, 0})});
    out.push_back({"DownloadEvent", updater::download_event_json({DK::Progress, std::nullopt, 512})});
    out.push_back({"DownloadEvent", updater::download_event_json({DK::Finished, std::nullopt, 0})});
    // A view with a reason and a pending action filled in, followed by one made from default
    // facts.
    notify::RunStateFacts facts;
    facts.service = notify::ServiceHealthKind::Unavailable;
    facts.unavailable_reason = "pipe closed";
    facts.pending_action = notify::PendingAction::ForceReinstall;
    out.push_back({"RunStateView", notify::run_state_view_json(notify::make_run_state_view(facts))});
    out.push_back({"RunStateView", notify::run_state_view_json(notify::make_run_state_view({}))});
    out.push_back({"PendingFailure", notify::pending_failure_json({"SYSPROXY_RESTORE_FAILED", "x: y",
                                                                   FailedOperation::SystemProxyGuard, 7})});
    // The detail is required but nullable, so it is sampled once without a value and once with
    // one.
    out.push_back({"SidecarFailureSnapshot", notify::sidecar_failure_json({3, std::nullopt})});
    out.push_back({"SidecarFailureSnapshot", notify::sidecar_failure_json({4, std::string("core exited")})});
    using ipc::ValidationOutcome;
    // The kind and message of an invalid outcome and the reason of a skipped one sit beside the
    // status tag in the same object.
    out.push_back({"ValidationOutcome", ipc::serialize_validation_outcome(ValidationOutcome::valid())});
    out.push_back({"ValidationOutcome", ipc::serialize_validation_outcome(ValidationOutcome::invalid(
                                            ipc::ValidationErrorKind::ScriptMissingMain, "no main"))});
    out.push_back({"ValidationOutcome", ipc::serialize_validation_outcome(ValidationOutcome::skipped(
                                            ipc::ValidationSkipReason::Debounced))});
    out.push_back({"ServiceInstallOutcome",
                   ipc::serialize_service_install_outcome(ipc::ServiceInstallOutcome::sidecar("denied"))});
    // Every kind is given the same reason text, although only coreRejected declares a reason. If
    // the writer emitted it for the other two, the extra key would stop the sample from compiling.
    for (auto kind :
         {ipc::ServiceFallbackNotice::Kind::Unavailable, ipc::ServiceFallbackNotice::Kind::CoreRejected,
          ipc::ServiceFallbackNotice::Kind::NotAutoStarted}) {
        std::string json;
        ipc::write_json(json, ipc::ServiceFallbackNotice{kind, "approved core was rejected: hash"});
        out.push_back({"ServiceFallbackNotice", json});
    }
    // The transport also checks an enum's wire name: the declared type does not accept the
    // capitalised C++ spelling, as a negative case below confirms.
    out.push_back({"ListenerProbeOutcome",
                   listener::outcome_json(listener::ProbeConflict{7890, listener::ListenerTransport::Udp})});
    // The whole settings template in one sample, so a field whose written form departs from its
    // described type shows up here.
    out.push_back({"IPallow", config::pallow_settings_to_json(config::pallow_settings_template())});

    out.push_back({"CoreFailure", manager::core_failure_json({manager::CoreFailure::Kind::StartFailed, "x"})});
    out.push_back({"CoreFailure",
                   manager::core_failure_json({manager::CoreFailure::Kind::ServiceCoreStopped, "gone"})});
    // The two alternatives of the save result: ports saved, and a port that is already in use.
    out.push_back({"SaveProxyPortsOutcome", feat::save_outcome_json(feat::PortsSaved{})});
    out.push_back({"SaveProxyPortsOutcome", feat::save_outcome_json(listener::ProbeConflict{
                                                 7890, listener::ListenerTransport::Tcp})});
    out.push_back({"DnsOverrideOutcome", cmd::dns_override_outcome_json({true, "profile"})});
    out.push_back({"DnsOverrideOutcome", cmd::dns_override_outcome_json({false, ""})});
    {
        std::string json;
        // Header names ignore case in HTTP, so this is one header sent twice, and the response has
        // to carry both values.
        cmd::write_json(json, cmd::HttpResponse{302, {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}, "", "u"});
        out.push_back({"HttpResponse", json});
    }
    {
        std::string json;
        // An interface with an address of each family and a hardware address; the loopback one
        // below has neither.
        platform::write_json(json, platform::NetworkInterfaceView{
                                  "eth0",
                                  {{platform::AddressFamily::V4, "10.0.0.2"}, {platform::AddressFamily::V6, "fe80::1"}},
                                  "AA:BB:CC:DD:EE:FF"});
        out.push_back({"NetworkInterfaceView", json});
        // The string is emptied before each reuse, so that every sample holds a single value.
        json.clear();
        platform::write_json(json, platform::NetworkInterfaceView{"lo", {}, std::nullopt});
        out.push_back({"NetworkInterfaceView", json});
    }
    {
        updater::UpdateLineStatus line{{"cn", "线路", "Line", "https://a.example/", true}, 42};
        std::string json;
        updater::write_json(json, line);
        out.push_back({"UpdateLineStatus", json});
        json.clear();
        // The same line again, now without a measured latency, which covers the empty form of that
        // member.
        line.latency_ms.reset();
        updater::write_json(json, line);
        out.push_back({"UpdateLineStatus", json});
        json.clear();
        // The two infos differ in their last member, absent here and set in the second, and the
        // second also has empty date and notes.
        updater::write_json(json, updater::AppUpdateInfo{"2.6.0", "2.5.10.7", "2026-01-01", "notes", true, 123,
                                                         std::nullopt});
        out.push_back({"AppUpdateInfo", json});
        json.clear();
        updater::write_json(json, updater::AppUpdateInfo{"2.6.0", "2.5.10.7", "", "", false, 0, "https://m/"});
        out.push_back({"AppUpdateInfo", json});
    }
    {
        using namespace cmd;
        // This node has its optional members set, while the bare one below sets only the id, name
        // and type. Together they cover optional keys with and without a value.
        ProxyNodeView node;
        node.record_id = "r1";
        node.name = "节点 A";
        node.proxy_type = "Shadowsocks";
        node.history = {{"2026-01-01T00:00:00Z", 120}};
        node.id = "id-1";
        node.hidden = false;
        node.icon = "https://i/";
        // The capabilities are declared as an intersection with the node type, so they are written
        // into the node's own object and not under a key of their own.
        node.capabilities.udp = true;
        node.source.provider_name = "sub";
        node.source.proxy_name = "A";
        ProxyNodeView bare;
        bare.record_id = "r2";
        bare.name = "B";
        bare.proxy_type = "Direct";
        ProxyGroupView group;
        group.name = "Proxy";
        group.proxy_type = "Selector";
        group.now = "A";
        group.test_url = "https://t/";
        // One member of each kind. The reason given for the node and the group is only filler:
        // their declared forms have no such key, so writing it would fail the compile.
        group.members = {{ProxyMemberKind::Node, "A", "r1", ProxyMemberUnresolvedReason::Missing},
                         {ProxyMemberKind::Group, "Auto", "", ProxyMemberUnresolvedReason::Missing},
                         {ProxyMemberKind::Unresolved, "C", "", ProxyMemberUnresolvedReason::ProviderUnavailable}};
        ProxyViewV1 view;
        view.order_source = ProxyViewOrderSource::Runtime;
        view.provider_state = ProxyViewProviderState::Unavailable;
        view.global = group;
        view.direct = "DIRECT";
        view.groups = {group};
        // The ids have to agree across the view: r1 is named by a group member and by the first
        // provider, r2 by the standalone list.
        view.records = {node, bare};
        view.standalone = {"r2"};
        // One provider with an update time, subscription numbers and a record, and one with none
        // of them.
        view.providers = {{"sub", "HTTP", "2026-01-01", controller::SubScriptionInfo{1, 2, 3, 4}, {"r1"}},
                          {"file", "File", std::nullopt, std::nullopt, {}}};
        std::string json;
        write_json(json, view);
        out.push_back({"ProxyViewV1", json});
        json.clear();
        // A default view checks the forms of empty lists and unset members.
        write_json(json, ProxyViewV1{});
        out.push_back({"ProxyViewV1", json});
    }
    // What each event the program sends carries, typed by its event name.
    {
        using namespace notify;
        // One event for each alternative of the variant. Each is typed by its own name, so a
        // payload sent under the wrong event name does not compile.
        const FrontendEvent events[] = {
            RefreshClash{},
            RefreshPallow{},
            RefreshProfiles{},
            RefreshProxy{},
            Notice{NoticeStatus::MixedPortFallbackError, std::make_shared<const std::string>("7890")},
            ProfileChanged{"u1"},
            TimerUpdated{"u2"},
            ProfileUpdateStarted{"u3"},
            ProfileUpdateCompleted{"u4"},
            RunStateChanged{make_run_state_view({})},
            PendingFailuresChanged{},
        };
        // A new alternative stops the build until a sample is added. Only the counts are compared,
        // so each entry above must be a different alternative.
        static_assert(std::size(events) == std::variant_size_v<FrontendEvent>);
        for (const auto& event : events)
            out.push_back({"PallowEventPayloads[\"" + std::string(frontend_event_name(event)) + "\"]",
                           frontend_event_payload_json(event)});
    }
    return out;
}

// Gives each test a temporary folder of its own and the path of the compiler. A test writes its
// files into the folder and then passes their names to compile.
class TypeScriptCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // FAIL and GTEST_SKIP both return from SetUp, and googletest then leaves out the test body
        // but still calls TearDown.
        if (std::string missing = missing_tool(); !missing.empty()) {
            if (missing_tool_fails()) FAIL() << missing << ": the TypeScript check of the bindings cannot run";
            GTEST_SKIP() << missing << ": the TypeScript check of the bindings is skipped";
        }
        tsc_ = kSource / "tests/bindings/node_modules/typescript/bin/tsc";
        ASSERT_TRUE(fs::exists(tsc_)) << tsc_ << " is missing: run scripts/setup (npm ci in tests/bindings)";
        // mkdtemp replaces the six X in place, so it needs a writable string, and afterwards
        // pattern holds the real path.
        std::string pattern = (fs::temp_directory_path() / "norvane-tsc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set only once the folder exists, so TearDown has nothing to remove after an early
        // return.
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // The compiler's output; empty when the files compile.
    std::string compile(const std::vector<std::string>& files) {
        // node runs the compiler's script directly, so tsc itself need not be on the PATH. Without
        // --strict, null would be accepted everywhere and the nullable checks would prove nothing.
        // --pretty false keeps the plain "file(line,column)" form that the negative test searches
        // for.
        platform::ProcessCommand command;
        command.program = "node";
        command.args = {tsc_.string(), "--noEmit", "--strict", "--target", "es2020",
                        "--lib",       "es2020",   "--module", "es2020",   "--moduleResolution",
                        "node",        "--pretty", "false"};
        for (const auto& f : files) command.args.push_back((dir_ / f).string());
        // The compiler runs inside the temporary folder, next to the files it is given.
        command.working_dir = dir_;
        auto run = platform::run_bounded_process(command, std::chrono::minutes(2));
        // A compiler that could not be started gives a text too. It fails both tests, being
        // neither empty nor a mention of the negative files.
        if (!run) return "cannot run tsc: " + run.error().render();
        if (run->exit_code == 0) return {};
        // Both streams are joined, so the failure message shows the diagnostics wherever they were
        // printed.
        return run->stdout_text + run->stderr_text + (run->timed_out ? "(timed out)" : "");
    }

    fs::path tsc_;
    fs::path dir_;
};

// Without node a CI run goes red; elsewhere the check is skipped.
TEST(TypeScriptCheckTools, AMissingNodeFailsACiRun) {
    // An empty folder as the whole PATH hides node even on a machine that has it.
    platform::testing::TempDir empty;
    platform::testing::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(missing_tool(), "node is not installed");
    {
        // The inner block ends this override before the next one removes the variable.
        platform::testing::ScopedEnv ci("CI", "true");
        EXPECT_TRUE(missing_tool_fails());
    }
    // nullopt unsets CI, so the test gives the same result when it runs under CI itself.
    platform::testing::ScopedEnv local("CI", std::nullopt);
    EXPECT_FALSE(missing_tool_fails());
}

TEST_F(TypeScriptCheck, BindingsAndSerializedValuesCompile) {
    // The checked-in bindings are copied beside the generated files, because those import them as
    // "./bindings".
    write_file(dir_ / "bindings.ts", read_file(kSource / "bindings/bindings.ts"));
    write_file(dir_ / "all_types.ts", all_types_typescript());
    // These are value imports, so the compiler checks that all three names are exported, and the
    // void expressions use them without calling anything.
    std::string conformance = "import { commands, makeChannel, listen } from \"./bindings\";\n";
    conformance += "import type * as T from \"./all_types\";\n";
    conformance += "void commands; void makeChannel; void listen;\n";
    // Shared by both loops, so the rejections continue the numbering of the samples.
    int i = 0;
    for (const auto& sample : serializer_samples())
        conformance +=
            "export const sample" + std::to_string(i++) + ": T." + sample.type + " = " + sample.json + ";\n";
    // An argument the command cannot read arrives in the failure shape its
    // binding declares.
    const std::pair<std::string_view, ipc::FailureForm> rejections[] = {
        {"saveProxyPorts", ipc::FailureForm::CommandFailure},
        {"changeClashCore", ipc::FailureForm::InResult},
        {"checkMediaUnlockItem", ipc::FailureForm::Text},
    };
    // The type is taken from the command itself: await its return type, pick the arm whose status
    // is "error", and take that arm's error member. The reply's JSON must then fit it, so a
    // binding that declares another failure shape fails here.
    for (const auto& [command, form] : rejections) {
        auto reply = ipc::table_detail::argument_rejection(
            form, Failure("invalid argument `settings` of command `x`: invalid value: integer `70000`, "
                          "expected u16"));
        conformance += "export const rejection" + std::to_string(i++) +
                       ": Extract<Awaited<ReturnType<typeof commands." + std::string(command) +
                       ">>, { status: \"error\" }>[\"error\"] = " + reply.json + ";\n";
    }
    write_file(dir_ / "conformance.ts", conformance);
    // The generated source is printed on failure, since the temporary folder is gone by the time
    // anyone reads the message.
    EXPECT_EQ(compile({"bindings.ts", "all_types.ts", "conformance.ts"}), "") << conformance;
}

// The counterpart of the test above: it shows that the generated types reject wrong values, which
// types that had decayed to any would not do.
TEST_F(TypeScriptCheck, ValuesOfTheWrongShapeDoNotCompile) {
    write_file(dir_ / "all_types.ts", all_types_typescript());
    write_file(dir_ / "bindings.ts", read_file(kSource / "bindings/bindings.ts"));
    // Each body should fail for the reason in its label alone. JSON.parse returns any, so in the
    // camelCase case only the read of is_admin can be the error; the UnlockItem case has its
    // region as null and fails because a required key is left out.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"missing required member", "const v: T.CommandFailure = { code: \"X\" };"},
        {"camelCase rule ignored",
         "const v: T.RunStateView = JSON.parse(\"{}\"); const m: string = v.is_admin;"},
        {"unknown tag", "const v: T.ValidationOutcome = { status: \"broken\" };"},
        {"adjacent content missing", "const v: T.CoreFailure = { kind: \"startFailed\" };"},
        {"enum wire name", "const v: T.ListenerTransport = \"Tcp\";"},
        {"nullable is not optional", "const v: T.UnlockItem = { name: \"a\", status: \"b\", region: null };"},
        {"channel message type",
         "import { commands, makeChannel } from \"./bindings\";\n"
         "void commands.installUpdate(\"1\", makeChannel<T.UnlockItem>());"},
        {"failure side of a text-failing command",
         "import { commands } from \"./bindings\";\n"
         "void commands.checkMediaUnlockItem(\"x\").then((r) => { if (r.status === \"error\") { "
         "const f: T.CommandFailure = r.error; void f; } });"},
    };
    // One compiler run; each file must have an error of its own.
    std::vector<std::string> files;
    for (const auto& [label, body] : cases) {
        // The number is the index of the case, giving negative0.ts, negative1.ts and so on, which
        // lets the last loop match files to cases.
        std::string name = "negative" + std::to_string(files.size()) + ".ts";
        // Each file is a module, so the constant v that many of them declare does not clash within
        // the single run.
        write_file(dir_ / name,
                   "import type * as T from \"./all_types\";\n" + std::string(body) + "\nexport {};\n");
        files.push_back(name);
    }
    std::string output = compile(files);
    // A diagnostic starts with the file name and its position, as in "negative0.ts(2,7)", so the
    // name with the bracket is proof of an error in that file. A non-empty output alone would not
    // show which cases failed to compile.
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_NE(output.find(files[i] + "("), std::string::npos) << cases[i].first << " compiled:\n"
                                                                  << cases[i].second << "\n"
                                                                  << output;
}

}  // namespace
}  // namespace norvane::bindings
