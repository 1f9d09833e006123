#pragma once
// The core's own test of whether a certificate and a private key are given
// as text: the two parse as a key pair the way its TLS library reads one
// (PEM blocks as that library's PEM reader finds them, the first
// "CERTIFICATE" block, the first "PRIVATE KEY" or "... PRIVATE KEY" block,
// and the key belonging to the certificate). When they do not, the core
// opens both as files.

#include <string_view>

namespace norvane::chain {

bool is_inline_key_pair(std::string_view certificate, std::string_view private_key);

}  // namespace norvane::chain
