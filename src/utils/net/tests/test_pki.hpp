#pragma once
// Throwaway certificate authorities for tests, made at test start with the
// OpenSSL API: a self-signed root and the server certificates it issues.

#include <filesystem>
#include <string>
#include <vector>

namespace norvane::net::testing {

struct IssuedCert {
    std::string cert_pem;
    std::string key_pem;
};

class TestAuthority {
public:
    explicit TestAuthority(const std::string& common_name);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    const std::string& cert_pem() const { return cert_pem_; }
    // A server certificate for the given DNS names and IP addresses.
    IssuedCert issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                     const std::vector<std::string>& ip_addresses) const;
    // The usual loopback server: "localhost" and 127.0.0.1.
    IssuedCert issue_loopback() const { return issue("localhost", {"localhost"}, {"127.0.0.1"}); }

private:
    struct Keys;
    Keys* keys_;
    std::string cert_pem_;
};

// Writes the concatenated PEM texts to `path`.
void write_bundle(const std::filesystem::path& path, const std::vector<std::string>& pems);

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace norvane::net::testing
