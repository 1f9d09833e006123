#pragma once
// The stand-in privileged service: answers the service protocol on a Unix
// socket, runs the stand-in core for /clash/start, and misbehaves on request
// so that the client's handling of every wire fault can be tested.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvane::stub_service {

using json = nlohmann::ordered_json;

inline constexpr const char* kBehaviourEnv = "NORVANE_STUB_SERVICE";
inline constexpr const char* kBehaviourFileEnv = "NORVANE_STUB_SERVICE_FILE";
inline constexpr const char* kJournalEnv = "NORVANE_STUB_SERVICE_JOURNAL";

// The sentence the client sends with /magic, /version and /installation.
inline constexpr const char* kMagic =
    "The Norvane desktop client asks its privileged service for an answer over the local socket it owns.";

struct Options {
    std::string socket;
    std::string runtime_dir;
};

// Parses "--socket PATH --runtime-dir DIR"; nothing on a bad command line.
std::optional<Options> parse_options(const std::vector<std::string>& args);

// One request as the server read it.
struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// What goes back: a status and a body, or nothing at all (a dropped connection).
struct Reply {
    unsigned status = 200;
    std::string body;
    bool drop = false;
    int delay_ms = 0;
};

class Service {
public:
    explicit Service(Options options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Reply handle(const Request& request);
    // Stops a core it started.
    void shutdown();

private:
    struct State;
    std::unique_ptr<State> state_;
};

void journal_append(json record);

// Runs the server until SIGTERM or SIGINT; the exit code.
int run(const Options& options);

}  // namespace norvane::stub_service
