#pragma once
// Reading download failures: protocol-version refusals (servers that only
// speak TLS 1.0/1.1), certificate and TLS problems, and the text the
// subscription import shows.

#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::net {

inline constexpr std::string_view kLegacyTlsMessage =
    "Subscription server uses legacy TLS; only TLS 1.2/1.3 is supported. TLS 1.0/1.1 is insecure";
inline constexpr std::string_view kImportFailedPrefix = "导入订阅失败: ";

// True when the failure (with its causes) reports a TLS protocol-version refusal.
bool is_protocol_version_error(const Failure& error);

// True when a link of the chain names a certificate or TLS problem and no link
// is a protocol-version refusal.
bool is_tls_certificate_error(const Failure& error);

// The legacy-TLS text alone when the chain holds it, else the import prefix
// followed by the whole chain.
std::string import_failure_detail(const Failure& error);

}  // namespace norvane::net
