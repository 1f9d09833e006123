/*
 * Checks is_inline_key_pair against a table of certificate and key texts, some taken from shared
 * PEM constants and some broken on purpose. Accepted rows cover what the PEM reader tolerates,
 * while refused rows show that one failing step, from block search to key match, makes the whole
 * pair count as not inline.
 */
#include "src/enhance/chain/key_pair.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/enhance/chain/test_key_pair.hpp"

namespace norvane::chain {
namespace {

using namespace testing;

TEST(InlineKeyPair, IsTextOnlyWhenTheTwoParseAsAPair) {
    const std::string cert(kCertificate), key(kPrivateKey);
    // The certificate with its lines ending as `ending` does.
    auto lines_ending = [&](std::string_view ending) {
        std::string out;
        for (char c : cert) out += c == '\n' ? std::string(ending) : std::string(1, c);
        return out;
    };
    struct Case {
        const char* name;
        std::string certificate, private_key;
        bool inline_pair;
    };
    // With CR CR LF one carriage return stays on the type line, which then does not end in dashes,
    // so no block is found. QR== decodes loosely to bytes that are no certificate, and the valid
    // one after it is not tried because the first CERTIFICATE block decides.
    const Case cases[] = {
        {"the pair", cert, key, true},
        {"the key as SEC 1", cert, std::string(kPrivateKeySec1), true},
        {"text around the blocks", "# mine\n" + cert + "trailing words\n", "x\n" + key, true},
        {"another block before the key", cert, cert + key, true},
        {"a key of another certificate", cert, std::string(kOtherPrivateKey), false},
        {"swapped", key, cert, false},
        {"a curve the core does not take", std::string(kK1Certificate), std::string(kK1PrivateKey), false},
        {"PEM armour leading to a path", "-----BEGIN/../../.ssh/id_ed25519", "-----BEGIN/../../x", false},
        {"a broken body", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", key, false},
        {"an end line of another type",
         "-----BEGIN CERTIFICATE-----\n" + cert.substr(28, cert.find("-----END") - 28) +
             "-----END KEY-----\n",
         key, false},
        {"lines ending in CR LF", lines_ending("\r\n"), key, true},
        {"lines ending in CR CR LF", lines_ending("\r\r\n"), key, false},
        {"a type line ending in CR without a line break", "-----BEGIN CERTIFICATE-----\r", key, false},
        {"a first certificate the core cannot read, in loose base64",
         "-----BEGIN CERTIFICATE-----\nQR==\n-----END CERTIFICATE-----\n" + cert, key, false},
        {"paths", "c.pem", "k.pem", false},
        {"empty", "", "", false},
    };
    // The name is printed on a mismatch, and EXPECT_EQ lets the later rows still run.
    for (const auto& c : cases)
        EXPECT_EQ(is_inline_key_pair(c.certificate, c.private_key), c.inline_pair) << c.name;
}

}  // namespace
}  // namespace norvane::chain
