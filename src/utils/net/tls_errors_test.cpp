/*
 * Builds failure chains by hand and checks how they are classified and which text the import
 * shows. The messages imitate both libcurl-style sentences and debug names of error variants,
 * because the classifiers look at wording alone.
 */
#include "src/utils/net/tls_errors.hpp"

#include <gtest/gtest.h>

namespace norvane::net {
namespace {

// Takes the messages in reading order, outermost first. The last one becomes the root failure and
// the rest are wrapped around it from back to front, so {"a", "b"} renders as "a: b". At least one
// message is needed, since back() on an empty vector is undefined.
Failure chain(std::initializer_list<std::string> outer_first) {
    std::vector<std::string> links(outer_first);
    Failure f(links.back());
    for (auto it = links.rbegin() + 1; it != links.rend(); ++it) f = std::move(f).context(*it);
    return f;
}

TEST(TlsErrors, ClassifiesFailureChains) {
    struct Case {
        const char* what;
        Failure failure;
        bool protocol_version;
        bool certificate;
    };
    // The first row holds "SSL" as well as "protocol version" and must still not count as a
    // certificate problem. The OCSP row is in capitals, so it passes only if the message is
    // lower-cased before the search.
    const Case cases[] = {
        {"alert from an old server",
         chain({"Request failed",
                "SSL connect error: error:0A00042E:SSL routines::tlsv1 alert protocol version"}),
         true, false},
        {"variant name in the debug text", chain({"Request failed", "AlertReceived(ProtocolVersion)"}), true,
         false},
        {"unknown issuer",
         chain({"Request failed",
                "SSL peer certificate or SSH remote key was not OK: unable to get local issuer"}),
         false, true},
        {"word only in an inner link", chain({"Request failed", "io", "InvalidCertificate(UnknownIssuer)"}),
         false, true},
        {"each listed word counts", chain({"x", "OCSP stapling missing"}), false, true},
        {"refused connection", chain({"Request failed", "Couldn't connect to server: Connection refused"}),
         false, false},
        {"status failure", Failure("request failed with status 404 Not Found"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_protocol_version_error(c.failure), c.protocol_version) << c.what;
        EXPECT_EQ(is_tls_certificate_error(c.failure), c.certificate) << c.what;
    }
}

TEST(TlsErrors, ImportDetailShowsLegacyTextAloneOrTheWholeChain) {
    Failure legacy =
        chain({std::string(kLegacyTlsMessage), "Request failed", "tlsv1 alert protocol version"});
    // The inner "Request failed" and alert texts must not show up in the result.
    EXPECT_EQ(import_failure_detail(legacy), kLegacyTlsMessage);
    // The legacy text is found below other contexts too.
    EXPECT_EQ(import_failure_detail(std::move(legacy).context("outer")), kLegacyTlsMessage);

    Failure refused = chain({"Request failed", "Couldn't connect to server"});
    // Without the marker, the prefix is followed by every link, joined with ": ".
    EXPECT_EQ(import_failure_detail(refused), "导入订阅失败: Request failed: Couldn't connect to server");
    // Letter case matters for the marker.
    EXPECT_EQ(import_failure_detail(Failure("tls 1.0/1.1 only")), "导入订阅失败: tls 1.0/1.1 only");
}

}  // namespace
}  // namespace norvane::net
