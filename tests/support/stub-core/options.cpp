/*
 * Turns the command line and environment into an Options value, then into the home and config
 * paths. A single flag table drives the environment defaults, the parsing and the usage text. The
 * environment is applied first and the arguments after it, so a flag overrides its variable. A bad
 * argument or a help request comes back as an exit code with text, leaving the caller to print and
 * exit.
 */
#include "tests/support/stub-core/options.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace norvane::stub_core {

namespace {

// Exactly one of the two member pointers is set: flag when boolean is true, text otherwise. The
// parser dereferences the one that boolean selects without checking it. A null env means that no
// variable sets the option.
struct FlagDef {
    const char* name;
    bool boolean;
    const char* usage;
    const char* env;
    std::string Options::*text;
    bool Options::*flag;
};

// Usage prints the rows in this order, which is by name.
const FlagDef kFlags[] = {
    {"config", false, "specify base64-encoded configuration string", "CLASH_CONFIG_STRING",
     &Options::config_string, nullptr},
    {"d", false, "set configuration directory", "CLASH_HOME_DIR", &Options::home_dir, nullptr},
    {"ext-ctl", false, "override external controller address", "CLASH_OVERRIDE_EXTERNAL_CONTROLLER",
     &Options::ext_ctl, nullptr},
    {"ext-ctl-pipe", false, "override external controller pipe address",
     "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_PIPE", &Options::ext_ctl_pipe, nullptr},
    {"ext-ctl-unix", false, "override external controller unix address",
     "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX", &Options::ext_ctl_unix, nullptr},
    {"ext-ui", false, "override external ui directory", nullptr, &Options::ext_ui, nullptr},
    {"f", false, "specify configuration file", "CLASH_CONFIG_FILE", &Options::config_file, nullptr},
    {"m", true, "set geodata mode", nullptr, nullptr, &Options::geodata_mode},
    {"secret", false, "override secret for RESTful API", "CLASH_OVERRIDE_SECRET", &Options::secret, nullptr},
    {"t", true, "test configuration and exit", nullptr, nullptr, &Options::test},
    {"v", true, "show current version of mihomo", nullptr, nullptr, &Options::version},
};

std::string usage(std::string_view program) {
    std::string out = fmt::format("Usage of {}:\n", program);
    for (const auto& f : kFlags) {
        out += fmt::format("  -{}{}\n    \t{}\n", f.name, f.boolean ? "" : " string", f.usage);
    }
    return out;
}

// Accepts just these spellings; "yes" or "tRue" gives nullopt, which the parser reports as an
// error.
std::optional<bool> parse_bool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

}  // namespace

std::expected<Options, OptionsExit> parse_command_line(const std::vector<std::string>& args,
                                                       const EnvLookup& env, std::string_view program) {
    Options opts;
    for (const auto& f : kFlags) {
        if (f.env && f.text) {
            if (auto v = env(f.env)) opts.*(f.text) = *v;
        }
    }
    auto refuse = [&](std::string message) {
        return std::unexpected(OptionsExit{2, message + "\n" + usage(program)});
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" also ends the flags. Whatever follows the stopping point is ignored, not
        // refused.
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the flags
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" terminator
        }
        std::string_view body = arg.substr(dashes);
        // Refuses forms such as "---f" and "-=x", which have no usable name.
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return refuse(fmt::format("bad flag syntax: {}", arg));
        std::optional<std::string_view> value;
        // Splits at the first equals sign only, so "-secret=a=b" gives the value "a=b".
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            value = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        const FlagDef* def = nullptr;
        for (const auto& f : kFlags)
            if (body == f.name) def = &f;
        if (!def) {
            if (body == "h" || body == "help") return std::unexpected(OptionsExit{0, usage(program)});
            return refuse(fmt::format("flag provided but not defined: -{}", body));
        }
        if (def->boolean) {
            // A boolean flag takes a value only after an equals sign. In "-t false" the flag is
            // on, and "false" then ends the parsing as the first non-flag.
            bool on = true;
            if (value) {
                auto b = parse_bool(*value);
                if (!b)
                    return refuse(
                        fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, body));
                on = *b;
            }
            opts.*(def->flag) = on;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return refuse(fmt::format("flag needs an argument: -{}", body));
            // The next argument is taken whatever it looks like, so "-f -t" names a config file
            // "-t". Advancing i keeps it from being parsed again.
            value = args[++i];
        }
        opts.*(def->text) = std::string(*value);
    }
    return opts;
}

// An absolute path ignores the base. Normalising works on the text alone, without touching the
// disk: base "/w" and path "../a" give "/a", and symbolic links are not followed.
std::string join_path(const std::string& base, const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_relative()) p = std::filesystem::path(base) / p;
    return p.lexically_normal().string();
}

// The home directory is settled first because the default config file lies inside it. An explicit
// config file is relative to cwd instead, even when a home directory is given.
ResolvedPaths resolve_paths(const Options& options, const EnvLookup& env, const std::string& cwd) {
    ResolvedPaths out;
    if (!options.home_dir.empty()) {
        out.home = join_path(cwd, options.home_dir);
    } else if (auto home = env("HOME"); home && !home->empty()) {
        out.home = join_path(*home, ".config/mihomo");
    } else if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        out.home = join_path(*xdg, "mihomo");
    } else {
        out.home = join_path(cwd, ".config/mihomo");
    }
    if (options.config_file == "-") {
        // The dash is passed on untouched, since joining it would turn it into a file name under
        // cwd.
        out.config = "-";
    } else if (!options.config_file.empty()) {
        out.config = join_path(cwd, options.config_file);
    } else {
        out.config = join_path(out.home, "config.yaml");
    }
    return out;
}

}  // namespace norvane::stub_core
