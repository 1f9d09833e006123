/*
 * Serves scripted HTTPS replies for a fixed set of host names and records what was asked. The
 * constructor builds the parts in the order they depend on each other, ending with a proxy core
 * that sends the role names to loopback; a client from env goes through that proxy with the
 * authority's PEM file. Each request reaches answer, which logs it and looks it up in the table
 * filled by on. One mutex guards table and log, since requests may arrive while a test reads or
 * changes them.
 */
#include "tests/media-unlock/player.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <thread>

#include "libs/media-unlock/client.hpp"

namespace norvane::media_unlock::testing {

namespace {

// The hosts are nested by indentation, four spaces below the two of "hosts:", so both format
// strings must agree. Only names are mapped to loopback; the port comes from the URL, which is why
// at() adds the server's port.
std::string core_config(int mixed_port) {
    std::string config = fmt::format("mixed-port: {}\nlog-level: silent\nstub-core:\n  hosts:\n", mixed_port);
    for (const auto& host : kRoleHosts) config += fmt::format("    {}: 127.0.0.1\n", host);
    return config;
}

}  // namespace

Player::Player() {
    ca_ = std::make_unique<net::testing::TestAuthority>("Service Player Root");
    ca_file_ = (dir_.path() / "player-ca.pem").string();
    net::testing::write_bundle(ca_file_, {ca_->cert_pem()});
    leaf_ = ca_->issue("service player", kRoleHosts, {});
    server_ = std::make_unique<net::testing::TestServer>(
        net::testing::TlsMode::Modern, &leaf_,
        [this](const net::testing::SeenRequest& r) { return answer(r); });
    core_ = std::make_unique<stub_core::testing::CoreUnderTest>(core_config(stub_core::testing::free_port()));
    // Throwing here makes a missing core fail at once instead of as a time-out in every later
    // check.
    if (!core_->ready()) throw std::runtime_error("the stand-in core did not start");
}

Player::~Player() = default;

void Player::on(const std::string& host, const std::string& target, Reply reply) {
    std::lock_guard lock(mutex_);
    table_[{host, target}] = std::move(reply);
}

void Player::reset() {
    std::lock_guard lock(mutex_);
    table_.clear();
    log_.clear();
}

std::vector<Seen> Player::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<Seen> Player::requests_to(const std::string& host) const {
    std::vector<Seen> out;
    for (auto& s : requests())
        if (s.host == host) out.push_back(s);
    return out;
}

std::string Player::at(const std::string& host) const {
    return fmt::format("{}:{}", host, server_->port());
}

UnlockEndpoints Player::endpoints() const {
    UnlockEndpoints e;
    e.bilibili_api = at("bili.test");
    e.chatgpt_web = at("chat.test");
    e.chatgpt_api = at("chatapi.test");
    e.claude_web = at("claude.test");
    e.gemini_web = at("gemini.test");
    e.cdn_provider_web = at("cdn.test");
    e.muse_web = at("muse.test");
    e.muse_auth = at("museauth.test");
    e.social_static = "social.test";
    e.youtube_web = at("youtube.test");
    e.prime_video_web = at("prime.test");
    e.spotify_web = at("spotify.test");
    e.bahamut_web = at("bahamut.test");
    e.netflix_web = at("netflix.test");
    e.speedtest_api = at("fast.test");
    e.speedtest_name = "SpeedTest";
    e.speedtest_token = std::string(kTestSpeedToken);
    e.disney_api = at("disneyapi.test");
    e.disney_web = at("disney.test");
    e.disney_client_token = std::string(kTestDisneyToken);
    e.tiktok_web = at("tiktok.test");
    return e;
}

std::shared_ptr<const CheckEnv> Player::env(std::optional<UnlockEndpoints> endpoints) const {
    auto client = build_unlock_client({proxy_port(), ca_file_});
    if (!client) throw std::runtime_error(client.error().render());
    return std::make_shared<const CheckEnv>(
        CheckEnv{std::move(*client), endpoints.value_or(this->endpoints())});
}

net::testing::Answer Player::answer(const net::testing::SeenRequest& request) {
    // Cuts the target out between the first and last space: "GET /a?b=1 HTTP/1.1" becomes
    // "/a?b=1".
    std::string target = request.request_line.substr(request.request_line.find(' ') + 1);
    target = target.substr(0, target.rfind(' '));
    std::string host = request.header("Host");
    // "bili.test:8443" becomes "bili.test", the form used as table key; without a colon the whole
    // value stays.
    host = host.substr(0, host.rfind(':'));
    std::optional<Reply> reply;
    {
        // The reply is copied out under the lock, so a delay below holds up neither on, reset nor
        // requests. Logging comes before the lookup, so unmatched requests are recorded too.
        std::lock_guard lock(mutex_);
        log_.push_back({host, target, request});
        if (auto it = table_.find({host, target}); it != table_.end()) reply = it->second;
    }
    if (!reply) reply = Reply{404, "the player has no reply for " + host + target};
    if (reply->hang) return net::testing::Answer::silence();
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    std::vector<std::string> headers = reply->headers;
    std::string type = "text/html";
    if (!reply->charset.empty()) type += "; charset=" + reply->charset;
    headers.push_back("Content-Type: " + type);
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", reply->status, status_display(reply->status).substr(4));
    for (const auto& h : headers) head += h + "\r\n";
    // The length counts bytes of the body as given, whatever charset the header claims.
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply->body.size());
    return net::testing::Answer{head + reply->body, false};
}

}  // namespace norvane::media_unlock::testing
