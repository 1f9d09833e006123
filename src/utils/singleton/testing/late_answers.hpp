#pragma once
// Test aid: stands between a second start and the running instance's server
// on 127.0.0.1. It passes each request on at once, so the instance carries
// it out at once, and then treats the answer as an instance under load or a
// broken connection would: passes it on at once, after a delay, or never.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace norvane::singleton::testing {

class LateAnswers {
public:
    enum class Answer {
        OnTime,
        // After the delay.
        Late,
        // The connection closes without an answer.
        Lost,
    };

    // Connection i gets plan[i]; the ones after the plan get `rest`.
    LateAnswers(std::uint16_t upstream, std::chrono::milliseconds delay, std::vector<Answer> plan,
                Answer rest = Answer::OnTime)
        : upstream_(upstream), delay_(delay), plan_(std::move(plan)), rest_(rest) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 256) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (listen_fd_ >= 0) ::close(listen_fd_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LateAnswers() { stop(); }
    LateAnswers(const LateAnswers&) = delete;
    LateAnswers& operator=(const LateAnswers&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

    // Ends once every connection has been answered or dropped: every request
    // passed on has been answered by the server by then.
    void stop() {
        if (!acceptor_.joinable()) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        for (auto& t : relays_) t.join();
    }

private:
    void accept_loop() {
        while (true) {
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int index = connections_++;
            Answer answer = static_cast<std::size_t>(index) < plan_.size()
                                ? plan_[static_cast<std::size_t>(index)]
                                : rest_;
            relays_.emplace_back([this, client, answer] { relay(client, answer); });
        }
    }

    void relay(int client, Answer fate) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // The server answers only requests addressed to its own port.
        const std::string host = fmt::format("127.0.0.1:{}", port_);
        if (auto at = request.find(host); at != std::string::npos)
            request.replace(at, host.size(), fmt::format("127.0.0.1:{}", upstream_));
        std::string answer;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(upstream_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(server, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
            // The request asks the server to close after its answer.
            while (true) {
                ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(server);
        if (fate == Answer::Late) std::this_thread::sleep_for(delay_);
        if (fate != Answer::Lost) {
            [[maybe_unused]] auto sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }

    std::uint16_t upstream_;
    std::chrono::milliseconds delay_;
    std::vector<Answer> plan_;
    Answer rest_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> relays_;
};

}  // namespace norvane::singleton::testing
