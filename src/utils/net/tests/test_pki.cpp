/*
 * Builds throwaway P-256 certificates in memory with OpenSSL and hands them out as PEM text. A
 * TestAuthority keeps its key and self-signed root for its whole life, and issue() signs a fresh
 * key and certificate with them, so a client that trusts cert_pem() can verify what was issued.
 * write_bundle puts PEM texts into one file, and TempDir supplies a folder that stays registered
 * with the isolation helper until its removal has been tried. Failures caught by check() surface
 * as std::runtime_error.
 */
#include "src/utils/net/tests/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/test-isolation/held_folders.hpp"

namespace norvane::net::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    return key;
}

// The memory BIO owns the bytes that data points to, so they are copied into the string before
// BIO_free.
std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

// The context supplies the keys behind symbolic values: "hash" is computed from the subject's
// public key and "keyid" is taken from the issuer's certificate. So the public key must already be
// set, and the root needs its subject key identifier before it issues anything. X509_add_ext
// stores a copy, which is why ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer. The caller sets the issuer, adds extensions,
// signs last and frees the result; the key stays the caller's too, because the certificate takes
// its own reference.
X509* new_cert(EVP_PKEY* key, const std::string& cn) {
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the positive serial within eight DER bytes, for example 0xFF
    // becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starting an hour back tolerates small clock differences; the end is 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

}  // namespace

struct TestAuthority::Keys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

TestAuthority::TestAuthority(const std::string& common_name) : keys_(new Keys) {
    keys_->key = new_key();
    keys_->cert = new_cert(keys_->key, common_name);
    X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
    add_ext(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so they must all be in place first. X509_sign returns
    // the signature's size, hence the test for above zero.
    check(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "CA signature");
    cert_pem_ = pem_of(keys_->cert);
}

TestAuthority::~TestAuthority() {
    X509_free(keys_->cert);
    EVP_PKEY_free(keys_->key);
    delete keys_;
}

IssuedCert TestAuthority::issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, common_name);
    X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
    add_ext(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, keys_->cert, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert, keys_->cert, NID_authority_key_identifier, "keyid");
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) add_ext(cert, keys_->cert, NID_subject_alt_name, san);
    check(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "certificate signature");
    IssuedCert out{pem_of(cert), pem_of(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

void write_bundle(const std::filesystem::path& path, const std::vector<std::string>& pems) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& pem : pems) out << pem;
    check(static_cast<bool>(out), "bundle write");
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so the string must be writable and is read again
    // after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "norvane-net-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
    path_ = pattern;
    isolation::hold_folder(std::filesystem::path(path_).native());
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw for it.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    isolation::release_folder(std::filesystem::path(path_).native());
}

}  // namespace norvane::net::testing
