#pragma once
// Helpers for the stand-in core's own tests: temporary folders, child
// processes, the journal, a libcurl client and a loopback HTTP server.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvane::stub_core::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string stub_core_path(const std::string& name = "pallow-mihomo");

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

struct ExitStatus {
    int code = -1;   // exit code, -1 when killed by a signal
    int signal = 0;  // the signal that ended it, 0 when it exited
};

// A child process with stdout and stderr captured into files.
class Child {
public:
    Child(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& cwd,
          const std::string& out_file, const std::string& err_file);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to `limit` for the end; nothing when it still runs.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    bool running();
    void signal(int sig);
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::string out_file_, err_file_;
};

// Runs the stand-in core to its end (up to 5 s) and returns status and output.
struct RunResult {
    ExitStatus status;
    std::string out, err;
    bool finished = false;
};
RunResult run_core(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::string& cwd, const std::string& program = "pallow-mihomo");

std::vector<json> read_journal(const std::string& path);

// A stand-in core in run mode in its own temporary home, with a journal.
class CoreUnderTest {
public:
    // Starts it with `config` as config.yaml and "-ext-ctl-unix ctl.sock"
    // and waits for its ready record (a failed start leaves ready() false).
    explicit CoreUnderTest(const std::string& config, std::map<std::string, std::string> env = {},
                           std::vector<std::string> extra_args = {}, bool wait_ready = true);

    bool ready() const { return ready_; }
    const TempDir& dir() const { return dir_; }
    Child& child() { return *child_; }
    std::string socket() const { return dir_.file("ctl.sock"); }
    const std::string& tcp() const { return tcp_; }  // "127.0.0.1:port" when configured
    int mixed_port() const { return mixed_; }
    std::string journal_path() const { return dir_.file("journal.jsonl"); }
    std::vector<json> journal() const { return read_journal(journal_path()); }
    // Journal records of one event kind.
    std::vector<json> events(const std::string& kind) const;
    // Waits for a record of this kind beyond the first `after` ones.
    std::optional<json> wait_event(const std::string& kind, std::size_t after = 0,
                                   std::chrono::milliseconds limit = 5000ms) const;

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
    std::string tcp_;
    int mixed_ = 0;
};

struct HttpReply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string error;                           // libcurl's text when the exchange failed
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers;
    std::string unix_socket;
    std::string proxy;    // "http://127.0.0.1:port" or "socks5h://127.0.0.1:port"
    bool tunnel = false;  // CONNECT even for http:// URLs
    long timeout_ms = 5000;
    long expect_continue_wait_ms = 0;  // 0: the client's own wait for "100 Continue"
};

HttpReply http(const HttpCall& call);
// GET/PUT/... on the core's Unix socket.
HttpReply on_socket(const CoreUnderTest& core, const std::string& method, const std::string& target,
                    const std::string& body = "");

// A loopback HTTP server answering every request with one fixed reply.
class LoopbackServer {
public:
    explicit LoopbackServer(int status = 204, std::string body = "", std::chrono::milliseconds delay = 0ms);
    ~LoopbackServer();
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    int requests() const { return requests_.load(); }
    std::string last_head() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::atomic<int> requests_{0};
};

// A TCP port that was free a moment ago.
int free_port();

// A valid YAML configuration with a few nodes and groups.
std::string sample_config(const std::string& extra = "");

}  // namespace norvane::stub_core::testing
