#pragma once
// What tests can make the stand-in do besides behaving like the core: the
// "stub-core" mapping of the configuration, overridden key by key by the
// YAML file named in NORVANE_STUB_CORE_FILE and then by the inline YAML/JSON
// mapping in NORVANE_STUB_CORE. README.md lists the keys.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::stub_core {

inline constexpr const char* kBehaviourKey = "stub-core";
inline constexpr const char* kBehaviourFileEnv = "NORVANE_STUB_CORE_FILE";
inline constexpr const char* kBehaviourEnv = "NORVANE_STUB_CORE";

enum class CheckOutcome { normal, fatal_stderr, exit, signal, invalid_utf8, hang };

struct NodeBehaviour {
    int delay_ms = 0;   // added before the test request is sent
    bool fail = false;  // the dial through this node fails
};

// A canned reply for one method and path, e.g. a fixture file.
struct CannedReply {
    std::string method;  // upper case; "*" for any
    std::string path;    // decoded path without the query
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

struct Behaviour {
    // Check mode.
    CheckOutcome check = CheckOutcome::normal;
    int check_exit_code = 1;
    std::optional<std::string> check_stdout;
    std::optional<std::string> check_stderr;
    int check_signal = 9;

    // Start-up.
    int ready_delay_ms = 0;
    // Opens the controller once this file exists: a test releases the core
    // when it has seen what happens while the core has not answered.
    std::optional<std::string> ready_when_file;
    bool never_ready = false;
    std::optional<int> exit_before_ready;
    int exit_before_ready_ms = 0;
    std::optional<int> exit_after_ready;
    int exit_after_ready_ms = 0;
    bool mixed_port_busy = false;
    // Written to stdout exactly as given once the controller opened, as a
    // core's own print (a panic, a plain print) leaves the log format.
    std::optional<std::string> ready_stdout;

    // The end asked with SIGTERM: exit 0 (after the delay), or go on running.
    enum class OnTerm { exit, ignore };
    OnTerm sigterm = OnTerm::exit;
    int sigterm_exit_delay_ms = 0;
    // A process of its own in the core's process group, as helpers a core
    // starts are; it answers SIGTERM as configured here.
    bool group_child = false;
    OnTerm group_child_sigterm = OnTerm::exit;
    // The group child leaves the core's group and session for one of its
    // own before it tells of itself, as a daemon a core forks does.
    bool group_child_session = false;
    // At start (after the group child is forked), moves itself into its
    // parent's process group, as a core that leaves the group it was
    // started in; its group child stays behind.
    bool parent_group = false;

    // Controller.
    std::optional<std::string> reload_error;
    int reply_delay_ms = 0;
    std::vector<std::string> reply_delay_paths;  // empty: every path
    bool ws_answer_control = false;
    int tick_ms = 1000;
    std::optional<std::string> version;
    std::optional<std::string> upgrade_error;
    std::optional<std::string> geo_error;
    std::optional<std::string> ui_error;
    std::optional<std::string> restart_error;
    std::optional<std::string> provider_update_error;
    bool dns_flush = false;
    std::map<std::string, NodeBehaviour> nodes;
    std::vector<CannedReply> replies;

    // Mixed port: names (lower case) resolved to these loopback addresses.
    std::map<std::string, std::string> hosts;
};

// Overlays `over` onto `base` key by key (both JSON objects; non-objects ignored).
void merge_behaviour_source(nlohmann::ordered_json& base, const nlohmann::ordered_json& over);

// Reads the merged mapping; `base_dir` resolves relative "file" paths of
// canned replies. A key of the wrong type or an unknown check outcome is a failure.
Result<Behaviour> read_behaviour(const nlohmann::ordered_json& mapping, const std::string& base_dir);

}  // namespace norvane::stub_core
