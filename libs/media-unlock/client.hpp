#pragma once
// The checker's HTTP client: one libcurl multi handle per command call, shared
// by every check of that call, with one cookie store. Every request goes
// through the core's mixed port; the environment's proxy variables are
// ignored, redirects stay on http and https, and bodies are capped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::media_unlock {

inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36";
// A larger body counts as unreadable.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

struct UnlockClientOptions {
    std::uint16_t proxy_port = 0;
    // Trusted roots instead of the platform's (tests use their own authority).
    std::optional<std::filesystem::path> ca_file;
};

struct UnlockRequest {
    std::string method = "GET";
    std::string url;
    // "name: value" lines.
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::optional<std::string> user_agent;
    bool follow_redirects = true;
    std::optional<std::chrono::milliseconds> timeout;
};

struct UnlockResponse {
    std::uint16_t status = 0;
    // The address of the last request of the redirect chain.
    std::string final_url;
    // Header fields of the last answer, names lower-cased, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Absent when the body could not be read (a broken transfer, or over the cap).
    std::optional<std::string> raw_body;

    std::optional<std::string> header(std::string_view lower_name) const;
    // The body decoded by the Content-Type charset (UTF-8 by default), invalid
    // sequences replaced; absent when the body could not be read.
    std::optional<std::string> body_text() const;
};

class UnlockClient {
public:
    ~UnlockClient();
    UnlockClient(const UnlockClient&) = delete;
    UnlockClient& operator=(const UnlockClient&) = delete;

    // Sends one request and waits for its whole answer. A failure means no
    // answer arrived (not sent, connection, proxy, TLS, time-out, too many
    // redirects); its text is libcurl's description without addresses.
    runtime::Task<Result<UnlockResponse>> send(UnlockRequest request) const;
    runtime::Task<Result<UnlockResponse>> get(std::string url) const;

    struct Driver;

private:
    friend Result<std::shared_ptr<UnlockClient>> build_unlock_client(UnlockClientOptions options);
    UnlockClient(UnlockClientOptions options, std::shared_ptr<Driver> driver);
    UnlockClientOptions options_;
    std::string proxy_;
    std::shared_ptr<Driver> driver_;
};

// Fails with "创建代理失败: {}" or "创建HTTP客户端失败: {}".
Result<std::shared_ptr<UnlockClient>> build_unlock_client(UnlockClientOptions options);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_display(std::uint16_t status);

}  // namespace norvane::media_unlock
