#include <gtest/gtest.h>

#include "libs/bindings/generic_types.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>
#include <variant>

#include "libs/bindings/writers.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/headless.hpp"
#include "src/bindings/command_catalogue.hpp"
#include "src/bindings/frontend_bindings.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::bindings {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::filesystem::path kSource = NORVANE_SOURCE_DIR;

TEST(CommandCatalogue, NinetySixUniqueCommandsInOrder) {
    auto catalogue = command_catalogue();
    ASSERT_EQ(catalogue.size(), 96u);
    EXPECT_EQ(catalogue.front().name, "get_system_info");
    EXPECT_EQ(catalogue[15].name, "cancel_update_download");
    EXPECT_EQ(catalogue.back().name, "check_media_unlock_item");
    std::set<std::string_view> names;
    std::vector<std::size_t> inline_numbers;
    std::size_t no_result = 0;
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        EXPECT_TRUE(names.insert(catalogue[i].name).second) << catalogue[i].name;
        if (!catalogue[i].asynchronous) inline_numbers.push_back(i + 1);
        no_result += catalogue[i].result.empty();
    }
    EXPECT_EQ(inline_numbers, (std::vector<std::size_t>{1, 2, 3, 8, 12, 13, 16, 25, 32, 52, 53, 54, 55, 56,
                                                        57, 64, 67, 69, 94}));
    EXPECT_EQ(no_result, 4u);
}

// Text as every description holds it: in place, the string primitive.
const TypeShape kText = inline_of(identity_of(kTextType), primitive(PrimitiveKind::String));

// A shape written out with every kind and width, so that two shapes that
// read alike in TypeScript (u16 and f64 are both `number`) stay apart.
std::string shape_key(const TypeShape& shape) {
    std::string out = std::to_string(static_cast<int>(shape.kind));
    switch (shape.kind) {
        case TypeShape::Kind::Primitive:
            out += std::string(primitive_name(shape.primitive));
            break;
        case TypeShape::Kind::Reference:
            out += shape.identity;
            for (const auto& g : shape.generics) out += "<" + g.name + "=" + shape_key(g.shape) + ">";
            break;
        case TypeShape::Kind::Inline:
            out += shape.identity;
            break;
        default:
            break;
    }
    for (const auto& e : shape.elements) out += "(" + shape_key(e) + ")";
    return out;
}

// The result counts of the commands the program describes: 81 two-way
// results over 35 distinct pairs (29 failing with CommandFailure, 6 with a
// text), 11 plain results and 4 without a result.
TEST(CommandCatalogue, TheBuiltBindingsHaveTheResultCountsOfTheCatalogue) {
    auto built = build_frontend_bindings(ipc::app_commands());
    ASSERT_TRUE(built.errors.empty());
    ASSERT_EQ(built.bindings.commands.size(), 96u);
    std::size_t two_way = 0, plain = 0, none = 0, text_pairs = 0;
    std::set<std::string> pairs;
    for (const auto& command : built.bindings.commands) {
        if (!command.result) {
            ++none;
            continue;
        }
        const TypeShape& result = *command.result;
        if (result.kind != TypeShape::Kind::Reference || result.identity != kResultIdentity) {
            ++plain;
            continue;
        }
        ++two_way;
        ASSERT_EQ(result.generics.size(), 2u) << command.name;
        if (pairs.insert(shape_key(result)).second && result.generics[1].shape == kText) ++text_pairs;
    }
    EXPECT_EQ(two_way, 81u);
    EXPECT_EQ(plain, 11u);
    EXPECT_EQ(none, 4u);
    EXPECT_EQ(pairs.size(), 35u);
    EXPECT_EQ(text_pairs, 6u);
}

// The catalogue's expectations, read into descriptions of their own.
std::map<std::string, CommandDescription> expected_descriptions(TypeCollection& types) {
    std::map<std::string, CommandDescription> out;
    for (const auto& entry : command_catalogue()) {
        CommandDescription d;
        d.name = std::string(entry.name);
        d.asynchronous = entry.asynchronous;
        if (!entry.arguments.empty()) {
            std::string_view rest = entry.arguments;
            while (!rest.empty()) {
                auto end = rest.find(';');
                std::string_view one = rest.substr(0, end);
                auto colon = one.find(':');
                std::string_view name = one.substr(0, colon);
                while (name.starts_with(' ')) name.remove_prefix(1);
                auto type = read_type(one.substr(colon + 1), types);
                EXPECT_TRUE(type) << entry.name << ": " << type.error();
                if (type) d.arguments.push_back({std::string(name), *type});
                rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            }
        }
        auto result = read_result(entry.result, types);
        EXPECT_TRUE(result) << entry.name << ": " << result.error();
        if (result) d.result = *result;
        out.emplace(d.name, std::move(d));
    }
    return out;
}

// Each command of the table looks as its catalogue entry says: the same
// kind, the same arguments in the same order and the same result, compared
// as described (kinds and widths), not as TypeScript text, where u16, i64 and
// f64 all read `number`.
TEST(CommandCatalogue, TheCommandTableAgreesWithTheCatalogue) {
    auto built = build_frontend_bindings(ipc::app_commands());
    for (const auto& error : built.errors) ADD_FAILURE() << error;
    TypeCollection& types = built.bindings.types;
    auto expected = expected_descriptions(types);
    auto ts = [&](const TypeShape& t) { return shape_key(t) + " (" + typescript_type(t, types) + ")"; };
    for (const auto& actual : built.bindings.commands) {
        SCOPED_TRACE(actual.name);
        const auto& want = expected.at(actual.name);
        EXPECT_EQ(actual.asynchronous, want.asynchronous)
            << "runs as a task in the table: " << actual.asynchronous;
        ASSERT_EQ(actual.arguments.size(), want.arguments.size());
        for (std::size_t i = 0; i < want.arguments.size(); ++i) {
            EXPECT_EQ(actual.arguments[i].name, want.arguments[i].name);
            EXPECT_EQ(ts(actual.arguments[i].type), ts(want.arguments[i].type)) << want.arguments[i].name;
        }
        ASSERT_EQ(actual.result.has_value(), want.result.has_value());
        if (want.result) EXPECT_EQ(ts(*actual.result), ts(*want.result));
    }
}

// The documentation the front-end sees: the fixed texts verbatim, leading
// blank included, and the empty text on every other command.
TEST(CommandCatalogue, DocumentationIsTheFixedTextOrEmpty) {
    const std::map<std::string_view, std::string_view> documented = {
        {"get_app_uptime", " 获取应用的运行时间（毫秒）"},
        {"http_request",
         " Make an HTTPS request to a panel host on behalf of the webview.\n"
         "\n"
         " `follow_redirects` defaults to true. Panels that set their session cookie\n"
         " on a 302 (WHMCS `dologin.php`) need it off, otherwise the redirect's\n"
         " `Set-Cookie` headers are dropped. `timeout_secs` bounds the whole request."},
        {"check_app_update",
         " Checks the update lines now; `None` when this build is current (or outside the rollout)."},
        {"get_update_lines", " Download lines with their measured latency, plus the current preference."},
        {"set_update_line", " `\"auto\"` or a line id."},
        {"upgrade_clash_core",
         " Replaces the managed core binary atomically instead of letting mihomo overwrite itself."},
        {"get_runtime_state",
         " Returns one coherent core/service snapshot instead of independently refreshed state."},
        {"get_clash_mode",
         " Reads the saved mode without depending on strict mihomo `/configs` deserialization."},
        {"record_selected_node",
         " Merges one selection pair into fresh backend state to avoid stale-list overwrites."},
        {"get_pallow_config", " 获取Pallow配置"},
        {"patch_pallow_config", " 修改Pallow配置"},
        {"save_profile_file", " 保存profiles的配置"},
    };
    auto built = build_frontend_bindings(ipc::app_commands());
    std::size_t with_text = 0;
    for (const auto& command : built.bindings.commands) {
        auto it = documented.find(command.name);
        EXPECT_EQ(command.doc, it == documented.end() ? std::string_view() : it->second) << command.name;
        with_text += !command.doc.empty();
    }
    EXPECT_EQ(with_text, 12u);
    auto uptime = documented.at("get_app_uptime");
    EXPECT_EQ(uptime.size(), 40u);
    EXPECT_EQ(documented.at("save_profile_file").size(), 24u);
    EXPECT_EQ(documented.at("http_request").size(), 286u);
}

// The events the bindings type are the events the program sends, in order,
// each under its name on the wire.
TEST(GeneratedBindings, TheEventMapNamesEveryEventTheProgramSends) {
    auto built = build_frontend_bindings(ipc::app_commands());
    const NamedTypeDescription* payloads = built.bindings.types.find_by_name("PallowEventPayloads");
    ASSERT_NE(payloads, nullptr);
    ASSERT_TRUE(payloads->shape);
    const auto& fields = payloads->shape->members.fields;
    ASSERT_EQ(fields.size(), std::variant_size_v<notify::FrontendEvent>);
    auto sent = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<std::string>{std::string(notify::frontend_event_name(
            notify::FrontendEvent(std::in_place_index<I>)))...};
    }(std::make_index_sequence<std::variant_size_v<notify::FrontendEvent>>{});
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string* wire = text_attribute(fields[i].field.attributes, attr::kRenameSerialize);
        ASSERT_NE(wire, nullptr) << fields[i].name;
        EXPECT_EQ(*wire, sent[i]);
    }
    // The generated listener takes exactly these names.
    std::string ts = write_typescript(built.bindings);
    for (const auto& name : sent) EXPECT_NE(ts.find("\"" + name + "\": "), std::string::npos) << name;
}

// The catalogue commands that no branch has put into the table yet. The list
// beside this test shrinks as commands land; a command that lands without
// the list changing (or leaves the table) fails here by name.
TEST(CommandCatalogue, CommandsNotYetInTheTableAreTheListedOnes) {
    std::vector<std::string> listed;
    std::istringstream in(read_file(kSource / "src/bindings/pending_commands.txt"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && !line.starts_with('#')) listed.push_back(line);
    auto built = build_frontend_bindings(ipc::app_commands());
    std::set<std::string> missing(built.missing.begin(), built.missing.end());
    std::set<std::string> expected(listed.begin(), listed.end());
    for (const auto& name : expected)
        if (!missing.contains(name))
            ADD_FAILURE() << name << " is in the table now: remove it from pending_commands.txt";
    for (const auto& name : missing)
        if (!expected.contains(name)) ADD_FAILURE() << name << " is missing from the command table";
    EXPECT_EQ(built.bindings.commands.size() + built.missing.size(), 96u);
}

TEST(GeneratedBindings, TheCheckedInFilesAreCurrent) {
    auto built = build_frontend_bindings(ipc::app_commands());
    ASSERT_TRUE(built.errors.empty());
    EXPECT_TRUE(read_file(kSource / "bindings/bindings.ts") == write_typescript(built.bindings))
        << "bindings/bindings.ts is out of date: cmake --build build --target bindings";
    EXPECT_TRUE(read_file(kSource / "bindings/catalogue.json") == write_catalogue_json(built.bindings))
        << "bindings/catalogue.json is out of date: cmake --build build --target bindings";
}

TEST(CommandTableTypes, UnknownTypesAndUntypedChannelsAreReported) {
    TypeCollection types;
    EXPECT_FALSE(read_type("NoSuchType", types));
    EXPECT_FALSE(read_type("string | number", types));
    EXPECT_FALSE(read_result("a / b / c", types));
    ipc::CommandEntry entry;
    entry.info.name = "watch";
    entry.kind = ipc::CommandKind::Task;
    entry.arguments.push_back({"onEvent", "Channel", false});
    entry.result_type = "null";
    auto described = describe_command(entry, types);
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error(), "`watch`: the channel `onEvent` names no message type");
    entry.info.channel = "DownloadEvent";
    entry.info.failure = ipc::FailureForm::Text;
    described = describe_command(entry, types);
    ASSERT_TRUE(described) << described.error();
    EXPECT_EQ(described->arguments.at(0).name, "on_event");
    EXPECT_EQ(typescript_type(*described->result, types), "Result<null, string>");
}

// Calls through the shell with the real dispatcher, for the commands of the
// catalogue that take arguments: the dispatcher reads each from its
// camelCase key and names that key when it is missing or unreadable, before
// any body runs.
class CatalogueThroughTheDispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        auto page =
            shell::build_headless_page([](shell::CommandRequest& r) { return ipc::dispatch_app_command(r); });
        ASSERT_TRUE(page) << page.error().render();
        app_ = page->app;
        backend_ = page->backend;
    }

    std::string call(std::string_view command, const json& args) {
        return backend_->call_text("main", command, args, 10s);
    }

    // A body that runs by mistake finds an empty home of its own.
    platform::testing::TempDir home_;
    platform::testing::ScopedEnv data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
    platform::testing::ScopedEnv config_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
    platform::testing::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", (home_.path() / "run").string()};
    shell::HeadlessBackend* backend_ = nullptr;
    std::shared_ptr<shell::App> app_;
};

// How a command's binding says it fails.
enum class FailureSide { CommandFailure, Text, None };

FailureSide failure_side(const CommandDescription& command) {
    if (!command.result || command.result->kind != TypeShape::Kind::Reference ||
        command.result->identity != kResultIdentity || command.result->generics.size() != 2)
        return FailureSide::None;
    const TypeShape& failure = command.result->generics[1].shape;
    if (failure == kText) return FailureSide::Text;
    return failure.kind == TypeShape::Kind::Reference && failure.identity == "app_lib::cmd::CommandFailure"
               ? FailureSide::CommandFailure
               : FailureSide::None;
}

// The message of a rejection, checked to arrive in the shape the command's
// binding declares: a CommandFailure object whose detail is the message, or
// a plain text.
std::string rejection_message(const CommandDescription& command, const std::string& answer) {
    if (!answer.starts_with("err ")) {
        ADD_FAILURE() << command.name << " was not rejected: " << answer;
        return {};
    }
    json value = json::parse(answer.substr(4), nullptr, false);
    if (failure_side(command) == FailureSide::CommandFailure) {
        if (!value.is_object() || !value.contains("detail") || !value["detail"].is_string()) {
            ADD_FAILURE() << command.name << " declares CommandFailure but answered " << answer;
            return {};
        }
        for (const auto& [key, member] : value.items())
            EXPECT_TRUE(key == "detail" || key == "code" || key == "operation") << answer;
        return value["detail"].get<std::string>();
    }
    if (!value.is_string()) {
        ADD_FAILURE() << command.name << " declares a text failure but answered " << answer;
        return {};
    }
    return value.get<std::string>();
}

// A value each argument type reads, for the arguments before the one a case
// makes wrong.
json readable_value(const TypeShape& type) {
    switch (type.kind) {
        case TypeShape::Kind::Inline:
            return readable_value(type.elements[0]);
        case TypeShape::Kind::Nullable:
            return nullptr;
        case TypeShape::Kind::Primitive:
            if (type.primitive == PrimitiveKind::String) return "x";
            if (type.primitive == PrimitiveKind::Bool) return true;
            return 1;
        case TypeShape::Kind::Reference:
            if (type.identity == kChannelIdentity) return "__CHANNEL__:1";
            return json::object();
        default:
            return json::object();
    }
}

// Calls every argument of every command, each after readable values of the
// ones before it: the dispatcher reads each from its camelCase key, names
// that key when it is missing or unreadable, answers in the failure shape
// the binding declares, and runs no body.
TEST_F(CatalogueThroughTheDispatcher, EveryArgumentIsReadUnderItsCamelCaseKey) {
    auto built = build_frontend_bindings(ipc::app_commands());
    const auto& table = ipc::app_commands();
    std::size_t checked = 0;
    for (const auto& command : built.bindings.commands) {
        auto entry = std::find_if(table.begin(), table.end(),
                                  [&](const ipc::CommandEntry& e) { return e.info.name == command.name; });
        ASSERT_NE(entry, table.end());
        ASSERT_EQ(entry->arguments.size(), command.arguments.size());
        json before = json::object();
        for (std::size_t k = 0; k < command.arguments.size(); ++k) {
            const auto& argument = command.arguments[k];
            const std::string key = snake_to_camel(argument.name);
            SCOPED_TRACE(command.name + " " + key);
            EXPECT_EQ(key, entry->arguments[k].key);
            const std::string prefix = "invalid argument `" + key + "` of command `" + command.name + "`: ";
            if (argument.type.kind != TypeShape::Kind::Nullable) {
                EXPECT_EQ(rejection_message(command, call(command.name, before)), prefix + "missing required key");
                // Under the snake_case name the key is not found.
                if (key != argument.name) {
                    json snake = before;
                    snake[argument.name] = readable_value(argument.type);
                    EXPECT_EQ(rejection_message(command, call(command.name, snake)),
                              prefix + "missing required key");
                }
            }
            // An array of an array is no value of these argument types (any
            // JSON value is, for the YAML value argument).
            if (entry->arguments[k].type != "JsonValue" && entry->arguments[k].type != "YamlValue") {
                json wrong = before;
                wrong[key] = json::array({json::array()});
                std::string message = rejection_message(command, call(command.name, wrong));
                EXPECT_TRUE(message.starts_with(prefix)) << message;
            }
            before[key] = readable_value(argument.type);
            ++checked;
        }
    }
    // Every argument of the catalogue: 61 of them.
    EXPECT_EQ(checked, 61u);
}

// A record argument of the wrong kind names the record, inside the failure
// the command's binding declares; a text in its place is quoted by a short
// prefix only.
TEST_F(CatalogueThroughTheDispatcher, RecordArgumentsOfTheWrongKindNameTheRecord) {
    struct Case {
        std::string_view command;
        json args;
        std::string_view message;
    };
    const Case cases[] = {
        {"save_proxy_ports", {{"settings", nullptr}},
         "invalid argument `settings` of command `save_proxy_ports`: invalid type: null, expected struct "
         "ProxyPortSettings"},
        {"probe_listener", {{"request", "correct-horse-battery-staple"}},
         "invalid argument `request` of command `probe_listener`: invalid type: string "
         "\"correct-horse-ba\"..., expected struct ListenerProbe"},
        {"save_proxy_ports", {{"settings", 7}},
         "invalid argument `settings` of command `save_proxy_ports`: invalid type: integer `7`, expected "
         "struct ProxyPortSettings"},
        {"patch_profiles_config", {{"profiles", "x"}},
         "invalid argument `profiles` of command `patch_profiles_config`: invalid type: string \"x\", "
         "expected struct ProfileSelection"},
        {"patch_profile", {{"index", "a"}, {"profile", true}},
         "invalid argument `profile` of command `patch_profile`: invalid type: boolean `true`, expected "
         "struct ProfilePatch"},
        {"create_profile", {{"item", 1.5}},
         "invalid argument `item` of command `create_profile`: invalid type: floating point `1.5`, expected "
         "struct ProfileCreate"},
        {"copy_icon_file", {{"path", "/p"}, {"iconInfo", 3}},
         "invalid argument `iconInfo` of command `copy_icon_file`: invalid type: integer `3`, expected "
         "struct IconInfo"},
        {"patch_pallow_config", {{"payload", false}},
         "invalid argument `payload` of command `patch_pallow_config`: invalid type: boolean `false`, "
         "expected struct IPallow"},
        {"import_profile", {{"url", "https://a/"}, {"option", "on"}},
         "invalid argument `option` of command `import_profile`: invalid type: string \"on\", expected "
         "struct PrfOption"},
    };
    auto built = build_frontend_bindings(ipc::app_commands());
    for (const auto& c : cases) {
        auto command = std::find_if(built.bindings.commands.begin(), built.bindings.commands.end(),
                                    [&](const CommandDescription& d) { return d.name == c.command; });
        ASSERT_NE(command, built.bindings.commands.end());
        std::string answer = call(c.command, c.args);
        EXPECT_EQ(rejection_message(*command, answer), c.message) << answer;
        EXPECT_EQ(answer.find("staple"), std::string::npos) << answer;
    }
    // Read by position: the two values of ListenerProbe in their order.
    std::string answer =
        call("probe_listener", {{"request", json::array({"127.0.0.1:0", json::array({"tcp"})})}});
    EXPECT_EQ(answer.find("struct ListenerProbe"), std::string::npos) << answer;
}

// A key given twice in a record argument, as the page sent it, is refused:
// reading it would keep one of the two values without saying so.
TEST_F(CatalogueThroughTheDispatcher, ARepeatedKeyInARecordArgumentIsADuplicateField) {
    struct Case {
        std::string_view message;
        std::string_view detail;
    };
    const Case cases[] = {
        // Readable settings but for the repeat (a mixed port of 0 is refused
        // before anything is touched, should a body run).
        {R"({"cmd":"save_proxy_ports","args":{"settings":{"mixedPort":7890,"mixedPort":0,)"
         R"("socks":{"enabled":false,"port":7898},"http":{"enabled":false,"port":7899},)"
         R"("redir":{"enabled":false,"port":7895},"tproxy":{"enabled":false,"port":7896}}}})",
         "invalid argument `settings` of command `save_proxy_ports`: duplicate field `mixedPort`"},
        {R"({"cmd":"save_proxy_ports","args":{"settings":{"mixedPort":0,)"
         R"("socks":{"enabled":false,"port":7898,"port":7897},"http":{"enabled":false,"port":7899},)"
         R"("redir":{"enabled":false,"port":7895},"tproxy":{"enabled":false,"port":7896}}}})",
         "invalid argument `settings` of command `save_proxy_ports`: duplicate field `port`"},
        {R"({"cmd":"save_proxy_ports","args":{"settings":{"mixedPort":1},"settings":{"mixedPort":0}}})",
         "invalid argument `settings` of command `save_proxy_ports`: duplicate field `settings`"},
        {R"({"cmd":"patch_profiles_config","args":{"profiles":{"current":"a","current":"b"}}})",
         "invalid argument `profiles` of command `patch_profiles_config`: duplicate field `current`"},
        {R"({"cmd":"probe_listener","args":{"request":[{"a":1,"a":1},["tcp"]]}})",
         "invalid argument `request` of command `probe_listener`: duplicate field `a`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto reply = backend_->invoke_raw("main", std::string(c.message));
        ASSERT_TRUE(backend_->run_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 10s));
        ASSERT_FALSE(reply.get().reply.ok) << reply.get().reply.json;
        json failure = json::parse(reply.get().reply.json);
        EXPECT_TRUE(failure.is_object()) << reply.get().reply.json;
        std::string detail = failure.is_object() ? failure.value("detail", "") : failure.dump();
        EXPECT_EQ(detail, c.detail);
    }
    // The same keys in different records, or in other arguments, are no repeat.
    auto reply = backend_->invoke_raw(
        "main", R"({"cmd":"probe_listener","args":{"request":{"address":"x","transports":[]},"x":1,"x":2}})");
    ASSERT_TRUE(backend_->run_until([&] { return reply.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(reply.get().reply.json.find("duplicate"), std::string::npos) << reply.get().reply.json;
}

TEST_F(CatalogueThroughTheDispatcher, ANameOutsideTheTableIsNotTaken) {
    EXPECT_TRUE(call("get_unlock_item", json::object()).starts_with("err "));
    EXPECT_EQ(ipc::app_commands().size(),
              build_frontend_bindings(ipc::app_commands()).bindings.commands.size());
}

}  // namespace
}  // namespace norvane::bindings
