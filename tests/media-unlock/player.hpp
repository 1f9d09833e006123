#pragma once
// The service player: one HTTPS server for every role host (a test authority
// and one leaf naming them all), answering from a per-test table and logging
// each request, reached through the stand-in core whose host map sends the
// role names to it.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/media-unlock/checks.hpp"
#include "src/utils/net/tests/test_servers.hpp"
#include "tests/support/stub-core/testing/harness.hpp"

namespace norvane::media_unlock::testing {

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    // The Content-Type charset; the body is sent as given.
    std::string charset;
    std::chrono::milliseconds delay{0};
    // Never answers; the connection stays open.
    bool hang = false;
};

struct Seen {
    std::string host;  // without the port
    std::string target;
    net::testing::SeenRequest request;
};

class Player {
public:
    Player();
    ~Player();

    // The answer for a host (without the port) and a request target ("/path?query").
    void on(const std::string& host, const std::string& target, Reply reply);
    // Forgets the table and the log.
    void reset();
    std::vector<Seen> requests() const;
    std::vector<Seen> requests_to(const std::string& host) const;

    // The endpoints with every role host on the player; tokens set to test values.
    UnlockEndpoints endpoints() const;
    // "host:port" of a role name on the player.
    std::string at(const std::string& host) const;
    std::uint16_t proxy_port() const { return static_cast<std::uint16_t>(core_->mixed_port()); }
    const std::string& ca_file() const { return ca_file_; }
    // A client of a new command run.
    std::shared_ptr<const CheckEnv> env(std::optional<UnlockEndpoints> endpoints = std::nullopt) const;

private:
    net::testing::Answer answer(const net::testing::SeenRequest& request);

    net::testing::TempDir dir_;
    std::unique_ptr<net::testing::TestAuthority> ca_;
    std::string ca_file_;
    net::testing::IssuedCert leaf_;
    std::unique_ptr<net::testing::TestServer> server_;
    std::unique_ptr<stub_core::testing::CoreUnderTest> core_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Reply> table_;
    std::vector<Seen> log_;
};

// Role names used by the tests.
inline const std::vector<std::string> kRoleHosts = {
    "bili.test",    "chat.test",     "chatapi.test",   "claude.test", "gemini.test",     "cdn.test",
    "muse.test",    "museauth.test", "youtube.test",   "prime.test",  "spotify.test",    "bahamut.test",
    "netflix.test", "fast.test",     "disneyapi.test", "disney.test", "www.disney.test", "tiktok.test"};

inline constexpr std::string_view kTestSpeedToken = "TESTTOKENspeed0000000000000000ab";
inline constexpr std::string_view kTestDisneyToken = "test-disney-client-token";

}  // namespace norvane::media_unlock::testing
