#pragma once
// The stand-in core's program: command line, then version, check or run mode.

#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "tests/support/stub-core/behaviour.hpp"
#include "tests/support/stub-core/config.hpp"
#include "tests/support/stub-core/options.hpp"

namespace norvane::stub_core {

// The whole program; returns the exit code (some paths exit or re-execute directly).
int run_program(const std::vector<std::string>& argv);

// --- shared by the modes ---

// The configuration text: -config (base64), stdin for "-", else the file,
// created with "mixed-port: 7890" when missing (and its folder with it).
Result<std::string> read_config_text(const Options& options, const ResolvedPaths& paths);

// The "stub-core" mapping of the configuration overlaid with the
// environment's (file, then inline text).
Result<Behaviour> load_behaviour(const ojson& config_mapping, const std::string& home);

// Parses configuration text into the core's configuration.
Result<CoreConfig> parse_config_text(const std::string& text, const std::string& home);

// SIGINT, SIGTERM and SIGHUP, which a running core answers. A core in run
// mode holds them from its first moment (before the journal names its
// start) until it listens for them, so that one sent meanwhile is answered
// and journaled rather than ending the process unseen.
void hold_core_signals();
void release_core_signals();

int run_check_mode(const Options& options, const ResolvedPaths& paths);
int run_core_mode(const std::vector<std::string>& argv, const Options& options, const ResolvedPaths& paths);

// "v1.19.0", or "alpha-0000000" when the program is called as the alpha core.
std::string default_version(const std::string& argv0);

}  // namespace norvane::stub_core
