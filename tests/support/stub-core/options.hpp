#pragma once
// The core's command line: Go flag syntax, environment fallbacks and the
// home/config path rules.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::stub_core {

struct Options {
    std::string home_dir;       // -d (CLASH_HOME_DIR)
    std::string config_file;    // -f (CLASH_CONFIG_FILE)
    std::string config_string;  // -config (CLASH_CONFIG_STRING), base64
    std::string ext_ctl;        // -ext-ctl
    std::string ext_ctl_unix;   // -ext-ctl-unix
    std::string ext_ctl_pipe;   // -ext-ctl-pipe: accepted and ignored, as on Linux
    std::string secret;         // -secret
    std::string ext_ui;         // -ext-ui
    bool geodata_mode = false;  // -m
    bool version = false;       // -v
    bool test = false;          // -t
};

// Why the command line was refused (or help was asked for): what goes to
// stderr and the exit code (2 for errors, 0 for -h).
struct OptionsExit {
    int exit_code = 2;
    std::string stderr_text;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// `args` excludes the program name; `program` is used in the usage text.
std::expected<Options, OptionsExit> parse_command_line(const std::vector<std::string>& args,
                                                       const EnvLookup& env, std::string_view program);

struct ResolvedPaths {
    std::string home;    // absolute
    std::string config;  // absolute, or "-" for stdin
};

// Home: -d, relative to `cwd`; default $HOME/.config/mihomo, else
// $XDG_CONFIG_HOME/mihomo. Config: -f relative to `cwd`; default <home>/config.yaml.
ResolvedPaths resolve_paths(const Options& options, const EnvLookup& env, const std::string& cwd);

// Joins a relative path to a base folder; absolute paths are returned cleaned.
std::string join_path(const std::string& base, const std::string& path);

}  // namespace norvane::stub_core
