#pragma once
// Small controller replies: the delay of one test, the error body of a
// failed request and the core's version.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/controller/model/other_fields.hpp"
#include "libs/runtime/failure.hpp"

namespace norvane::controller {

// The body of a successful delay test; 0 stands for a test that did not succeed.
struct ProxyDelay {
    std::uint32_t delay = 0;
    friend bool operator==(const ProxyDelay&, const ProxyDelay&) = default;
};

// Reads a 2xx delay-test body; a failure is the decoding failure naming url.
Result<ProxyDelay> deserialize_proxy_delay_reply(std::string_view body, std::string_view url);
// {"delay":N}
std::string proxy_delay_to_json(const ProxyDelay& delay);

// The body of a reply outside 200-299.
struct ErrorResponse {
    std::string message;
    friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

Result<ErrorResponse> parse_error_response_body(std::string_view body, std::string_view url);

// GET "/version".
struct MihomoVersion {
    bool meta = false;
    std::string version;
    OtherFields other_fields;
    friend bool operator==(const MihomoVersion&, const MihomoVersion&) = default;
};

Result<MihomoVersion> deserialize_version_reply(std::string_view body, std::string_view url);
void serialize_version_json(std::string& out, const MihomoVersion& version);

}  // namespace norvane::controller
