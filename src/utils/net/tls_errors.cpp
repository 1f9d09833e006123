/*
 * Classifies download failures by searching their text for telling words, walking from the
 * outermost link inwards through cause(). The protocol-version test takes precedence over the
 * certificate test, and the import text is built from the same chain.
 */
#include "src/utils/net/tls_errors.hpp"

#include <array>

namespace norvane::net {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool is_protocol_version_error(const Failure& error) {
    std::string text = ascii_lower(error.render());
    return text.find("protocolversion") != std::string::npos ||
           text.find("protocol version") != std::string::npos;
}

bool is_tls_certificate_error(const Failure& error) {
    // The whole chain has to pass this test before any word is tried: "SSL routines::tlsv1 alert
    // protocol version" contains "ssl" and would otherwise count as a certificate problem.
    for (const Failure* link = &error; link; link = link->cause())
        if (is_protocol_version_error(*link)) return false;
    static constexpr std::array<std::string_view, 11> kWords = {
        "certificate", "cert", "tls", "ssl",    "openssl",      "webpki",
        "revocation",  "ocsp", "crl", "issuer", "unknownissuer"};
    for (const Failure* link = &error; link; link = link->cause()) {
        std::string message = ascii_lower(link->message());
        for (auto word : kWords)
            if (message.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string import_failure_detail(const Failure& error) {
    // The search is case-sensitive and matches a part of kLegacyTlsMessage; the contexts around
    // the matching link are dropped.
    for (const Failure* link = &error; link; link = link->cause())
        if (link->message().find("TLS 1.0/1.1") != std::string::npos) return link->message();
    return std::string(kImportFailedPrefix) + error.render();
}

}  // namespace norvane::net
