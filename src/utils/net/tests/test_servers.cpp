/*
 * Runs scripted HTTP(S) servers and a small proxy on loopback ports chosen by the system. A
 * Listener accepts connections and gives each its own thread, which calls serve() on the State of
 * a TestServer or TestProxy. serve() reads one request head, records it under the State's mutex
 * and then answers, holds or relays. The test reads the records through copies taken under the
 * same mutex. Stopping goes through one pipe that blocked threads poll beside their sockets, plus
 * a shutdown of the open sockets. The State must be filled in before its Listener starts, because
 * threads may use it at once.
 */
#include "src/utils/net/tests/test_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <set>
#include <stdexcept>

namespace norvane::net::testing {

namespace {

// The casts matter: std::tolower is undefined for negative char values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Waits until `fd` is readable; false when the listener is stopping first.
bool wait_readable(int fd, int stop_fd) {
    // The stop byte is never read from the pipe, so a single write keeps the pipe readable for all
    // waiting threads.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // The stop pipe is looked at first, so stopping wins even when data is waiting on fd.
        if (fds[1].revents) return false;
        return true;
    }
}

// send may take only part of the data, so the view shrinks by what was accepted until nothing is
// left. MSG_NOSIGNAL turns a departed peer into a false return instead of SIGPIPE.
bool write_all_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the blank line that ends a request head; `rest` gets what came after.
template <class Read>
std::string read_head(Read read, std::string& rest) {
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < 65536) {
        long n = read(chunk, sizeof chunk);
        // End of stream, an error or a stop gives an empty head, which both serve() methods treat
        // as no request.
        if (n <= 0) return {};
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    // The added 4 keeps the blank line in the head. "GET / HTTP/1.1\r\n\r\nabc" gives an end of 18
    // and leaves "abc" in rest, so body or tunnel bytes that arrived early are not lost.
    auto end = buf.find("\r\n\r\n") + 4;
    rest = buf.substr(end);
    buf.resize(end);
    return buf;
}

// Header names keep their spelling, and repeated fields stay separate entries in order of arrival.
// Lines without a colon are skipped.
SeenRequest parse_request(const std::string& head) {
    SeenRequest req;
    std::size_t pos = head.find("\r\n");
    req.request_line = head.substr(0, pos);
    // On each round pos is at the line break before the next line; two breaks in a row mark the
    // end of the head.
    while (pos != std::string::npos) {
        std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        if (pos == std::string::npos || pos == start) break;
        std::string line = head.substr(start, pos - start);
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
    }
    return req;
}

// Returns a connected socket that the caller must close, or -1 when the connection fails.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// "host:port" of a loopback target, or 0 when the target is not on loopback.
std::uint16_t loopback_port(std::string authority) {
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) return 0;
    // The host is compared as text with no name lookup: "localhost:8080" gives 8080, while
    // "example.com:80" gives 0.
    std::string host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") return 0;
    return static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1)));
}

// Copies bytes both ways until both sides are done or the listener stops.
void relay(int a, int b, int stop_fd) {
    bool a_open = true, b_open = true;
    char buf[16384];
    while (a_open || b_open) {
        // A side that has ended is no longer polled for input, since its end of stream would make
        // poll return at once each time.
        pollfd fds[3] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                         {b, static_cast<short>(b_open ? POLLIN : 0), 0},
                         {stop_fd, POLLIN, 0}};
        // revents starts at zero, so an interrupted poll falls through the checks below and polls
        // again.
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
        if (fds[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t n = ::recv(from, buf, sizeof buf, 0);
            // The end of one direction is passed on as a half-close, so the other side can still
            // finish sending its answer.
            if (n <= 0) {
                ::shutdown(to, SHUT_WR);
                (i == 0 ? a_open : b_open) = false;
            } else if (!write_all_fd(to, std::string_view(buf, static_cast<std::size_t>(n)))) {
                return;
            }
        }
    }
}

}  // namespace

// Accepts connections on 127.0.0.1 and runs a handler per connection on its
// own thread; stopping wakes every blocked thread and joins them.
class Listener {
public:
    using Handler = std::function<void(int fd, int stop_fd)>;

    // Throws when the pipe, bind or listen step fails. The thread starts last, when the socket is
    // listening and port_ is known.
    explicit Listener(Handler handler) : handler_(std::move(handler)) {
        // OpenSSL writes with write(): a client that leaves must not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 64) != 0)
            throw std::runtime_error("listen");
        // The address was bound with port 0, which lets the system pick a free port; getsockname
        // reads back which one.
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~Listener() {
        (void)!::write(stop_pipe_[1], "x", 1);
        // After this join no new connection can be added, so connections_ can be walked below
        // without the lock.
        accept_thread_.join();
        {
            // Sockets are shut down, not closed, because their threads still own them. This also
            // wakes threads blocked inside OpenSSL calls, which do not watch the stop pipe.
            std::lock_guard lock(mutex_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        // The lock must be released by now: each connection thread takes mutex_ to remove its
        // descriptor, and joining while holding it would deadlock.
        for (auto& t : connections_) t.join();
        ::close(listen_fd_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    std::uint16_t port() const { return port_; }

private:
    void accept_loop() {
        while (wait_readable(listen_fd_, stop_pipe_[0])) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Guards open_fds_ against connection threads that are finishing at the same moment.
            std::lock_guard lock(mutex_);
            open_fds_.insert(fd);
            // Finished threads stay in the vector until the destructor joins them.
            connections_.emplace_back([this, fd] {
                handler_(fd, stop_pipe_[0]);
                std::lock_guard lock(mutex_);
                // Removal and close happen under one lock, so the destructor cannot shut down a
                // descriptor number that has been closed and reused.
                open_fds_.erase(fd);
                ::close(fd);
            });
        }
    }

    Handler handler_;
    int stop_pipe_[2] = {-1, -1};
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    std::mutex mutex_;
    std::set<int> open_fds_;
    std::vector<std::thread> connections_;
};

// A missing field and a field with an empty value both give an empty string; has_header tells them
// apart.
std::string SeenRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

bool SeenRequest::has_header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return true;
    return false;
}

// Extra headers are whole "Name: value" lines without a line break. A call with 200, "OK" and "hi"
// gives the status line, "Content-Length: 2", "Connection: close", a blank line and "hi".
std::string http_response(int status, const std::string& reason, const std::string& body,
                          const std::vector<std::string>& extra_headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : extra_headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// Shared between the TestServer and its connection threads. The mode, context and responder are
// set before the listener starts and then read without a lock; mutex guards requests, and the
// counter is atomic.
struct TestServer::State {
    TlsMode tls = TlsMode::None;
    SSL_CTX* ctx = nullptr;
    Responder responder;
    std::mutex mutex;
    std::vector<SeenRequest> requests;
    std::atomic<int> connections{0};

    ~State() {
        if (ctx) SSL_CTX_free(ctx);
    }

    // Handles one request per connection. Returning is enough to end it, because the listener
    // closes fd afterwards.
    void serve(int fd, int stop_fd) {
        // Counted before anything else, so connections closed at once and failed handshakes are
        // included.
        connections.fetch_add(1);
        if (tls == TlsMode::CloseAtOnce) return;
        SSL* ssl = nullptr;
        if (ctx) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // A client that rejects the certificate or protocol version ends up here. The
            // connection is dropped without a recorded request, and the thread's OpenSSL error
            // queue is emptied.
            if (SSL_accept(ssl) != 1) {
                ERR_clear_error();
                SSL_free(ssl);
                return;
            }
        }
        // TLS reads go straight to SSL_read, because decrypted bytes may already wait inside ssl
        // where poll on fd would not show them. Such a read is woken at stop time by the
        // listener's shutdown.
        auto read = [&](char* buf, std::size_t len) -> long {
            if (ssl) return SSL_read(ssl, buf, static_cast<int>(len));
            if (!wait_readable(fd, stop_fd)) return -1;
            return ::recv(fd, buf, len, 0);
        };
        std::string rest;
        std::string head = read_head(read, rest);
        if (!head.empty()) {
            SeenRequest req = parse_request(head);
            if (auto length = req.header("content-length"); !length.empty()) {
                std::size_t want = std::stoul(length);
                // Part of the body may have come with the head: with a length of 10 and 4 bytes in
                // rest, the loop reads until the other 6 arrive. A client that leaves early gives
                // a shorter body.
                req.body = std::move(rest);
                char buf[65536];
                while (req.body.size() < want) {
                    long n = read(buf, sizeof buf);
                    if (n <= 0) break;
                    req.body.append(buf, static_cast<std::size_t>(n));
                }
            }
            {
                // Recorded before the responder runs, so a test that has its answer also finds the
                // request. The lock is released first, so a responder may itself call requests().
                std::lock_guard lock(mutex);
                requests.push_back(req);
            }
            Answer answer = responder(req);
            auto send = [&](const std::string& bytes) {
                // Empty text counts as sent, so that a zero-length SSL_write is not taken for a
                // failure.
                if (bytes.empty()) return true;
                if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
                return write_all_fd(fd, bytes);
            };
            send(answer.bytes);
            for (const auto& piece : answer.pieces) {
                pollfd stop{stop_fd, POLLIN, 0};
                // Polling the stop pipe doubles as the pause: 0 means the gap passed undisturbed,
                // anything else ends the sending. Three pieces with a gap of 200 ms take at least
                // about 600 ms.
                if (::poll(&stop, 1, static_cast<int>(answer.gap.count())) != 0) break;
                if (!send(piece)) break;
            }
            if (answer.hold) {
                // Until the client gives up or the server stops.
                char sink[256];
                // Reads the raw socket in TLS mode too, since the bytes are thrown away.
                while (wait_readable(fd, stop_fd) && ::recv(fd, sink, sizeof sink, 0) > 0) {
                }
            } else if (ssl) {
                // Sends the TLS closing alert, so the client can tell a complete answer from a cut
                // connection.
                SSL_shutdown(ssl);
            } else {
                ::shutdown(fd, SHUT_WR);
            }
        }
        // SSL_free leaves fd open, because SSL_set_fd does not hand over ownership; the listener
        // closes it.
        if (ssl) SSL_free(ssl);
        ERR_clear_error();
    }
};

TestServer::TestServer(TlsMode tls, const IssuedCert* cert, Responder responder)
    : state_(std::make_shared<State>()) {
    state_->tls = tls;
    state_->responder = std::move(responder);
    if (tls == TlsMode::Modern || tls == TlsMode::Tls10Only) {
        if (!cert) throw std::runtime_error("a TLS server needs a certificate");
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (tls == TlsMode::Tls10Only) {
            // Old protocol versions need the lowest security level to be offered at all.
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
            // Equal lower and upper limits leave TLS 1.0 as the one version on offer.
            SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
        } else {
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        }
        // The BIO reads directly from the caller's string, which therefore has to live until the
        // BIO is freed below.
        BIO* cbio = BIO_new_mem_buf(cert->cert_pem.data(), static_cast<int>(cert->cert_pem.size()));
        X509* x = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
        BIO* kbio = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
        EVP_PKEY* k = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
        // The certificate goes in first, so OpenSSL can refuse a private key that does not match
        // it.
        bool ok = x && k && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1;
        // The context holds its own references, so the local objects are freed on success and
        // failure alike.
        X509_free(x);
        EVP_PKEY_free(k);
        BIO_free(cbio);
        BIO_free(kbio);
        if (!ok) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("test server certificate");
        }
        // From here the State owns the context and frees it in its destructor.
        state_->ctx = ctx;
    }
    // The handler captures the shared State instead of this, so the State lives as long as the
    // listener can call it.
    auto state = state_;
    listener_ = std::make_unique<Listener>([state](int fd, int stop_fd) { state->serve(fd, stop_fd); });
}

TestServer::~TestServer() {
    // Joins the threads before the other members go away.
    listener_.reset();
}

std::uint16_t TestServer::port() const {
    return listener_->port();
}

std::string TestServer::origin() const {
    // CloseAtOnce also reports "https", since the client is meant to try a handshake.
    return std::string(state_->tls == TlsMode::None ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port());
}

std::vector<SeenRequest> TestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

int TestServer::connections() const {
    return state_->connections.load();
}

struct TestProxy::State {
    Mode mode = Mode::Relay;
    std::mutex mutex;
    std::vector<std::string> heads;

    void serve(int fd, int stop_fd) {
        std::string rest;
        std::string head = read_head(
            [&](char* buf, std::size_t len) -> long {
                if (!wait_readable(fd, stop_fd)) return -1;
                return ::recv(fd, buf, len, 0);
            },
            rest);
        if (head.empty()) return;
        {
            // Recorded before the mode is looked at, so requests that are refused or cut short
            // show up in heads() as well.
            std::lock_guard lock(mutex);
            heads.push_back(head);
        }
        SeenRequest req = parse_request(head);
        bool is_connect = req.request_line.starts_with("CONNECT ");
        if (mode == Mode::Refuse407) {
            write_all_fd(fd,
                         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                         "realm=\"test\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (mode == Mode::ShortReply) {
            write_all_fd(fd, "HT");
            return;
        }
        // The target is not examined; the client sees a working tunnel that ends at once.
        if (mode == Mode::Accept) {
            write_all_fd(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            return;
        }
        auto first_space = req.request_line.find(' ');
        auto second_space = req.request_line.find(' ', first_space + 1);
        // "CONNECT localhost:443 HTTP/1.1" has spaces at 7 and 21, which gives the 13 characters
        // "localhost:443".
        std::string target = req.request_line.substr(first_space + 1, second_space - first_space - 1);
        std::string authority = target;
        if (!is_connect) {
            auto scheme_end = target.find("://");
            if (scheme_end == std::string::npos) return;
            authority = target.substr(scheme_end + 3);
            authority = authority.substr(0, authority.find('/'));
            if (authority.find(':') == std::string::npos) authority += ":80";
        }
        std::uint16_t port = loopback_port(authority);
        // Port 0 stands for a target outside loopback; it ends in the same 502 answer as a failed
        // connection.
        int upstream = port ? connect_loopback(port) : -1;
        if (upstream < 0) {
            write_all_fd(fd, http_response(502, "Bad Gateway", ""));
            return;
        }
        if (is_connect) {
            write_all_fd(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            // Bytes sent right behind the CONNECT head belong to the tunnel and must go upstream
            // before relaying starts.
            if (!rest.empty()) write_all_fd(upstream, rest);
        } else {
            // The head is forwarded unchanged, full URL included, followed by any body bytes
            // already read.
            write_all_fd(upstream, head + rest);
        }
        relay(fd, upstream, stop_fd);
        ::close(upstream);
    }
};

TestProxy::TestProxy(Mode mode) : state_(std::make_shared<State>()) {
    state_->mode = mode;
    auto state = state_;
    listener_ = std::make_unique<Listener>([state](int fd, int stop_fd) { state->serve(fd, stop_fd); });
}

TestProxy::~TestProxy() {
    listener_.reset();
}

std::uint16_t TestProxy::port() const {
    return listener_->port();
}

std::vector<std::string> TestProxy::heads() const {
    std::lock_guard lock(state_->mutex);
    return state_->heads;
}

}  // namespace norvane::net::testing
