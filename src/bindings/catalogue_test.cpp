#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "libs/bindings/writers.hpp"
#include "libs/shell/app.hpp"
#include "libs/shell/headless.hpp"
#include "src/bindings/command_catalogue.hpp"
#include "src/bindings/frontend_bindings.hpp"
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

    // 81 two-way results over 35 distinct pairs (29 failing with
    // CommandFailure, 6 with a text), 11 plain results.
    std::size_t two_way = 0, plain = 0;
    std::set<std::string_view> pairs;
    std::size_t text_pairs = 0;
    for (const auto& entry : catalogue) {
        if (entry.result.empty()) continue;
        if (entry.result.find(" / ") == std::string_view::npos) {
            ++plain;
            continue;
        }
        ++two_way;
        if (pairs.insert(entry.result).second && entry.result.ends_with(" / string")) ++text_pairs;
    }
    EXPECT_EQ(two_way, 81u);
    EXPECT_EQ(plain, 11u);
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
// as the front-end sees the types.
TEST(CommandCatalogue, TheCommandTableAgreesWithTheCatalogue) {
    auto built = build_frontend_bindings(ipc::app_commands());
    for (const auto& error : built.errors) ADD_FAILURE() << error;
    TypeCollection& types = built.bindings.types;
    auto expected = expected_descriptions(types);
    auto ts = [&](const TypeShape& t) { return typescript_type(t, types); };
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

TEST_F(CatalogueThroughTheDispatcher, ArgumentsAreReadUnderTheirCamelCaseKeys) {
    auto built = build_frontend_bindings(ipc::app_commands());
    std::size_t checked = 0;
    for (const auto& command : built.bindings.commands) {
        if (command.arguments.empty() || command.arguments[0].type.kind == TypeShape::Kind::Nullable)
            continue;
        SCOPED_TRACE(command.name);
        const std::string key = snake_to_camel(command.arguments[0].name);
        const std::string prefix = "err \"invalid argument `" + key + "` of command `" + command.name + "`: ";
        // Under the snake_case name the key is not found.
        json snake = json::object();
        snake[command.arguments[0].name] = "x";
        if (key != command.arguments[0].name)
            EXPECT_EQ(call(command.name, snake), prefix + "missing required key\"");
        EXPECT_EQ(call(command.name, json::object()), prefix + "missing required key\"");
        // An array is no value of any argument type here: the key was read.
        json wrong = json::object();
        wrong[key] = json::array({json::array()});
        std::string answer = call(command.name, wrong);
        EXPECT_TRUE(answer.starts_with(prefix)) << answer;
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

// A record argument of the wrong kind names the record; a text in its place
// is quoted by a short prefix only.
TEST_F(CatalogueThroughTheDispatcher, RecordArgumentsOfTheWrongKindNameTheRecord) {
    struct Case {
        std::string_view command;
        json args;
        std::string_view ends_with;
    };
    const Case cases[] = {
        {"save_proxy_ports",
         {{"settings", nullptr}},
         "invalid type: null, expected struct ProxyPortSettings\""},
        {"probe_listener",
         {{"request", "correct-horse-battery-staple"}},
         R"(invalid type: string \"correct-horse-ba\"..., expected struct ListenerProbe")"},
        {"save_proxy_ports",
         {{"settings", 7}},
         "invalid type: integer `7`, expected struct ProxyPortSettings\""},
    };
    for (const auto& c : cases) {
        std::string answer = call(c.command, c.args);
        EXPECT_TRUE(answer.ends_with(c.ends_with)) << answer;
        EXPECT_EQ(answer.find("staple"), std::string::npos) << answer;
    }
    // Read by position: the two values of ListenerProbe in their order.
    std::string answer =
        call("probe_listener", {{"request", json::array({"127.0.0.1:0", json::array({"tcp"})})}});
    EXPECT_EQ(answer.find("struct ListenerProbe"), std::string::npos) << answer;
}

TEST_F(CatalogueThroughTheDispatcher, ANameOutsideTheTableIsNotTaken) {
    EXPECT_TRUE(call("get_unlock_item", json::object()).starts_with("err "));
    EXPECT_EQ(ipc::app_commands().size(),
              build_frontend_bindings(ipc::app_commands()).bindings.commands.size());
}

}  // namespace
}  // namespace norvane::bindings
