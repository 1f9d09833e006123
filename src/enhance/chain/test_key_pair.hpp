#pragma once
// Key pairs for tests: a self-signed certificate on P-256 with its key (as
// PKCS #8 and as SEC 1), a key that belongs to no certificate here, and a
// pair on secp256k1, a curve the core's TLS library does not take, and a
// certificate only OpenSSL reads.

#include <string_view>

namespace norvane::chain::testing {

inline constexpr std::string_view kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBhTCCASugAwIBAgIUStGxU3YGl7pOArSu80m+9A/sqe8wCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMbm9ydmFuZS10ZXN0MCAXDTI2MTIxOTEwMDk0MloYDzIxMjYx
MTI1MTAwOTQyWjAXMRUwEwYDVQQDDAxub3J2YW5lLXRlc3QwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAASlvgm4ONepffNoOfFsiMKp0z7SI+595HzREreZ6XNz7+CV
UzLth+QPICPXhiaM/KIHq4BF24R/Qx0YZFKn59u2o1MwUTAdBgNVHQ4EFgQUVfj7
0L+MHNulm2lSAlDqFXWCCv0wHwYDVR0jBBgwFoAUVfj70L+MHNulm2lSAlDqFXWC
Cv0wDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEA2RAzGJTfGjey
24NQz0HaygsMjW/RO4/TTeLoUeQ0e4ICIGkZ++PMB+BbU0zv25AJPjDGrs3pKpm+
2Twd50BIFGy0
-----END CERTIFICATE-----
)";
inline constexpr std::string_view kPrivateKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgOgJ839+zx2/78jtn
bDmz1W4hl88QmcaiJm21RgDefR2hRANCAASlvgm4ONepffNoOfFsiMKp0z7SI+59
5HzREreZ6XNz7+CVUzLth+QPICPXhiaM/KIHq4BF24R/Qx0YZFKn59u2
-----END PRIVATE KEY-----
)";
inline constexpr std::string_view kPrivateKeySec1 = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIDoCfN/fs8dv+/I7Z2w5s9VuIZfPEJnGoiZttUYA3n0doAoGCCqGSM49
AwEHoUQDQgAEpb4JuDjXqX3zaDnxbIjCqdM+0iPufeR80RK3melzc+/glVMy7Yfk
DyAj14YmjPyiB6uARduEf0MdGGRSp+fbtg==
-----END EC PRIVATE KEY-----
)";
inline constexpr std::string_view kOtherPrivateKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgMtAqTRYO9WHqDjHD
lhFSgTFXQrkBbiyo0au9OSIHoVehRANCAASmi7CWLtH8AO/DbnzQ8zV7r+O4/iIW
t+fE2D8VCgUUKPglIvLX6LLd69Bjs9bwjxJcUY7jzeur/9W6eR1yMqkQ
-----END PRIVATE KEY-----
)";
inline constexpr std::string_view kK1Certificate = R"(-----BEGIN CERTIFICATE-----
MIIBbjCCARSgAwIBAgIUbbX6/yxJk+xdz/kP9yavZMzfCn8wCgYIKoZIzj0EAwIw
DTELMAkGA1UEAwwCazEwIBcNMjYxMjE5MTAwOTQ2WhgPMjEyNjExMjUxMDA5NDZa
MA0xCzAJBgNVBAMMAmsxMFYwEAYHKoZIzj0CAQYFK4EEAAoDQgAEM2+i4L6Jz0bK
7q+sHx0VrjfEzm/ZT0kkEGE1aCoVC4n9uqiQBqAjKvaLYoVPBkx/9lSVY4y2CCGI
96ts5o4V/aNTMFEwHQYDVR0OBBYEFPNf/KvAUP7XtqPbuJkZepi8a5UCMB8GA1Ud
IwQYMBaAFPNf/KvAUP7XtqPbuJkZepi8a5UCMA8GA1UdEwEB/wQFMAMBAf8wCgYI
KoZIzj0EAwIDSAAwRQIgS6Sj3BeyYCHLhXASjAIc/cOAIKjeGnTXZ8pnJQshPt8C
IQDdP2lm/aELQIv6mofhgZNKTHzCaz25tUx8TytpVq+x8Q==
-----END CERTIFICATE-----
)";
inline constexpr std::string_view kK1PrivateKey = R"(-----BEGIN PRIVATE KEY-----
MIGEAgEAMBAGByqGSM49AgEGBSuBBAAKBG0wawIBAQQgYgi+yPMuKwuVdKBXY0Zp
FFLkg+Yegd2CE10URpeRLwChRANCAAQzb6LgvonPRsrur6wfHRWuN8TOb9lPSSQQ
YTVoKhULif26qJAGoCMq9otihU8GTH/2VJVjjLYIIYj3q2zmjhX9
-----END PRIVATE KEY-----
)";

// kCertificate with its basic constraints twice: OpenSSL reads it, the
// core's certificate reader refuses a certificate with an extension twice.
inline constexpr std::string_view kDuplicateExtensionCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBljCCATygAwIBAgIUStGxU3YGl7pOArSu80m+9A/sqe8wCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMbm9ydmFuZS10ZXN0MCAXDTI2MTIxOTEwMDk0MloYDzIxMjYx
MTI1MTAwOTQyWjAXMRUwEwYDVQQDDAxub3J2YW5lLXRlc3QwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAASlvgm4ONepffNoOfFsiMKp0z7SI+595HzREreZ6XNz7+CV
UzLth+QPICPXhiaM/KIHq4BF24R/Qx0YZFKn59u2o2QwYjAdBgNVHQ4EFgQUVfj7
0L+MHNulm2lSAlDqFXWCCv0wHwYDVR0jBBgwFoAUVfj70L+MHNulm2lSAlDqFXWC
Cv0wDwYDVR0TAQH/BAUwAwEB/zAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMC
A0gAMEUCIQDZEDMYlN8aN7Lbg1DPQdrKCwyNb9E7j9NN4uhR5DR7ggIgaRn748wH
4FtTTO/bkAk+MMauzekqmb7ZPB3nQEgUbLQ=
-----END CERTIFICATE-----
)";

}  // namespace norvane::chain::testing
