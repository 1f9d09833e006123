/*
 * Answers the service protocol from state held in memory and runs the core as a child process. A
 * request is journaled, then goes down a fixed ladder: faults, canned answers, endpoints that need
 * no owner, owner and session checks, and last the owner's endpoints. A successful start replaces
 * the core and opens a new session, which stop and stage requests must name. Answers with a body
 * are written by one envelope function, where the wire faults are applied.
 */
#include "tests/support/stub-service/stub_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace norvane::stub_service {

namespace fs = std::filesystem;

namespace {

// Lays the file's object over the one from the environment, by top-level key: with codes A and
// late-ms 5 in the variable and codes B in the file, the result is codes B and late-ms 5, with
// nothing of A blended in. Text that does not parse, or is not an object, is ignored.
json read_behaviour() {
    json merged = json::object();
    if (const char* env = std::getenv(kBehaviourEnv); env && *env) {
        auto v = json::parse(env, nullptr, false);
        if (v.is_object()) merged.update(v);
    }
    if (const char* file = std::getenv(kBehaviourFileEnv); file && *file) {
        std::ifstream in(file);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            auto v = json::parse(ss.str(), nullptr, false);
            if (v.is_object()) merged.update(v);
        }
    }
    return merged;
}

std::string now_text() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ns.count());
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Judges the text alone, part by part: "a/../b" is refused although it would end up inside, while
// "a..b" passes because no part is exactly "..". An embedded NUL is refused because a C path would
// end there.
bool relative_inside(const std::string& dest) {
    if (dest.empty() || dest.find('\0') != std::string::npos) return false;
    fs::path p(dest);
    if (p.is_absolute()) return false;
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // As unsigned char the shift stays within 0 to 15; a signed negative byte would index before
    // the table. The byte 0xAB gives 10 and 11, hence "ab".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The envelope as text, shaped by the fault asked for.
std::string envelope_text(std::uint16_t code, const std::string& message, const json& data, bool has_data,
                          const std::string& fault) {
    if (fault == "empty") return "";
    if (fault == "array") return json::array({code, message, has_data ? data : json(nullptr)}).dump();
    if (fault == "array-short") return json::array({code, message}).dump();
    if (fault == "duplicate-key") {
        // Put together by hand, because a JSON object would keep just one entry for a repeated
        // key.
        return "{\"code\":" + std::to_string(code) + ",\"code\":" + std::to_string(code) +
               ",\"message\":" + json(message).dump() +
               ",\"data\":" + (has_data ? data : json(nullptr)).dump() + "}";
    }
    json env = json::object();
    // Inserted before the other keys, and the ordered object keeps it there, so a reader meets the
    // unknown key first.
    if (fault == "unknown-key") env["extra"] = json{{"nested", json::array({1, 2})}};
    env["code"] = code;
    env["message"] = message;
    // "null-data" sends null even when the answer has data, "missing-data" leaves the key out, and
    // otherwise an answer without data carries null.
    if (fault == "null-data") {
        env["data"] = nullptr;
    } else if (fault != "missing-data") {
        env["data"] = has_data ? data : json(nullptr);
    }
    std::string text = env.dump();
    // The envelope itself stays valid; only a reader that checks for the end of the input notices
    // this.
    if (fault == "trailing") text += " x";
    return text;
}

}  // namespace

struct Service::State {
    Options options;
    // Goes up by one with each successful start and is not reset by a stop, so the first session
    // is 1 and a later one has a number of its own.
    std::uint64_t generation = 0;
    // Empty while no session is active, which makes every session check fail.
    std::optional<std::string> session_token;
    // Set by a successful start and kept through a stop, so requests other than a start still need
    // this token afterwards.
    std::optional<std::string> owner_token;
    // -1 while there is no child to wait for.
    pid_t core_pid = -1;
    std::string core_path;
    std::uint64_t core_started_at = 0;
    std::uint32_t restart_count = 0;
    std::optional<std::string> last_exit_reason;
    // What the owner last asked for, not what is running: a core that dies by itself leaves this
    // true.
    bool desired_running = false;
    std::uint64_t desired_generation = 0;
    std::uint64_t desired_updated_at = 0;
    json writer = nullptr;
    json system_proxy = nullptr;

    fs::path runtime() const { return options.runtime_dir; }

    // Reaps as well as asks: waitpid gives 0 while the child runs, and otherwise its status is
    // turned into the exit reason. The pid has to be forgotten at the same moment, since the
    // system may reuse a reaped number and stop_core would then signal a stranger.
    bool core_alive() {
        if (core_pid <= 0) return false;
        int status = 0;
        pid_t r = ::waitpid(core_pid, &status, WNOHANG);
        if (r == 0) return true;
        last_exit_reason = WIFEXITED(status) ? "exited with code " + std::to_string(WEXITSTATUS(status))
                                             : "killed by signal " + std::to_string(WTERMSIG(status));
        core_pid = -1;
        return false;
    }

    void stop_core() {
        if (!core_alive()) return;
        ::kill(core_pid, SIGTERM);
        // Gives the core 100 polls 20 ms apart, about two seconds, to end by itself before it is
        // killed. The calling thread is blocked meanwhile.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(core_pid, &status, WNOHANG) == core_pid) {
                core_pid = -1;
                // Recorded whatever the exit status was, since the end was asked for.
                last_exit_reason = "stopped";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(core_pid, SIGKILL);
        ::waitpid(core_pid, nullptr, 0);
        // SIGKILL cannot be caught, so the blocking wait above comes to an end and leaves no
        // zombie behind.
        core_pid = -1;
        last_exit_reason = "killed";
    }

    // Returns an empty string on success and the reason otherwise. A running core must be stopped
    // first, because its pid is simply overwritten here.
    std::string start_core(const std::string& path, const std::string& yaml) {
        std::error_code ec;
        fs::create_directories(runtime(), ec);
        auto config = runtime() / "config.yaml";
        {
            // The enclosing block closes the file, and so flushes it, before the core is started
            // to read it.
            std::ofstream out(config, std::ios::trunc);
            out << yaml;
            if (!out) return "cannot write " + config.string();
        }
        auto log = runtime() / "core.log";
        std::string socket = (runtime() / "controller.sock").string();
        std::vector<std::string> args{path,  "-d", runtime().string(), "-f", config.string(), "-ext-ctl-unix",
                                      socket};
        pid_t pid = ::fork();
        if (pid < 0) return "fork failed";
        if (pid == 0) {
            // Append mode keeps the output of earlier starts in the same runtime directory, so the
            // log endpoints return that as well.
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            std::vector<char*> argv;
            // The pointers lead into args, which must stay unchanged until execv; the list has to
            // end with a null pointer.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Stored before the wait, because core_alive in the loop condition works on it.
        core_pid = pid;
        core_path = path;
        // Like the real service, answer once the core's controller is up, so
        // that a stop that follows finds the core running its loop.
        for (int i = 0; i < 300 && !fs::exists(socket) && core_alive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The wait ends after 300 steps of 10 ms, about three seconds, and a core still alive then
        // counts as started even without its socket. A failed execv makes the child exit with 127,
        // which reads here as "core exited at start: exited with code 127".
        if (!core_alive()) return "core exited at start: " + last_exit_reason.value_or("unknown");
        core_started_at = now_ms();
        journal_append(json{{"event", "core-start"}, {"core_pid", pid}, {"argv", args}});
        return "";
    }
};

Service::Service(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
}

// Does nothing after an explicit shutdown, as stop_core returns at once when no core is left.
Service::~Service() {
    shutdown();
}

void Service::shutdown() {
    state_->stop_core();
}

Reply Service::handle(const Request& request) {
    // Read anew for each request, so a test can change the file between two requests without a
    // restart.
    json behaviour = read_behaviour();
    State& st = *state_;
    const std::string& path = request.path;

    // Parsing does not throw: a bad or empty body gives a discarded value, which fails the
    // is_array and is_object tests further down.
    json parsed = json::parse(request.body, nullptr, false);
    // Comes before every fault and refusal, so a dropped request is on record too.
    journal_append(
        json{{"event", "request"},
             {"method", request.method},
             {"path", path},
             {"headers", request.headers},
             {"body",
              request.body.empty() ? json(nullptr) : (parsed.is_discarded() ? json(request.body) : parsed)}});

    // "drop" and "late" are acted on here; the other names travel on to envelope_text.
    std::string fault;
    if (behaviour.contains("faults") && behaviour["faults"].contains(path))
        fault = behaviour["faults"][path].get<std::string>();
    Reply reply;
    // Returns before the endpoint is looked at, so a dropped /clash/start leaves the core as it
    // was.
    if (fault == "drop") {
        reply.drop = true;
        return reply;
    }
    // Delays only the answer: the request is still carried out right away.
    if (fault == "late") reply.delay_ms = behaviour.value("late-ms", 1000);

    // Takes the name in lower case, as the server stores it.
    auto header = [&](const std::string& name) -> std::optional<std::string> {
        auto it = request.headers.find(name);
        if (it == request.headers.end()) return std::nullopt;
        return it->second;
    };
    // Fills in the shared reply instead of a new one, so a delay or status set earlier is kept.
    auto answer = [&](std::uint16_t code, const std::string& message, const json& data,
                      bool has_data = true) {
        reply.body = envelope_text(code, message, data, has_data, fault);
        return reply;
    };

    // Canned codes: {"codes": {"/path": {"code": 1003, "message": "...", "data": ...}}}
    if (behaviour.contains("codes") && behaviour["codes"].contains(path)) {
        // Returns ahead of the checks and the endpoint, so a canned code for /clash/stop leaves
        // the core running.
        const auto& c = behaviour["codes"][path];
        return answer(c.value("code", 1), c.value("message", std::string()), c.value("data", json(nullptr)));
    }
    // Canned data for a success: {"data": {"/path": ...}}
    if (behaviour.contains("data") && behaviour["data"].contains(path)) {
        return answer(0, "ok", behaviour["data"][path]);
    }

    // A missing header is an empty optional, which is unequal to any string, so it fails like a
    // wrong value.
    bool magic_ok = header("x-ipc-magic") == std::string(kMagic);
    bool protocol_ok = header("x-quorvel-service-protocol") == std::string("2.6");

    if (path == "/magic" && request.method == "GET")
        return answer(0, magic_ok ? "ok" : "unknown client", nullptr);
    // Answered before the protocol header is checked, so a client that sends another protocol can
    // still learn which one is served.
    if (path == "/version" && request.method == "GET") {
        if (!magic_ok) return answer(1001, "missing client magic", nullptr);
        json v = behaviour.value("version", json::object());
        return answer(
            0, "ok",
            json{{"build_version", v.value("build_version", "2.7.7")},
                 {"protocol", {{"epoch", v.value("epoch", 2)}, {"revision", v.value("revision", 6)}}},
                 {"min_client_revision", v.value("min_client_revision", 6)}});
    }
    if (!protocol_ok) return answer(1000, "protocol header missing or unsupported", nullptr);

    if (path == "/installation" && request.method == "POST") {
        if (!magic_ok) return answer(1001, "missing client magic", nullptr);
        if (!parsed.is_array()) return answer(1005, "installation request is not a list", nullptr);
        json v = behaviour.value("version", json::object());
        json cores = json::array();
        json configured = behaviour.value("cores", json::object());
        for (const auto& entry : parsed) {
            std::string name = entry.value("name", "");
            // A core that the behaviour does not mention counts as ready.
            json availability = configured.contains(name) ? configured[name] : json{{"state", "ready"}};
            cores.push_back(json{{"name", name}, {"availability", availability}});
        }
        // A configured value wins; without one the answer tells whether the core is running.
        bool busy = behaviour.value("core-busy", st.core_alive());
        return answer(
            0, "ok",
            json{{"service_sha256", "0000"},
                 {"protocol",
                  {{"build_version", v.value("build_version", "2.7.7")},
                   {"protocol", {{"epoch", v.value("epoch", 2)}, {"revision", v.value("revision", 6)}}},
                   {"min_client_revision", v.value("min_client_revision", 6)}}},
                 {"cores", cores},
                 {"core_busy", busy}});
    }

    // Owner requests: credentials always, a session that must be the active one when given.
    if (!parsed.is_object() || !parsed.contains("credentials") || !parsed["credentials"].is_object())
        return answer(1006, "owner credentials missing", nullptr);
    const json& creds = parsed["credentials"];
    // A token that is missing or not a string counts as empty.
    std::string token =
        creds.value("token", json(nullptr)).is_string() ? creds["token"].get<std::string>() : "";
    // Until the first successful start any token passes. After that a different one is accepted
    // for a start alone, and if that start succeeds its token becomes the owner's.
    if (st.owner_token && token != *st.owner_token && path != "/clash/start")
        return answer(1007, "owner token does not match", nullptr);
    bool session_given = parsed.contains("session");
    // Token and generation must both match: after a second start, a request that still names
    // generation 1 gets 1002. A request without a session passes this point, so the endpoints that
    // need one test session_ok again.
    bool session_ok = session_given && st.session_token &&
                      parsed["session"].value("token", "") == *st.session_token &&
                      parsed["session"].value("generation", std::uint64_t{0}) == st.generation;
    if (session_given && !session_ok) return answer(1002, "owner session is not the active session", nullptr);
    const json payload = parsed.value("payload", json(nullptr));

    if (path == "/status" && request.method == "GET") {
        // Asked once and before the snapshot is built, because the call may clear core_pid and set
        // the exit reason, and both are read below.
        bool alive = st.core_alive();
        json snap =
            json{{"is_active", st.session_token.has_value()},
                 {"active_generation", st.session_token ? json(st.generation) : json(nullptr)},
                 {"service_state", behaviour.value("service-state", "Running")},
                 {"core_pid", alive ? json(st.core_pid) : json(nullptr)},
                 {"core_started_at", alive ? json(st.core_started_at) : json(nullptr)},
                 {"last_core_exit_reason", st.last_exit_reason ? json(*st.last_exit_reason) : json(nullptr)},
                 {"restart_count", st.restart_count},
                 {"last_recovery_at", nullptr},
                 {"desired_core_should_be_running", st.desired_running},
                 {"desired_generation", st.desired_generation},
                 {"desired_updated_at", st.desired_updated_at}};
        return answer(0, "ok", snap);
    }
    if ((path == "/clash/logs" || path == "/clash/log-snapshot") && request.method == "GET") {
        std::ifstream in(st.runtime() / "core.log");
        std::string line, all;
        json lines = json::array();
        // Without a log file the loop does not run, giving an empty list or an empty text. A last
        // line that lacks its newline gains one in the snapshot.
        while (std::getline(in, line)) {
            lines.push_back(line);
            all += line + "\n";
        }
        if (path == "/clash/logs") return answer(0, "ok", lines);
        // The snapshot travels as the hexadecimal text of the log's bytes.
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : all) {
            hex += kDigits[c >> 4];
            hex += kDigits[c & 0xF];
        }
        return answer(0, "ok", json(hex));
    }
    if (path == "/clash/start" && request.method == "POST") {
        if (!payload.is_object() || !payload.contains("runtime") || !payload["runtime"].is_object())
            return answer(1005, "start payload missing", nullptr);
        const json& runtime = payload["runtime"];
        // All destinations are checked before the old core is stopped, so a refused start leaves
        // it and its session untouched.
        for (const auto& a : runtime.value("assets", json::array())) {
            if (!relative_inside(a.value("destination", "")))
                return answer(1005, "asset destination refused", nullptr);
        }
        st.stop_core();
        std::string err = st.start_core(runtime.value("core_path", ""), runtime.value("yaml", ""));
        // The generation and tokens change only after a success. When the start fails they keep
        // their values, though the previous core has already been stopped.
        if (!err.empty()) return answer(1004, err, nullptr);
        st.generation += 1;
        st.session_token = payload.value("proposed_session_token", "");
        st.owner_token = token;
        st.desired_running = true;
        st.desired_generation = st.generation;
        st.desired_updated_at = now_ms();
        // A missing key and an explicit null both mean that no proxy was asked for.
        json proxy = payload.value("macos_proxy", json(nullptr)).is_null() ? json{{"status", "not_requested"}}
                                                                           : json{{"status", "applied"}};
        return answer(0, "ok", json{{"session", {{"generation", st.generation}}}, {"proxy_outcome", proxy}});
    }
    if (path == "/clash/stop" && request.method == "DELETE") {
        if (!session_ok) return answer(1002, "owner session is not the active session", nullptr);
        st.stop_core();
        // Ends the session but keeps the generation and the owner token: after a stop in
        // generation 3 the next start opens 4. Repeating the stop gets 1002, as no session is left
        // to match.
        st.session_token.reset();
        st.desired_running = false;
        st.desired_updated_at = now_ms();
        return answer(0, "stopped", nullptr, false);
    }
    if (path == "/clash/stage-runtime" && request.method == "PUT") {
        if (!session_ok) return answer(1002, "owner session is not the active session", nullptr);
        if (!payload.is_object()) return answer(1005, "stage payload missing", nullptr);
        for (const auto& a : payload.value("assets", json::array())) {
            if (!relative_inside(a.value("destination", "")))
                return answer(1005, "asset destination refused", nullptr);
        }
        // A needed restart is an outcome with code 0, not an error. The running core is checked
        // first, so a stopped core reports core_not_running even if the path changed as well.
        if (!st.core_alive())
            return answer(
                0, "ok", json{{"outcome", "restart_required"}, {"reason", {{"reason", "core_not_running"}}}});
        if (payload.value("core_path", "") != st.core_path)
            return answer(
                0, "ok",
                json{{"outcome", "restart_required"}, {"reason", {{"reason", "core_path_changed"}}}});
        // A file of its own, so the config.yaml the core was started with stays as it is.
        auto staged = st.runtime() / "staged.yaml";
        std::ofstream out(staged, std::ios::trunc);
        out << payload.value("yaml", "");
        if (!out)
            return answer(
                0, "ok",
                json{{"outcome", "restart_required"},
                     {"reason",
                      {{"reason", "runtime_unwritable"}, {"detail", "cannot write " + staged.string()}}}});
        return answer(0, "ok", json{{"outcome", "staged"}, {"config_path", staged.string()}});
    }
    if (path == "/clash/runtime-file" && request.method == "GET") {
        if (!payload.is_object()) return answer(1005, "runtime file payload missing", nullptr);
        std::string dest = payload.value("destination", "");
        // Must come before the join below, since joining an absolute path would replace the
        // runtime directory altogether.
        if (!relative_inside(dest)) return answer(1005, "destination refused", nullptr);
        std::uint64_t offset = payload.value("offset", std::uint64_t{0});
        auto file = st.runtime() / dest;
        std::ifstream in(file, std::ios::binary);
        if (!in) return answer(0, "ok", json{{"outcome", "absent"}});
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::size_t chunk = behaviour.value("chunk-size", 4096);
        // With chunks of 4096 a file of 10000 bytes is read as 4096, 4096 and 1808 bytes at
        // offsets 0, 4096 and 8192. At 10000 the piece is empty; the comparison is needed because
        // substr throws for an offset past the end.
        std::string piece = offset < all.size() ? all.substr(offset, chunk) : std::string();
        struct stat sb {};
        ::stat(file.c_str(), &sb);
        // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
        std::uint64_t mtime = static_cast<std::uint64_t>(sb.st_mtim.tv_sec) * 1000000000ull +
                              static_cast<std::uint64_t>(sb.st_mtim.tv_nsec);
        // len is the size of the whole file, not of this piece, so the client can tell when it has
        // everything.
        return answer(
            0, "ok",
            json{{"outcome", "chunk"}, {"hex", hex(piece)}, {"len", all.size()}, {"mtime_ns", mtime}});
    }
    if (path == "/system-proxy" && request.method == "PUT") {
        st.system_proxy = payload;
        json outcome = behaviour.value("proxy-outcome", json{{"status", "applied"}});
        return answer(0, "ok", outcome);
    }
    if (path == "/writer" && request.method == "PUT") {
        if (!payload.is_object() || !payload.contains("directory"))
            return answer(1005, "writer payload missing", nullptr);
        st.writer = payload;
        return answer(0, "ok", nullptr, false);
    }
    // The one answer with an HTTP status other than 200; the other errors show in the envelope's
    // code alone.
    reply.status = 404;
    return answer(1404, "no such endpoint", nullptr);
}

// Appends one line of JSON per record, and does nothing when the variable is unset or empty.
// Failures to open or write are passed over, so the journal cannot make a request fail.
void journal_append(json record) {
    const char* path = std::getenv(kJournalEnv);
    if (!path || !*path) return;
    record["pid"] = static_cast<long>(::getpid());
    record["time"] = now_text();
    // A body that is not valid UTF-8 is journaled as raw text, and dump would throw on it without
    // the replace handler.
    std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // O_APPEND puts each write at the current end of the file, so several processes can add to one
    // journal.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    // write may take only part of the line, so the rest is sent again from where it stopped.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::optional<Options> parse_options(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Options come in pairs, so a word without a successor fails the parse even if it is a
        // known name. When an option is repeated, the last value counts.
        if (i + 1 >= args.size()) return std::nullopt;
        if (args[i] == "--socket") {
            o.socket = args[++i];
        } else if (args[i] == "--runtime-dir") {
            o.runtime_dir = args[++i];
        } else {
            return std::nullopt;
        }
    }
    // Both are required, and an empty value counts as missing.
    if (o.socket.empty() || o.runtime_dir.empty()) return std::nullopt;
    return o;
}

}  // namespace norvane::stub_service
