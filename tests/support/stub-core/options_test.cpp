/*
 * Runs tables of argument lists through the command-line parser and, for accepted lines, through
 * the path resolver, and compares the results with literal values. Variables come from a map
 * wrapped as a lookup, and the same map feeds both steps, as the resolver reads HOME and
 * XDG_CONFIG_HOME itself. Refused lines stop after the parser, where the exit code and the stderr
 * text are checked.
 */
#include "tests/support/stub-core/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace norvane::stub_core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The lambda captures its own copy of the map, so the lookup stays valid after the caller's
// temporary is gone.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        // A missing name must stay distinct from one set to an empty text, hence find and an
        // optional.
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Rows fill this aggregate by position, so moving or inserting a field shifts every row. The two
// bools are test, then version: "true, false" is a -t line.
struct Accepted {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string home, config;  // after resolution against cwd "/w" and HOME "/u"
    bool test, version;
    std::string unix_socket, secret;
    // GoogleTest prints a failing row through this. Only the arguments appear, so rows that differ
    // in their environment alone look the same.
    friend void PrintTo(const Accepted& c, std::ostream* os) {
        for (const auto& a : c.args) *os << a << ' ';
    }
};

class AcceptedLines : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedLines, ParseAndResolve) {
    const Accepted& c = GetParam();
    auto env = c.env;
    // emplace keeps an existing HOME, so a row may bring its own.
    env.emplace("HOME", "/u");
    auto opts = parse_command_line(c.args, env_of(env), "core");
    // Stops here on a refusal, as *opts below needs a value.
    ASSERT_TRUE(opts) << opts.error().stderr_text;
    auto paths = resolve_paths(*opts, env_of(env), "/w");
    EXPECT_EQ(paths.home, c.home);
    EXPECT_EQ(paths.config, c.config);
    EXPECT_EQ(opts->test, c.test);
    EXPECT_EQ(opts->version, c.version);
    // Compared as typed: "x.sock" stays relative here, because the socket path is joined to the
    // home only when run mode opens the controller.
    EXPECT_EQ(opts->ext_ctl_unix, c.unix_socket);
    EXPECT_EQ(opts->secret, c.secret);
}

// Rows are numbered by position in the test names, so a row added in the middle renames those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Core, AcceptedLines,
    ::testing::Values(
        // the client's run and check lines
        Accepted{{"-d", "/h", "-f", "/h/run.yaml", "-ext-ctl-unix", "/r/ctl.sock"},
                 {},
                 "/h",
                 "/h/run.yaml",
                 false,
                 false,
                 "/r/ctl.sock",
                 ""},
        Accepted{{"-t", "-d", "/h", "-f", "/h/check.yaml"}, {}, "/h", "/h/check.yaml", true, false, "", ""},
        // relative paths join the working folder; the config defaults into the home
        Accepted{{"-d=rel"}, {}, "/w/rel", "/w/rel/config.yaml", false, false, "", ""},
        Accepted{{"--f", "c.yaml"}, {}, "/u/.config/mihomo", "/w/c.yaml", false, false, "", ""},
        Accepted{{"-f", "-"}, {}, "/u/.config/mihomo", "-", false, false, "", ""},
        // bools: bare, =true, =false; the Windows pipe flag is accepted and ignored
        Accepted{{"-v=false", "-t=1"},
                 {},
                 "/u/.config/mihomo",
                 "/u/.config/mihomo/config.yaml",
                 true,
                 false,
                 "",
                 ""},
        Accepted{{"-ext-ctl-pipe", "\\\\.\\pipe\\core", "-v"},
                 {},
                 "/u/.config/mihomo",
                 "/u/.config/mihomo/config.yaml",
                 false,
                 true,
                 "",
                 ""},
        // the first non-flag and "--" end the flags
        Accepted{
            {"file", "-t"}, {}, "/u/.config/mihomo", "/u/.config/mihomo/config.yaml", false, false, "", ""},
        Accepted{
            {"--", "-t"}, {}, "/u/.config/mihomo", "/u/.config/mihomo/config.yaml", false, false, "", ""},
        // environment fallbacks, which a flag overrides
        Accepted{{},
                 {{"CLASH_HOME_DIR", "/e"}, {"CLASH_OVERRIDE_SECRET", "s"}},
                 "/e",
                 "/e/config.yaml",
                 false,
                 false,
                 "",
                 "s"},
        Accepted{{"-d", "/f", "-secret", "t"},
                 {{"CLASH_HOME_DIR", "/e"}, {"CLASH_OVERRIDE_SECRET", "s"}},
                 "/f",
                 "/f/config.yaml",
                 false,
                 false,
                 "",
                 "t"},
        Accepted{{},
                 {{"CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX", "x.sock"}},
                 "/u/.config/mihomo",
                 "/u/.config/mihomo/config.yaml",
                 false,
                 false,
                 "x.sock",
                 ""}));

// first_line is matched as a prefix. A row ending in a newline pins the whole first line, the
// others leave its tail open.
struct Refused {
    std::vector<std::string> args;
    int exit_code;
    std::string first_line;
    friend void PrintTo(const Refused& c, std::ostream* os) {
        for (const auto& a : c.args) *os << a << ' ';
    }
};

class RefusedLines : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedLines, UsageOnStderr) {
    const Refused& c = GetParam();
    auto opts = parse_command_line(c.args, env_of({}), "core");
    // error() may be called only when there is no value, so this check has to stop the test.
    ASSERT_FALSE(opts);
    EXPECT_EQ(opts.error().exit_code, c.exit_code);
    EXPECT_THAT(opts.error().stderr_text, StartsWith(c.first_line));
    // Expected of every row: the usage text follows an error message, and for -h it is all there
    // is, with exit code 0.
    EXPECT_THAT(opts.error().stderr_text, HasSubstr("Usage of core:"));
    EXPECT_THAT(opts.error().stderr_text, HasSubstr("-ext-ctl-unix string"));
}

INSTANTIATE_TEST_SUITE_P(Core, RefusedLines,
                         ::testing::Values(Refused{{"-x"}, 2, "flag provided but not defined: -x\n"},
                                           Refused{{"-d"}, 2, "flag needs an argument: -d\n"},
                                           Refused{{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v"},
                                           Refused{{"---d", "x"}, 2, "bad flag syntax: ---d"},
                                           Refused{{"-h"}, 0, "Usage of core:"}));

// Unlike the tables, this lookup has no HOME. The folder then comes straight from XDG_CONFIG_HOME,
// with no ".config" in between: "/x" gives "/x/mihomo".
TEST(ResolvePaths, HomeFallsBackToXdgWithoutHome) {
    auto env = env_of({{"XDG_CONFIG_HOME", "/x"}});
    auto opts = parse_command_line({}, env, "core");
    ASSERT_TRUE(opts);
    EXPECT_EQ(resolve_paths(*opts, env, "/w").home, "/x/mihomo");
}

}  // namespace
}  // namespace norvane::stub_core
