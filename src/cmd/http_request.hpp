#pragma once
// The request the front-end makes to a panel host through the program.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/runtime/runtime.hpp"
#include "src/utils/net/public_request.hpp"

namespace norvane::cmd {

struct HttpRequestArgs {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<bool> follow_redirects;
    std::optional<std::uint64_t> timeout_secs;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body as UTF-8, invalid sequences replaced.
    std::string data;
    std::string url;
};

// {"status","headers","data","url"}
void write_json(std::string& out, const HttpResponse& response);

// Failures carry the text the page shows, never the URL.
runtime::Task<Result<HttpResponse>> perform_http_request(net::PublicHttpClient client, HttpRequestArgs args);

}  // namespace norvane::cmd
