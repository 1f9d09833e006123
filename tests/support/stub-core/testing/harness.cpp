/*
 * Starts a stub core binary in a fresh temporary folder, watches it through its journal file and
 * talks to it with libcurl over a Unix socket or TCP. Control runs from the folder, to a forked
 * process whose output goes to files, to polling of the journal until the "ready" record gives the
 * ports. A separate loopback server answers with a canned reply, using one thread per connection.
 * Waits poll every 2 ms against a steady-clock deadline, so they end with a value or with nothing.
 * Teardown order matters: processes and threads end before the folders and descriptors they use go
 * away.
 */
#include "tests/support/stub-core/testing/harness.hpp"
#include "src/platform/testing/free_port.hpp"
#include "tests/support/test-isolation/held_folders.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace norvane::stub_core::testing {

std::string stub_core_path(const std::string& name) {
    return std::string(NORVANE_STUB_CORE_DIR) + "/" + name;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "stub-core-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
    // Without a folder nothing later can work, hence the abort.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    isolation::hold_folder(std::filesystem::path(path_).native());
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor. The hold
    // is released only after the removal has been tried.
    std::filesystem::remove_all(path_, ec);
    isolation::release_folder(std::filesystem::path(path_).native());
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::string p = file(name);
    // Lets name contain subfolders, such as "a/b.txt". The temporary stream below closes at the
    // end of its statement, so the text is flushed before the path is returned.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Fills in just the field that applies and leaves the other at its default: exit 3 gives code 3
// and signal 0, while SIGKILL gives code -1 and signal 9.
ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& cwd,
             const std::string& out_file, const std::string& err_file)
    : out_file_(out_file), err_file_(err_file) {
    // Starts from the parent's environment and lets the entries in env override it. The map keeps
    // one value per name, so the new process never sees duplicates.
    std::map<std::string, std::string> full;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        full[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) full[k] = v;
    std::vector<std::string> env_text;
    for (auto& [k, v] : full) env_text.push_back(k + "=" + v);
    // These arrays hold raw pointers into env_text and argv, so both vectors must be complete
    // before this point; growing them later could move the strings. execve needs the closing null
    // in each array.
    std::vector<char*> envp, args;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    // All allocation happens before the fork. The parent may have other threads, and a lock one of
    // them held, such as the allocator's, would stay locked forever in the forked copy.
    pid_ = ::fork();
    if (pid_ == 0) {
        // The folder changes first, so relative output paths and a relative program path resolve
        // against cwd. Exit code 126 reports a failed chdir and 127 a failed execve; _exit skips
        // the parent's exit handlers and stdio buffers.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::dup2(in, 0);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

Child::~Child() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // SIGKILL alone would leave a zombie; this wait reaps the process.
        wait_for(5000ms);
    }
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    // A process can be reaped just once, so the first result is kept and handed out on later
    // calls.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int raw = 0;
        // Polled before the deadline check, so a limit of 0 still makes one check. running()
        // relies on that.
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

bool Child::running() {
    // May reap the process and store its status as a side effect, which is why it isn't const.
    return pid_ > 0 && !wait_for(0ms);
}

void Child::signal(int sig) {
    // Once a process is reaped its pid may be reused, so the signal goes out only if it hasn't
    // been reaped.
    if (running()) ::kill(pid_, sig);
}

// Can be called while the process runs; it then returns what has been written so far.
std::string Child::out() const {
    return slurp(out_file_);
}
std::string Child::err() const {
    return slurp(err_file_);
}

RunResult run_core(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::string& cwd, const std::string& program) {
    std::vector<std::string> argv{stub_core_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Declared before child so that it is destroyed after it: a process that overran the 5 s is
    // killed before its output folder is deleted.
    TempDir out_dir;
    Child child(argv, env, cwd, out_dir.file("stdout"), out_dir.file("stderr"));
    RunResult r;
    auto st = child.wait_for(5000ms);
    r.finished = st.has_value();
    if (st) r.status = *st;
    r.out = child.out();
    r.err = child.err();
    return r;
}

std::vector<json> read_journal(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Parses without exceptions. A line that is still being written fails to parse and is
        // skipped, and a later read picks it up whole.
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

CoreUnderTest::CoreUnderTest(const std::string& config, std::map<std::string, std::string> env,
                             std::vector<std::string> extra_args, bool wait_ready) {
    dir_.write("config.yaml", config);
    // Replaces any journal path the caller put in env, since journal() reads this one.
    env["NORVANE_STUB_CORE_JOURNAL"] = journal_path();
    // "config.yaml" and "ctl.sock" are relative and match the files in dir_ because the process
    // starts with dir_ as its working folder.
    std::vector<std::string> argv{stub_core_path(), "-d",      dir_.path(), "-f", "config.yaml",
                                  "-ext-ctl-unix",  "ctl.sock"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_ =
        std::make_unique<Child>(argv, env, dir_.path(), dir_.file("stdout.log"), dir_.file("stderr.log"));
    // Without the wait, ready() stays false, tcp() empty and mixed_port() 0 for the life of the
    // object, even if the core comes up later.
    if (!wait_ready) return;
    auto ready = wait_event("ready");
    if (!ready) return;
    ready_ = true;
    tcp_ = ready->value("tcp", "");
    mixed_ = ready->value("mixed", 0);
}

std::vector<json> CoreUnderTest::events(const std::string& kind) const {
    std::vector<json> out;
    for (auto& j : journal())
        if (j.value("event", "") == kind) out.push_back(j);
    return out;
}

std::optional<json> CoreUnderTest::wait_event(const std::string& kind, std::size_t after,
                                              std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto list = events(kind);
        // after is a zero-based index: with after = 1 and two matching records, the second is
        // returned.
        if (list.size() > after) return list[after];
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // running() may store the exit status, so it needs a non-const Child; the object itself
        // isn't const, which makes the cast valid.
        if (!const_cast<Child&>(*child_).running()) {
            // The core may have written the record and exited between the read above and the
            // running() check, so the journal is read once more before giving up.
            list = events(kind);
            if (list.size() > after) return list[after];
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
}

namespace {

// libcurl may deliver a body in several pieces, without a closing NUL, so each is appended by
// length. Returning fewer bytes than were offered would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    // libcurl also passes the status line and the closing blank line here; having no colon, they
    // are skipped. "Content-Type: text/plain" is stored as "content-type" with "text/plain". Later
    // colons stay in the value, and a repeated header keeps its last value.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        auto b = value.find_first_not_of(" \t");
        auto e = value.find_last_not_of(" \t\r\n");
        value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
}

}  // namespace

HttpReply http(const HttpCall& call) {
    // A function-local static runs curl_global_init once, before the first handle, even when
    // several threads call http() at the same time.
    static CurlInit init;
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    // CUSTOMREQUEST changes just the verb. Without NOBODY, libcurl would wait for the body that
    // Content-Length announces but a HEAD reply never carries.
    if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!call.body.empty() || call.method == "PUT" || call.method == "POST" || call.method == "PATCH") {
        // libcurl keeps this pointer instead of copying, so call.body must outlive the transfer.
        // The explicit size lets a body contain NUL bytes and makes an empty PUT send a length of
        // 0.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    }
    curl_slist* headers = nullptr;
    for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The connection goes to the socket file; the host in the URL then serves only for the Host
    // header.
    if (!call.unix_socket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, call.unix_socket.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, call.proxy.c_str());  // "" ignores proxy variables
    if (call.tunnel) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    if (call.expect_continue_wait_ms > 0)
        curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, call.expect_continue_wait_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    // Read even after an error: a timeout in the middle of a body leaves both error and status
    // set. The status is 0 if no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl uses the header list during the transfer without copying it, so it is freed only
    // afterwards.
    if (headers) curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

HttpReply on_socket(const CoreUnderTest& core, const std::string& method, const std::string& target,
                    const std::string& body) {
    HttpCall call;
    call.method = method;
    // target must start with "/", as it is joined directly to the host.
    call.url = "http://localhost" + target;
    call.body = body;
    call.unix_socket = core.socket();
    return http(call);
}

// m guards workers, open_fds and last_head. The status, body and delay are set before the acceptor
// starts and only read from then on, so they need no lock.
struct LoopbackServer::Impl {
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    std::mutex m;
    std::vector<std::thread> workers;
    std::vector<int> open_fds;
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    std::string last_head;
};

LoopbackServer::LoopbackServer(int status, std::string body, std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>()) {
    impl_->status = status;
    impl_->body = std::move(body);
    impl_->delay = delay;
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(impl_->listen_fd, 64);
    // The port in addr was zero, so the kernel picked a free one; getsockname reads it back. As
    // the socket already listens, clients can connect as soon as the constructor returns.
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) std::abort();
    impl_->acceptor = std::thread([this] {
        while (true) {
            pollfd fds[2] = {{impl_->listen_fd, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // The destructor's byte in the wake pipe ends the loop. It is checked before accept,
            // so a pending connection can't delay the stop.
            if (fds[1].revents) return;
            int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(impl_->m);
            impl_->open_fds.push_back(fd);
            impl_->workers.emplace_back([this, fd] {
                std::string head;
                char buf[4096];
                // Reads until the blank line that ends the headers, which may take several reads.
                // A peer that closes earlier gets no reply and isn't counted.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n <= 0) return;
                    head.append(buf, static_cast<std::size_t>(n));
                }
                // Counted before the delay, so a request whose client times out still shows up in
                // requests().
                ++requests_;
                {
                    std::lock_guard lock(impl_->m);
                    impl_->last_head = head;
                }
                if (impl_->delay.count() > 0) std::this_thread::sleep_for(impl_->delay);
                // A HEAD reply keeps the Content-Length of the full body but leaves the body out.
                bool is_head = head.starts_with("HEAD ");
                std::string reply = "HTTP/1.1 " + std::to_string(impl_->status) +
                                    " Test\r\nContent-Length: " + std::to_string(impl_->body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + (is_head ? "" : impl_->body);
                ssize_t ignored = ::write(fd, reply.data(), reply.size());
                (void)ignored;
                ::shutdown(fd, SHUT_WR);
            });
        }
    });
}

LoopbackServer::~LoopbackServer() {
    ssize_t ignored = ::write(impl_->wake[1], "x", 1);
    (void)ignored;
    // Once the acceptor is gone, no new worker or descriptor can appear, so the lists below are
    // final.
    impl_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->m);
        // Wakes workers blocked in read. The descriptors aren't closed yet, because their numbers
        // could be reused while a worker still holds them.
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
        workers.swap(impl_->workers);
    }
    // Joined without holding m, since a worker may still need that lock to store last_head. One
    // that is sleeping finishes its delay first, so destruction can take that long.
    for (auto& w : workers) w.join();
    for (int fd : impl_->open_fds) ::close(fd);
    ::close(impl_->listen_fd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string LoopbackServer::last_head() const {
    std::lock_guard lock(impl_->m);
    return impl_->last_head;
}

int free_port() {
    return platform::testing::free_loopback_port();
}

std::string sample_config(const std::string& extra) {
    // extra lands right after the last rule: an indented "  - ..." line adds a rule, while text at
    // column zero starts a new top-level key.
    return R"(mixed-port: 0
log-level: info
proxies:
  - {name: "HK 01", type: ss, server: 192.0.2.1, port: 443, cipher: aes-128-gcm, password: x, udp: true}
  - {name: "JP/02", type: vmess, server: 192.0.2.2, port: 443, uuid: 00000000-0000-0000-0000-000000000000}
  - {name: "US 03", type: trojan, server: 192.0.2.3, port: 443, password: x, smux: {enabled: true}}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01", "JP/02", "US 03", Auto, DIRECT]}
  - {name: Auto, type: url-test, proxies: ["HK 01", "JP/02"]}
  - {name: Backup, type: fallback, proxies: ["JP/02", "US 03"]}
  - {name: Spread, type: load-balance, proxies: ["HK 01", "US 03"]}
rules:
  - DOMAIN-SUFFIX,example.com,Proxy
  - AND,((DOMAIN,a.test),(NETWORK,TCP)),DIRECT
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - MATCH,Proxy
)" + extra;
}

}  // namespace norvane::stub_core::testing
