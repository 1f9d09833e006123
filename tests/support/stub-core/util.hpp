#pragma once
// Small helpers shared by the stand-in core's parts: time stamps, ids,
// percent-decoding and the core's JSON text conventions.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::stub_core {

// "2006-01-02T15:04:05.999999999Z" with trailing zeros of the fraction dropped.
std::string rfc3339_nano(std::chrono::system_clock::time_point t);
// "2006-01-02T15:04:05.000000000Z", always nine digits (log lines).
std::string rfc3339_fixed(std::chrono::system_clock::time_point t);
// "15:04:05" in local time (structured log events).
std::string clock_time(std::chrono::system_clock::time_point t);

// A random version-4 UUID in its 36-character lower-case form.
std::string uuid_v4();

// Percent-decodes a path segment or query component; `plus_as_space` for
// form-encoded query values. Malformed escapes are kept as they are.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Splits "a=1&b=2" into decoded pairs in their order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// The first value of `key` in a parsed query, or nothing.
const std::string* query_value(const std::vector<std::pair<std::string, std::string>>& query,
                               std::string_view key);

std::string to_lower(std::string_view text);

// The operating system's text of an errno value the way the core prints it
// (first letter in lower case, e.g. "no such file or directory").
std::string os_error_text(int err);

// One JSON value as the core writes it: compact, with <, > and & escaped
// (\u003c...) and invalid UTF-8 replaced.
std::string core_json(const nlohmann::ordered_json& value);

// Whether a host (name or address literal) is on the loopback network:
// 127.0.0.0/8, ::1, "localhost" and names below ".localhost".
bool is_loopback_host(std::string_view host);

}  // namespace norvane::stub_core
