/*
 * Drives the dispatcher in three ways: through a headless shell with a small table of sample
 * commands, directly with hand-built calls whose replies land in a noting sink, and through the
 * same shell with the application's own table. The shell tests see what a page would see,
 * including argument errors and unknown names. The direct tests show what the shell hides, namely
 * on which thread and at what moment a reply is delivered. The table tests read the descriptions
 * without calling a command.
 */
#include "src/ipc/dispatcher.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "libs/shell/headless.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "libs/values/yaml.hpp"
#include "src/ipc/service_notices.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Commands of this test only: the shapes the application's commands come in.
std::vector<CommandEntry> test_commands() {
    std::vector<CommandEntry> commands;
    // A missing or null count means one copy, so "x" alone gives "x", while "ab" with 3 gives
    // "ababab".
    commands.push_back(sync_command<std::string, std::optional<std::uint32_t>>(
        {.name = "repeat_text", .result = "string", .doc = "Repeats a text."}, {"text", "count"},
        [](const shell::CommandRequest&, std::string text, std::optional<std::uint32_t> count) {
            std::string out;
            for (std::uint32_t i = 0; i < count.value_or(1); ++i) out += text;
            return out;
        }));
    commands.push_back(task_command<values::YamlMapping>(
        {.name = "count_entries", .doc = "Counts a mapping's entries off the main thread."},
        {"payload"},
        [](const shell::CommandRequest&, values::YamlMapping payload) -> runtime::Task<std::uint64_t> {
            // The wait makes the body pause between decoding and answering, so the payload has to
            // live in the task and not in the caller's frame.
            co_await runtime::sleep_for(1ms);
            co_return payload.size();
        }));
    // The outcome of the conversion and of the write is not part of the answer, so a test using
    // this command must read the file back.
    commands.push_back(task_command<std::string, values::YamlMapping>(
        {.name = "save_patch", .doc = "Writes a mapping as YAML to a file."}, {"path", "patch"},
        [](const shell::CommandRequest&, std::string path, values::YamlMapping patch) -> runtime::Task<void> {
            auto text = values::write_yaml_mapping(patch);
            if (text) (void)files::write_file_atomic_blocking(path, *text);
            co_return;
        }));
    // Fails on each call with a system-proxy failure under a context, while the default code
    // passed along is CORE_RESTART_FAILED. The answer therefore shows which of the two codes wins.
    commands.push_back(task_command<>(
        {.name = "restart_engine",
         .failure = FailureForm::CommandFailure,
         .code = codes::kCoreRestartFailed,
         .sysproxy_codes = true},
        {}, [](const shell::CommandRequest&) -> runtime::Task<std::expected<void, CommandFailure>> {
            Failure cause =
                sysproxy::make_failure(sysproxy::SystemProxyFailure::core_not_ready(),
                                       Failure("cannot apply system proxy before core readiness"));
            co_return std::unexpected(command_failure_from_error(
                std::move(cause).context("failed to restart"), codes::kCoreRestartFailed));
        }));
    // The body ignores its values and succeeds, so an error from this command can come only from
    // decoding. Its declared form makes that error a CommandFailure object.
    commands.push_back(task_command<std::string, std::uint16_t>(
        {.name = "rename_port", .failure = FailureForm::CommandFailure}, {"name", "port"},
        [](const shell::CommandRequest&, std::string,
           std::uint16_t) -> runtime::Task<std::expected<void, CommandFailure>> {
            co_return std::expected<void, CommandFailure>();
        }));
    // The counterpart of rename_port for the text form: the body cannot fail, so a rejection is an
    // argument error given as a plain JSON string.
    commands.push_back(sync_command<std::string>(
        {.name = "refuse_text_argument", .failure = FailureForm::Text}, {"name"},
        [](const shell::CommandRequest&, std::string) -> std::expected<bool, TextFailure> { return true; }));
    // The quotes inside the message show that a text failure is escaped as a JSON string and not
    // pasted in as it is.
    commands.push_back(sync_command<>({.name = "refuse_as_text", .failure = FailureForm::Text}, {},
                                      [](const shell::CommandRequest&) -> std::expected<bool, TextFailure> {
                                          return std::unexpected(TextFailure{"no \"media\" items"});
                                      }));
    commands.push_back(task_command<shell::Channel>(
        {.name = "count_to_three", .doc = "Sends 0, 1, 2 on the channel."}, {"onEvent"},
        [](const shell::CommandRequest&, shell::Channel channel) -> runtime::Task<void> {
            for (int i = 0; i < 3; ++i) (void)channel.send(json{{"i", i}});
            co_return;
        }));
    return commands;
}

// Puts the sample commands behind a headless page, so a call passes through the shell's own
// parsing, dispatching and reply delivery. SetUp hands the shell a handler that forwards to
// `dispatcher_`; call() then sends a command from the "main" window and folds the reply into one
// string, which lets a test compare success and payload at once.
class DispatchThroughTheShell : public ::testing::Test {
protected:
    void SetUp() override {
        auto page =
            shell::build_headless_page([this](shell::CommandRequest& r) { return dispatcher_.dispatch(r); });
        // ASSERT leaves SetUp on failure, so the page is not dereferenced below when it could not
        // be built.
        ASSERT_TRUE(page) << page.error().render();
        app_ = page->app;
        backend_ = page->backend;
    }

    // The call's answer as the page sees it: "ok <json>" or "err <json>".
    std::string call(std::string_view command, const json& args = json::object()) {
        // Waits at most 10 seconds, so a command that never replies shows up as "no answer" and
        // does not hang the run.
        auto answer = backend_->call("main", command, args, 10s);
        if (!answer) return "no answer";
        // Holds for task commands too: whatever thread the body ended on, the page gets the reply
        // on the main thread.
        EXPECT_TRUE(answer->on_main_thread);
        return (answer->reply.ok ? "ok " : "err ") + answer->reply.json;
    }

    // The handler reaches this member through `this`. Members are destroyed in reverse order, so
    // `app_` gives up its hold on the app before the dispatcher goes away.
    Dispatcher dispatcher_{test_commands()};
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

// Covers a sync command, a task command and one that sends on a channel. The number after
// "__CHANNEL__:" is the channel's id, so the three messages are recorded under 7, in the order
// they were sent.
TEST_F(DispatchThroughTheShell, SyncAndTaskCommandsAnswer) {
    EXPECT_EQ(call("repeat_text", {{"text", "ab"}, {"count", 3}}), R"(ok "ababab")");
    EXPECT_EQ(call("count_entries", {{"payload", {{"a", 1}, {"b", {1, 2}}}}}), "ok 2");
    EXPECT_EQ(call("count_to_three", {{"onEvent", "__CHANNEL__:7"}}), "ok null");
    std::vector<std::string> messages;
    for (const auto& m : backend_->window("main")->channel_messages())
        messages.push_back(std::to_string(m.channel) + " " + m.message_json);
    EXPECT_EQ(messages, (std::vector<std::string>{R"(7 {"i":0})", R"(7 {"i":1})", R"(7 {"i":2})"}));
}

TEST_F(DispatchThroughTheShell, ArgumentsAreDecodedByKeyBeforeTheBodyRuns) {
    struct Case {
        std::string command;
        json args;
        std::string answer;
    };
    // The numbers sit just outside or well outside their types: 4294967296 is one more than the
    // largest u32, and 70000 exceeds the u16 limit of 65535. A null count reads as absent and an
    // unknown key is ignored, so that call succeeds. An argument list sent as an array has no
    // keys, which makes the first required one missing.
    const Case cases[] = {
        {"repeat_text",
         {{"count", 2}},
         R"(err "invalid argument `text` of command `repeat_text`: missing required key")"},
        {"repeat_text", json::array(),
         R"(err "invalid argument `text` of command `repeat_text`: missing required key")"},
        {"repeat_text",
         {{"text", 5}},
         R"(err "invalid argument `text` of command `repeat_text`: invalid type: integer `5`, expected a string")"},
        {"repeat_text",
         {{"text", "x"}, {"count", -1}},
         R"(err "invalid argument `count` of command `repeat_text`: invalid value: integer `-1`, expected u32")"},
        {"repeat_text",
         {{"text", "x"}, {"count", 4294967296}},
         R"(err "invalid argument `count` of command `repeat_text`: invalid value: integer `4294967296`, expected u32")"},
        {"repeat_text", {{"text", "x"}, {"count", nullptr}, {"unknown", true}}, R"(ok "x")"},
        {"count_entries", json::object(),
         R"(err "invalid argument `payload` of command `count_entries`: missing required key")"},
        {"count_entries",
         {{"payload", json::array({1})}},
         R"(err "invalid argument `payload` of command `count_entries`: invalid type: sequence, expected a YAML mapping")"},
        {"count_entries",
         {{"payload", "a: 1"}},
         R"(err "invalid argument `payload` of command `count_entries`: invalid type: string \"a: 1\", expected a YAML mapping")"},
        {"count_to_three",
         {{"onEvent", "7"}},
         "err \"invalid argument `onEvent` of command `count_to_three`: invalid channel value `7`, expected "
         "a string in "
         "the `__CHANNEL__:ID` format\""},
        // A command that fails with a CommandFailure reports an unreadable
        // argument as one, the reading message as its detail; a command that
        // fails with a text, as a text.
        {"rename_port",
         {{"name", "a"}, {"port", 70000}},
         R"(err {"detail":"invalid argument `port` of command `rename_port`: invalid value: integer )"
         R"(`70000`, expected u16"})"},
        {"rename_port", {{"port", 1}},
         R"(err {"detail":"invalid argument `name` of command `rename_port`: missing required key"})"},
        {"refuse_text_argument", json::object(),
         R"(err "invalid argument `name` of command `refuse_text_argument`: missing required key")"},
        // A command without arguments ignores whatever it is given.
        {"refuse_as_text", {{"anything", 1}}, R"(err "no \"media\" items")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(call(c.command, c.args), c.answer);
    }
    // The count_to_three call above was rejected for its channel value. Had its body run, messages
    // would have been recorded here.
    EXPECT_TRUE(backend_->window("main")->channel_messages().empty()) << "a body ran";
}

// A patch's keys are written in the order the page sent them, not sorted.
TEST_F(DispatchThroughTheShell, MappingArgumentsKeepTheSentKeyOrder) {
    // mkdtemp writes the final name over the X characters in place, so this has to be a writable
    // array and not a pointer to a literal.
    char folder_template[] = "/tmp/norvane-order-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    std::filesystem::path file = std::filesystem::path(folder_template) / "patch.yaml";
    // The message is written by hand because a json object sorts its keys and would lose the order
    // under test. Only the path goes through dump(), which quotes and escapes it.
    std::string message =
        R"({"cmd":"save_patch","args":{"path":)" + json(file.string()).dump() +
        R"(,"patch":{"mode":"rule","allow-lan":true,"dns":{"listen":":53","enable":true}}}})";
    auto reply = backend_->invoke_raw("main", message);
    // The backend has to be run for the reply to arrive; the zero wait merely polls the future
    // between steps.
    ASSERT_TRUE(backend_->run_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 10s));
    ASSERT_TRUE(reply.get().reply.ok) << reply.get().reply.json;
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sorted keys would put allow-lan first and, inside dns, enable before listen.
    EXPECT_EQ(text, "mode: rule\nallow-lan: true\ndns:\n  listen: :53\n  enable: true\n");

    // The same key twice is refused rather than silently keeping one.
    auto twice = backend_->invoke_raw("main", R"({"cmd":"count_entries","args":{"payload":{"a":1,"a":2}}})");
    // This call is raw text as well, since a json object holds one value per key and could not
    // carry "a" twice.
    ASSERT_TRUE(backend_->run_until([&] { return twice.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_FALSE(twice.get().reply.ok);
    EXPECT_NE(twice.get().reply.json.find("duplicate entry with key"), std::string::npos)
        << twice.get().reply.json;
    std::filesystem::remove_all(folder_template);
}

// The detail shows the whole chain: the added context, the system-proxy failure's message, then
// its cause. The code is the SYSPROXY_* one and not the CORE_RESTART_FAILED default.
TEST_F(DispatchThroughTheShell, AFailingBodyAnswersItsCodedFailure) {
    EXPECT_EQ(
        call("restart_engine"),
        R"(err {"code":"SYSPROXY_CORE_NOT_READY","detail":"failed to restart: the core is not ready, so the )"
        R"(system proxy was not enabled: cannot apply system proxy before core readiness"})");
}

// The names fall into different length slots. "REPEAT_TEXT" has the same 11 characters as the real
// name and must fail on comparison; "repeat" meets an empty slot; "count_entries\n" has 14
// characters and is compared with other commands of that length.
TEST_F(DispatchThroughTheShell, NamesMatchExactlyOrNotAtAll) {
    for (std::string name : {"Repeat_text", "repeat_text ", " repeat_text", "repeat", "repeat_textx", "",
                             "REPEAT_TEXT", "count_entries\n"}) {
        SCOPED_TRACE("[" + name + "]");
        // dump() escapes the newline in the last name, just as the reply does.
        EXPECT_EQ(call(name, {{"text", "x"}}), "err " + json("Command " + name + " not found").dump());
    }
}

// A sink that notes when the answer came.
class NotingSink : public shell::ReplySink {
public:
    // The promise is fulfilled last, so a thread woken by done() finds the reply and its thread
    // already stored. A promise can be set once, so a second delivery would throw
    // std::future_error.
    void deliver(shell::CommandReply reply) override {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
        thread_ = std::this_thread::get_id();
        done_.set_value();
    }
    // Returns a copy made under the lock, because a task may deliver from another thread while the
    // test is reading.
    std::vector<shell::CommandReply> replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }
    // A promise gives out its future once, so call this at most once per sink, and before
    // dispatching if the test means to wait.
    std::future<void> done() { return done_.get_future(); }

private:
    std::mutex mutex_;
    std::vector<shell::CommandReply> replies_;
    std::thread::id thread_;
    std::promise<void> done_;
};

// Builds a call without a shell. The responder delivers straight into the sink, so the recorded
// thread is the one that answered, with no hop to a main thread in between.
shell::CommandRequest request(std::string key, json args, std::shared_ptr<NotingSink> sink) {
    return shell::CommandRequest(key, "main", std::make_shared<const json>(std::move(args)),
                                 shell::Responder(sink, key), {});
}

TEST(Dispatcher, SyncCommandsAnswerBeforeItReturnsTaskCommandsFromTheirTask) {
    Dispatcher dispatcher(test_commands());

    auto sync_sink = std::make_shared<NotingSink>();
    auto sync_call = request("repeat_text", {{"text", "a"}}, sync_sink);
    EXPECT_TRUE(dispatcher.dispatch(sync_call));
    // There is no wait before this check: the reply must already be there when dispatch returns.
    ASSERT_EQ(sync_sink->replies().size(), 1u);
    EXPECT_EQ(sync_sink->replies()[0].json, R"("a")");
    EXPECT_EQ(sync_sink->thread(), std::this_thread::get_id());

    auto task_sink = std::make_shared<NotingSink>();
    auto done = task_sink->done();
    {
        // The inner scope destroys the request object right after dispatch, while the task may
        // still be running. The task must therefore own the call and not refer to this variable.
        auto task_call = request("count_entries", {{"payload", json::object()}}, task_sink);
        EXPECT_TRUE(dispatcher.dispatch(task_call));
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(task_sink->replies().size(), 1u);
    EXPECT_EQ(task_sink->replies()[0].json, "0");
    // Differs from the check in call(): without the shell, nothing moves the task's reply back to
    // the calling thread.
    EXPECT_NE(task_sink->thread(), std::this_thread::get_id());

    // An unknown name leaves the call alone for the bridge to reject.
    auto unknown_sink = std::make_shared<NotingSink>();
    auto unknown_call = request("repeat", {}, unknown_sink);
    EXPECT_FALSE(dispatcher.dispatch(unknown_call));
    // An answered call would leave the bridge nothing to reject, so a refused dispatch must not
    // touch the responder.
    EXPECT_FALSE(unknown_call.responder().answered());
}

// The types and the optional flag are not written in the sample table; they follow from the
// template arguments. std::optional<std::uint32_t> gives "u32" with the flag set, not a type name
// of its own.
TEST(CommandTable, DescribesEachArgumentFromItsDecoder) {
    Dispatcher dispatcher(test_commands());
    // The pointer leads into the dispatcher's own table, so it is valid only as long as the
    // dispatcher lives.
    const CommandEntry* entry = dispatcher.find("repeat_text");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->arguments.size(), 2u);
    EXPECT_EQ(entry->arguments[0].key, "text");
    EXPECT_EQ(entry->arguments[0].type, "string");
    EXPECT_FALSE(entry->arguments[0].optional);
    EXPECT_EQ(entry->arguments[1].key, "count");
    EXPECT_EQ(entry->arguments[1].type, "u32");
    EXPECT_TRUE(entry->arguments[1].optional);
    EXPECT_EQ(dispatcher.find("count_to_three")->arguments[0].type, "Channel");
}

// The success type is named by what the body returns.
TEST(CommandTable, TakesTheResultTypeFromTheBody) {
    Dispatcher dispatcher(test_commands());
    // A std::expected is named by its success value: void gives "null" for restart_engine, and
    // bool gives "boolean" for refuse_as_text. The failure side does not appear in the name.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"repeat_text", "string"},   {"count_entries", "u64"}, {"save_patch", "null"},
        {"restart_engine", "null"},  {"rename_port", "null"},  {"refuse_as_text", "boolean"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(dispatcher.find(name)->result_type, type) << name;
    // Wrappers combine: the expected is dropped, and the optional inside it adds "| null". The
    // pair below becomes a two-element tuple whose vector part is written with brackets.
    EXPECT_EQ((result_type_name<std::expected<std::optional<std::int64_t>, CommandFailure>>()), "i64 | null");
    EXPECT_EQ((result_type_name<std::pair<std::string, std::vector<std::uint16_t>>>()), "[string, u16[]]");
    EXPECT_EQ(result_type_name<unsigned __int128>(), "u128");
    EXPECT_EQ(result_type_name<std::optional<CommandFailure>>(), "CommandFailure | null");
    // A type the table cannot name leaves the choice to the declaration.
    EXPECT_EQ(result_type_name<std::vector<nlohmann::json>>(), "");
}

// Guards what the dispatcher takes for granted about the real table: it returns the first entry
// with a given name, and it calls the handler that matches the kind without testing that one is
// set.
TEST(AppCommandTable, NamesAreUniqueAndEveryEntryHasTheBodyOfItsKind) {
    std::set<std::string_view> names;
    for (const CommandEntry& entry : app_commands()) {
        SCOPED_TRACE(entry.info.name);
        // insert() reports false in `second` when the name is already in the set.
        EXPECT_TRUE(names.insert(entry.info.name).second) << "listed twice";
        // The result's type is known from one source: the body's C++ type,
        // or a declaration where the body answers pre-written JSON.
        EXPECT_NE(entry.info.result.empty(), entry.result_type.empty());
        if (entry.kind == CommandKind::Sync) {
            EXPECT_TRUE(entry.sync);
            EXPECT_FALSE(entry.task);
        } else {
            EXPECT_TRUE(entry.task);
            EXPECT_FALSE(entry.sync);
        }
    }
}

// Runs the inherited call() against the application's real table. SetUp replaces the base version
// completely, so the sample commands are not reachable here, and it must itself provide what
// call() relies on: the backend pointer, the app and a window labelled "main".
class AppCommands : public DispatchThroughTheShell {
protected:
    void SetUp() override {
        auto owned = std::make_unique<shell::HeadlessBackend>();
        // The raw pointer is taken before the backend moves into the app; afterwards `owned` is
        // empty.
        backend_ = owned.get();
        auto built = shell::Builder()
                         .command_handler(&dispatch_app_command)
                         .build(std::move(owned), shell::AppContext{});
        ASSERT_TRUE(built) << built.error().render();
        app_ = *built;
        shell::WindowSettings main;
        main.label = "main";
        ASSERT_TRUE(app_->create_window(main));
    }
};

// Taking a notice also clears it, so each stored value is seen by one call and the next gets null
// or false. The notices are set through free functions and not through the app, so the first
// expectation needs that no earlier test left one behind, and the final take leaves none for later
// ones.
TEST_F(AppCommands, ServiceNoticesAreTakenOnce) {
    EXPECT_EQ(call("take_service_fallback_notice"), "ok null");
    store_service_fallback_reason("approved core was rejected: digest mismatch");
    EXPECT_EQ(call("take_service_fallback_notice"),
              R"(ok {"kind":"coreRejected","reason":"approved core was rejected: digest mismatch"})");
    EXPECT_EQ(call("take_service_fallback_notice"), "ok null");

    EXPECT_EQ(call("take_service_repair_notice"), "ok false");
    set_service_repair_pending(true);
    EXPECT_EQ(call("take_service_repair_notice"), "ok true");
    EXPECT_EQ(call("take_service_repair_notice"), "ok false");
}

TEST_F(AppCommands, ServiceModeCommandsAnswerWithoutAService) {
    // Root is the administrator, who can run TUN without the service.
    const std::string admin = ::geteuid() == 0 ? "true" : "false";
    // Compared as text, so member names and order are fixed along with the values. The
    // administrator flag decides two of them, isAdmin and tunCapable; the rest are the values
    // expected before anything has started.
    EXPECT_EQ(call("get_runtime_state"),
              R"(ok {"mode":"NotRunning","service":"unknown","serviceUnavailableReason":null,"pendingAction":null,)"
              R"("sidecarAllowed":false,"isAdmin":)" +
                  admin + R"(,"opInFlight":false,"serviceUsable":false,"tunCapable":)" + admin +
                  R"(,"serviceNeedsAttention":false})");
    EXPECT_EQ(call("get_clash_logs"), "ok []");
    EXPECT_EQ(call("take_service_owner_notice"), "ok null");
    EXPECT_EQ(call("invoke_uwp_tool"), R"(err {"detail":"enableLoopback is unsupported on this platform"})");
}

TEST_F(AppCommands, NetworkInterfacesAnswerAList) {
    auto answer = call("get_network_interfaces_info");
    // Stops here if the call failed, since the text after the prefix would not be a list. The
    // substr(3) below then drops "ok " and keeps the JSON.
    ASSERT_TRUE(answer.starts_with("ok [")) << answer;
    // Names come from the system; every view has the three members in order.
    auto views = json::parse(answer.substr(3));
    // An empty list passes. For each entry, at() throws when a member is missing, which fails the
    // test just as a wrong type does.
    for (const auto& view : views) {
        EXPECT_TRUE(view.at("name").is_string());
        EXPECT_TRUE(view.at("addr").is_array());
        EXPECT_TRUE(view.at("mac_addr").is_string() || view.at("mac_addr").is_null());
    }
}

// One name adds a character and the other changes the case of one, so the real table is as strict
// as the sample one. The "not found" text comes from the bridge, which shows that the dispatcher
// left the call unanswered.
TEST_F(AppCommands, OtherNamesAreLeftToTheBridge) {
    EXPECT_EQ(call("take_service_repair_notice_"), R"(err "Command take_service_repair_notice_ not found")");
    EXPECT_EQ(call("Take_service_repair_notice"), R"(err "Command Take_service_repair_notice not found")");
}

}  // namespace
}  // namespace norvane::ipc
