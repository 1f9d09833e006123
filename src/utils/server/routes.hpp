#pragma once
// The routes of the embedded local server: two hand-over routes that need
// the instance token ("/commands/visible", "/commands/scheme") and the PAC
// script ("/commands/pac"), which needs none. Plain values in and out, so
// the routes do not depend on the HTTP library.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "src/utils/server/state.hpp"

namespace norvane::server {

inline constexpr std::string_view kTokenHeader = "x-instance-token";
// The id a second start sends with each of its hand-over requests.
inline constexpr std::string_view kHandoverIdHeader = "x-handover-id";
inline constexpr std::size_t kMaxHandoverIdLength = 128;
inline constexpr std::string_view kPacContentType = "application/x-ns-proxy-autoconfig";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

struct HttpRequest {
    std::string method;
    // The request target: path and optional query.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header; names match without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 404;
    // Absent: no Content-Type header.
    std::optional<std::string> content_type;
    std::string body;

    friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// True when the Host header names this server as a local client reaches it:
// "127.0.0.1" or "localhost" (any case) with the server's port. Anything
// else, a missing header included, is refused with 403.
bool is_own_host(std::optional<std::string_view> host, std::uint16_t port);

// The template with every "%mixed-port%" replaced by the port's digits.
std::string render_pac_script(std::string_view template_text, std::uint16_t port);

// Leaves lightweight mode or shows the main window, for a second instance;
// does nothing before the application handle is set or the window side is
// installed.
runtime::Task<void> restore_window_for_secondary_instance();

// What the routes read and start. The process's environment reads the
// process-wide state of state.hpp.
struct RouteEnvironment {
    std::function<bool()> app_ready;
    std::function<bool()> core_running;
    std::function<std::optional<PacSource>()> pac_source;
    // Start the work and return at once.
    std::function<void()> restore_window;
    std::function<void(std::string link)> take_deep_link;
};
RouteEnvironment process_route_environment();

// The hand-over ids of the links taken lately. A second start whose answer
// came too late asks again with the same id; its link is taken once. The
// oldest ids give way beyond `capacity`, far more than the starts that can
// be asking at one time.
class TakenHandovers {
public:
    explicit TakenHandovers(std::size_t capacity = 1024) : capacity_(capacity) {}
    // True, and remembered, the first time `id` is seen.
    bool first_time(std::string_view id);

private:
    std::mutex mutex_;
    std::size_t capacity_;
    std::deque<std::string> order_;
};

class EmbeddedRoutes {
public:
    explicit EmbeddedRoutes(std::string token, RouteEnvironment env = process_route_environment());

    // Answers one request. Any method is treated alike; the body is ignored.
    runtime::Task<HttpResponse> handle(HttpRequest request) const;

private:
    // One copy of the token for each route that needs it.
    std::string visible_token_;
    std::string scheme_token_;
    RouteEnvironment env_;
    std::shared_ptr<TakenHandovers> taken_ = std::make_shared<TakenHandovers>();
};

}  // namespace norvane::server
