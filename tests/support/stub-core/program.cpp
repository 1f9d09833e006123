/*
 * Turns the argument list into one of four modes: usage, version, check or run. run_program parses
 * the line, journals the start and then hands over. Check and run mode share the same steps: read
 * the configuration text, parse it, and load the behaviour that tells the stub how to act. Text
 * goes out both through stdio and through direct writes, so stdout is flushed wherever the order
 * matters. Run mode also needs its signals held before the start is journaled.
 */
#include "tests/support/stub-core/program.hpp"

#include "tests/support/stub-core/core_log.hpp"
#include "tests/support/stub-core/journal.hpp"
#include "tests/support/stub-core/util.hpp"
#include "tests/support/stub-core/yaml_doc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>

// Declared at global scope, since inside the namespace it would name another variable than the C
// library's.
extern char** environ;

namespace norvane::stub_core {

namespace {

// Unset gives nullopt, while set but empty gives an empty string. The value is copied because a
// later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env_lookup(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "TWE=" has the values 19,
// 22 and 4: after two characters 12 bits are held and the top 8 give 77, 'M'; the third brings the
// count to 10 and gives 97, 'a'. The 2 bits left are dropped. Both the standard and the URL-safe
// alphabet are taken, and a foreign character fails the whole text.
std::optional<std::string> decode_base64(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=' || c == '\n' || c == '\r') continue;
        int v = value(c);
        if (v < 0) return std::nullopt;
        // acc is not cleared between bytes. Old bits move off the top of the unsigned value, and
        // at most 12 low bits are still unread.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// Names only, so no value of a variable gets into the journal. Sorting makes the list independent
// of the order in the environment.
std::vector<std::string> environment_names() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv = *e;
        names.emplace_back(kv.substr(0, kv.find('=')));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Repeats after short writes; an error ends it silently and drops the rest. It goes around stdio,
// so callers flush stdout first to keep the output in order.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// Only the file name counts: "/bin/core-alpha" is the alpha core, "/alpha/core" is not. An empty
// argv0 gives the plain version.
std::string default_version(const std::string& argv0) {
    std::string base = std::filesystem::path(argv0).filename().string();
    return base.find("alpha") != std::string::npos ? "alpha-0000000" : "v1.19.0";
}

// The first source given wins: the inline string, then stdin, then the file. Only the file case
// touches the home folder.
Result<std::string> read_config_text(const Options& options, const ResolvedPaths& paths) {
    if (!options.config_string.empty()) {
        auto text = decode_base64(options.config_string);
        if (!text) return fail("illegal base64 data in the configuration string");
        return *text;
    }
    if (paths.config == "-") {
        return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::error_code ec;
    std::filesystem::create_directories(paths.home, ec);
    if (ec) return fail(fmt::format("can't create config directory {}: {}", paths.home, ec.message()));
    struct stat st {};
    // Only a missing file is created; other stat errors are left to the read below.
    if (::stat(paths.config.c_str(), &st) != 0 && errno == ENOENT) {
        std::filesystem::create_directories(std::filesystem::path(paths.config).parent_path(), ec);
        // "x" makes the open fail if the file has appeared since the stat, so existing content is
        // not overwritten.
        FILE* f = std::fopen(paths.config.c_str(), "wx");
        if (f) {
            std::fputs("mixed-port: 7890\n", f);
            std::fclose(f);
        }
    }
    auto text = read_text_file(paths.config);
    if (!text) return std::unexpected(text.error());
    if (text->empty()) return fail(fmt::format("configuration file {} is empty", paths.config));
    return *text;
}

// A null mapping counts as nothing given, and an empty variable as unset. Any other source that is
// not a mapping fails the load.
Result<Behaviour> load_behaviour(const ojson& config_mapping, const std::string& home) {
    ojson merged = config_mapping.is_object() ? config_mapping : ojson::object();
    if (!config_mapping.is_null() && !config_mapping.is_object()) return fail("stub-core: must be a mapping");
    if (auto file = env_lookup(kBehaviourFileEnv); file && !file->empty()) {
        auto doc = load_yaml_file(*file);
        if (!doc)
            return std::unexpected(doc.error().context(fmt::format("stub-core: {}", kBehaviourFileEnv)));
        if (!doc->is_null() && !doc->is_object())
            return fail(fmt::format("stub-core: {} must hold a mapping", *file));
        merge_behaviour_source(merged, *doc);
    }
    if (auto text = env_lookup(kBehaviourEnv); text && !text->empty()) {
        auto doc = parse_yaml_document(*text);
        if (!doc) return std::unexpected(doc.error().context(fmt::format("stub-core: {}", kBehaviourEnv)));
        if (!doc->is_null() && !doc->is_object())
            return fail(fmt::format("stub-core: {} must hold a mapping", kBehaviourEnv));
        merge_behaviour_source(merged, *doc);
    }
    return read_behaviour(merged, home);
}

// The lambda is the loader read_core_config gets for further files. Text that does not parse as
// YAML is returned as an error before that.
Result<CoreConfig> parse_config_text(const std::string& text, const std::string& home) {
    auto doc = parse_yaml_document(text);
    if (!doc) return std::unexpected(doc.error());
    return read_core_config(*doc, home, [](const std::string& path) { return load_yaml_file(path); });
}

// The behaviour is settled before the configuration is judged, so an injected outcome applies even
// to a configuration that would fail.
int run_check_mode(const Options& options, const ResolvedPaths& paths) {
    bool from_file = options.config_string.empty() && paths.config != "-";
    std::string shown = from_file ? fmt::format("configuration file {}", paths.config) : "configuration";
    auto& log = CoreLog::instance();
    auto text = read_config_text(options, paths);
    // Stays empty when no text could be read; otherwise it holds the parsed configuration or its
    // error.
    std::optional<Result<CoreConfig>> config;
    ojson stub_key;
    if (text) {
        // Taken from the raw document, so the key is found even when parse_config_text refuses the
        // rest.
        if (auto doc = parse_yaml_document(*text); doc && doc->is_object() && doc->contains(kBehaviourKey))
            stub_key = (*doc)[kBehaviourKey];
        config = parse_config_text(*text, paths.home);
    }
    auto behaviour = load_behaviour(stub_key, paths.home);
    if (!behaviour) {
        log.error(behaviour.error().render());
        std::printf("%s test failed\n", shown.c_str());
        return 1;
    }
    switch (behaviour->check) {
        case CheckOutcome::normal:
            break;
        // Exit code and stdout report success while stderr carries a fatal line.
        case CheckOutcome::fatal_stderr:
            std::printf("%s test is successful\n", shown.c_str());
            std::fflush(stdout);
            write_all(2, behaviour->check_stderr.value_or(
                             log.format_line("fatal", "Parse config error: injected") + "\n"));
            return 0;
        case CheckOutcome::exit:
        case CheckOutcome::invalid_utf8: {
            std::fflush(stdout);
            std::string out = behaviour->check_stdout.value_or(
                behaviour->check == CheckOutcome::invalid_utf8 ? "\xff\xfe invalid \xc3\x28 output\n" : "");
            write_all(1, out);
            write_all(2, behaviour->check_stderr.value_or(""));
            return behaviour->check_exit_code;
        }
        case CheckOutcome::signal:
            // Death by a signal skips stdio's own flush, so printed text would be lost without
            // this one.
            std::fflush(stdout);
            ::kill(::getpid(), behaviour->check_signal);
            ::pause();
            return 1;
        case CheckOutcome::hang:
            std::fflush(stdout);
            while (true) ::pause();
    }
    log.info("Start initial configuration in progress");
    // Starts as success. A read error is looked at first, because *config exists only when the
    // text was read.
    Status outcome;
    if (!text)
        outcome = std::unexpected(text.error());
    else if (!*config)
        outcome = std::unexpected((*config).error());
    if (!outcome) {
        log.error(outcome.error().render());
        std::printf("%s test failed\n", shown.c_str());
        return 1;
    }
    log.info("Initial configuration complete, total time: 0ms");
    std::printf("%s test is successful\n", shown.c_str());
    return 0;
}

namespace {

sigset_t core_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

}  // namespace

// Blocked signals stay pending instead of ending the process. Several of one kind merge into one.
void hold_core_signals() {
    const sigset_t set = core_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A pending signal is delivered at once, so handlers must be in place before this call; otherwise
// the default action ends the process.
void release_core_signals() {
    const sigset_t set = core_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int run_program(const std::vector<std::string>& argv) {
    CoreLog::instance().set_terminal(::isatty(1) == 1);
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    char cwd_buf[4096];
    // Falls back to "/" so relative paths still have an absolute base.
    std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "/";
    auto options = parse_command_line(args, env_lookup, argv.empty() ? "mihomo" : argv[0]);
    // The order ranks the modes: a refused line is usage, and -v wins over -t.
    std::string mode = !options ? "usage" : options->version ? "version" : options->test ? "check" : "run";
    if (mode == "run") hold_core_signals();
    journal_append(ojson{
        {"event", "start"}, {"mode", mode}, {"argv", argv}, {"env", environment_names()}, {"cwd", cwd}});
    if (!options) {
        write_all(2, options.error().stderr_text);
        return options.error().exit_code;
    }
    std::string version = default_version(argv.empty() ? "" : argv[0]);
    if (options->version) {
        // No configuration is read here, only the environment's behaviour. If that fails to load,
        // the default version stands.
        if (auto b = load_behaviour(nullptr, cwd); b && b->version) version = *b->version;
        std::printf("Mihomo Meta %s linux amd64 with go1.23.4 Wed Jan  1 00:00:00 UTC 2025\n",
                    version.c_str());
        std::printf("Use tags: with_gvisor\n");
        return 0;
    }
    ResolvedPaths paths = resolve_paths(*options, env_lookup, cwd);
    if (options->test) {
        int code = run_check_mode(*options, paths);
        // Flushed before the exit is journaled, so whoever sees the event finds the output
        // complete.
        std::fflush(stdout);
        journal_append(ojson{{"event", "exit"}, {"mode", "check"}, {"code", code}});
        return code;
    }
    return run_core_mode(argv, *options, paths);
}

}  // namespace norvane::stub_core
