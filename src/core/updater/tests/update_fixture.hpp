#pragma once
// A loopback update service for the updater tests: a throwaway minisign key
// made with the `minisign` tool, a test CA whose certificate covers
// "*.norvane-test.localhost", and an HTTPS server that serves line lists,
// manifests and packages with switchable faults.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/updater/updater.hpp"
#include "src/utils/net/tests/test_pki.hpp"
#include "src/utils/net/tests/test_servers.hpp"

namespace norvane::updater::testing {

// A key pair of the minisign tool in a folder of its own.
class SigningKey {
public:
    explicit SigningKey(const std::filesystem::path& dir);
    // Base64 of the public key document (the form the updater is configured with).
    const std::string& public_text() const { return public_text_; }
    // Base64 of the signature document over `data`.
    std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const;

private:
    std::filesystem::path dir_;
    std::string public_text_;
};

// What the server does with one path.
struct Route {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;
    // Faults of a package route.
    bool ignore_range = false;                 // answers 200 with the whole body to a range request
    std::size_t stall_after = SIZE_MAX;        // sends this many body bytes, then holds the connection
    std::size_t cut_after = SIZE_MAX;          // sends this many body bytes, then closes (short body)
    std::string extra;                         // bytes sent beyond the body (long body)
    std::size_t trickle_piece = 0;             // sends the body in pieces of this size...
    std::chrono::milliseconds trickle_gap{0};  // ...with this gap before each
    std::string redirect_to;                   // answers 302 with this Location
    bool wrong_range = false;                  // answers a range request with 206 and the bytes one further on
    bool always_partial = false;               // answers a request without a range with 206 and the whole file
};

class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();

    // The home folder of the test (XDG_DATA_HOME points into it).
    const std::filesystem::path& home() const { return home_.path(); }
    const SigningKey& key() const { return *key_; }
    const std::filesystem::path& roots_file() const { return roots_file_; }
    std::uint16_t port() const { return server_->port(); }
    // "https://smart.norvane-test.localhost:<port>/app-update" and the like.
    std::string base(std::string_view host_label) const;

    void set(const std::string& path, Route route);
    void remove(const std::string& path);
    std::vector<net::testing::SeenRequest> requests() const { return server_->requests(); }
    // Requests whose target path is `path`.
    std::vector<net::testing::SeenRequest> requests_for(const std::string& path) const;

    // Settings for an updater against this server (running version `running`).
    UpdaterSettings settings(const std::string& running = "2.5.10") const;

    // A signed envelope {payload, signature} over the JSON text.
    nlohmann::json envelope(const std::string& payload_text) const;
    // Serves a signed manifest of `version` whose package is `package`.
    struct Release {
        std::string version = "2.6.0";
        std::string pub_date = "2026-12-01";
        std::string min_supported;
        std::uint32_t percent = 100;
        std::string seed = "seed";
        std::string notes;
        std::string package;
        std::string package_path = "pkg/norvane-2.6.0.bin";
        // The trusted comment of the package signature; empty: "version:{version}".
        std::string package_comment;
        std::string sha256;  // empty: the package's own
    };
    void publish(const Release& release);
    static std::string sha256_hex(std::string_view bytes);

private:
    net::testing::TempDir home_;
    net::testing::TempDir keys_;
    std::unique_ptr<SigningKey> key_;
    std::unique_ptr<net::testing::TestAuthority> authority_;
    net::testing::IssuedCert cert_;
    std::filesystem::path roots_file_;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::unique_ptr<net::testing::TestServer> server_;
    std::string saved_xdg_;
};

// Runs a task to its end on the global runtime.
template <class T>
T run(runtime::Task<T> task) {
    return runtime::global().block_on(std::move(task));
}

}  // namespace norvane::updater::testing
