// The proxy list of 10,000 nodes fetched and decoded through the controller
// client, next to the raw HTTP round trip of the same bytes over the same
// socket. Both runs alternate, so that both see the same machine state,
// and take turns at going first in a round. The decode alone is also set
// against simdjson's DOM parse of the same held bytes, in the same rounds.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/controller/mihomo.hpp"
#include "libs/controller/proxies_reader.hpp"
#include "libs/controller/request.hpp"
#include "libs/controller/testing/fake_controller.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/platform/this_process.hpp"

namespace {

using namespace norvane;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 10000;
constexpr int kRounds = 15;

// A reply shaped like the core's: nodes with delay history, a few groups.
std::string proxies_body() {
    nlohmann::json proxies = nlohmann::json::object();
    std::vector<std::string> names;
    for (int i = 0; i < kNodes; ++i) {
        std::string name = fmt::format("🇭🇰 香港 {:05} | IEPL", i);
        names.push_back(name);
        proxies[name] = {
            {"alive", true},
            {"dialer-proxy", ""},
            {"extra", nlohmann::json::object()},
            {"history",
             {{{"time", "2025-03-14T09:26:53.435473281+08:00"}, {"delay", 200 + i % 97}},
              {{"time", "2025-03-14T09:36:53.107098249+08:00"}, {"delay", 180 + i % 89}}}},
            {"id", fmt::format("229ff5d1-178f-4bf9-a4c9-{:012x}", i)},
            {"interface", ""},
            {"mptcp", false},
            {"name", name},
            {"routing-mark", 0},
            {"smux", false},
            {"tfo", false},
            {"type", i % 2 ? "Shadowsocks" : "Vmess"},
            {"udp", true},
            {"uot", false},
            {"xudp", i % 2 == 0},
        };
    }
    for (std::string group : {"GLOBAL", "Proxy", "Auto"}) {
        proxies[group] = {{"alive", true}, {"all", names},         {"history", nlohmann::json::array()},
                          {"name", group}, {"now", names.front()}, {"type", "Selector"},
                          {"udp", true}};
    }
    return nlohmann::json{{"proxies", proxies}}.dump();
}

// The baseline: the same request over a plain socket, reading the reply whole.
std::size_t raw_round_trip(const std::string& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        throw std::runtime_error("connect");
    std::string request =
        "GET /proxies HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nConnection: "
        "close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("write");
    }
    std::string reply;
    reply.reserve(8 << 20);
    std::size_t header_end = std::string::npos;
    std::size_t total = std::string::npos;
    char buffer[1 << 16];
    while (total == std::string::npos || reply.size() < total) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        if (header_end == std::string::npos && (header_end = reply.find("\r\n\r\n")) != std::string::npos) {
            auto at = reply.find("Content-Length: ");
            if (at == std::string::npos || at > header_end) throw std::runtime_error("no length");
            total = header_end + 4 + std::stoull(reply.substr(at + 16));
        }
    }
    ::close(fd);
    if (total == std::string::npos || reply.size() < total) throw std::runtime_error("short reply");
    return reply.size();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    // The allocator as the program sets it at start.
    platform::keep_freed_memory_for_reuse();
    controller::testing::FakeController fake;
    std::string body = proxies_body();
    fake.on("GET", "/proxies", {200, body});

    controller::ControllerPluginOptions options;
    options.socket_path = fake.socket_path();
    options.timeout = std::chrono::seconds(30);
    auto mihomo = controller::Mihomo::create(options);
    if (!mihomo) {
        fmt::print(stderr, "{}\n", mihomo.error().text());
        return 1;
    }

    // A parser kept across rounds, as the client keeps its own.
    simdjson::dom::parser dom_parser;
    std::vector<double> ours, raw, socket, decode, simdjson_parse;
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (int round = 0; round < kRounds + 2; ++round) {
        // The client's fetch and decode.
        auto fetch_decode = [&]() -> bool {
            auto t0 = Clock::now();
            auto proxies = runtime::global().block_on((*mihomo)->request_proxies());
            auto t1 = Clock::now();
            if (!proxies || proxies->proxies.size() != kNodes + 3) {
                fmt::print(stderr, "fetch failed: {}\n", proxies ? "wrong count" : proxies.error().text());
                return false;
            }
            if (round >= 2) ours.push_back(ms(t1 - t0));
            return true;
        };
        // The raw round trip: the same request through the same HTTP client,
        // the body kept as bytes.
        std::string held;
        auto raw_fetch = [&]() -> bool {
            auto request = controller::send_controller_request((*mihomo)->current_controller_config(), "GET",
                                                               "/proxies");
            auto t1 = Clock::now();
            auto reply =
                runtime::global().block_on(controller::send_prepared(*request, controller::ReadBody::Always));
            auto t2 = Clock::now();
            if (!reply || reply->body.size() != body.size()) {
                fmt::print(stderr, "raw fetch failed\n");
                return false;
            }
            if (round >= 2) raw.push_back(ms(t2 - t1));
            held = std::move(reply->body);
            return true;
        };
        // Whichever runs first in a round finds the memory the round before
        // gave back and pays for taking it again, so the order alternates.
        bool ok = round % 2 == 0 ? fetch_decode() && raw_fetch() : raw_fetch() && fetch_decode();
        if (!ok) return 1;
        auto t2 = Clock::now();
        raw_round_trip(fake.socket_path());
        auto t3 = Clock::now();
        // The decode and simdjson's parse of the same held bytes take turns
        // at going first as well.
        double decode_ms = 0;
        double simdjson_ms = 0;
        auto run_decode = [&] {
            auto start = Clock::now();
            auto decoded = controller::read_proxies_reply(held, "http://localhost/proxies");
            decode_ms = ms(Clock::now() - start);
            return decoded.has_value() && decoded->proxies.size() == kNodes + 3;
        };
        auto run_simdjson = [&] {
            auto start = Clock::now();
            simdjson::dom::element document;
            auto error = dom_parser.parse(held).get(document);
            simdjson_ms = ms(Clock::now() - start);
            return !error && document.is_object();
        };
        ok = round % 2 == 0 ? run_decode() && run_simdjson() : run_simdjson() && run_decode();
        if (!ok) {
            fmt::print(stderr, "decode failed\n");
            return 1;
        }
        // The first rounds warm the allocator and the page cache.
        if (round < 2) continue;
        socket.push_back(ms(t3 - t2));
        decode.push_back(decode_ms);
        simdjson_parse.push_back(simdjson_ms);
    }
    double ours_ms = median(ours);
    double raw_ms = median(raw);
    double socket_ms = median(socket);
    fmt::print("bench controller_bench reply_size {} bytes\n", body.size());
    fmt::print("bench controller_bench fetch_decode {:.2f} ms\n", ours_ms);
    fmt::print("bench controller_bench raw_round_trip {:.2f} ms\n", raw_ms);
    fmt::print("bench controller_bench decode_only {:.2f} ms\n", median(decode));
    fmt::print("bench controller_bench plain_socket_round_trip {:.2f} ms\n", socket_ms);
    fmt::print("bench controller_bench simdjson_dom_parse {:.2f} ms\n", median(simdjson_parse));
    fmt::print("ratio decode {:.2f} target 2.3\n", ours_ms / raw_ms);
    fmt::print("ratio decode_vs_simdjson {:.2f} target 2.0\n", median(decode) / median(simdjson_parse));
    // For reference, the same over a blocking socket read with no HTTP client
    // at all: the floor under any client.
    fmt::print("bench controller_bench fetch_decode_over_plain_socket {:.2f} times\n", ours_ms / socket_ms);
    return 0;
}
