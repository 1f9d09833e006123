/*
 * Tests the two signature checks of the updater against signatures made by the real minisign tool.
 * Each signature comes from a throwaway SigningKey and goes to verify_minisign_signature, which
 * hands back the trusted comment, or to verify_artifact_signature, which also compares the version
 * named in that comment with the expected one. The failure cases change one thing at a time: the
 * data, the key, the comment or the version.
 */
#include "src/core/updater/signature.hpp"

#include <gtest/gtest.h>

#include "libs/codec/base64.hpp"
#include "src/core/updater/tests/update_fixture.hpp"

namespace norvane::updater {
namespace {

TEST(Minisign, PrehashedAndLegacySignaturesAndTheirFaults) {
    net::testing::TempDir dir, other_dir;
    testing::SigningKey key(dir.path()), other(other_dir.path());
    const std::string data = "package bytes";

    for (bool legacy : {false, true}) {
        // The comment says v2.5.11 while the artifact check below expects 2.5.11, so a leading v
        // must not count as a difference.
        auto sig = key.sign(data, "timestamp:1\tversion:v2.5.11", legacy);
        // The added space and newline show that whitespace around the base64 text does not stop
        // verification.
        auto comment = verify_minisign_signature(key.public_text(), " " + sig + "\n", data);
        ASSERT_TRUE(comment) << comment.error().render();
        EXPECT_EQ(*comment, "timestamp:1\tversion:v2.5.11");
        EXPECT_TRUE(verify_artifact_signature(key.public_text(), sig, "2.5.11", data));
        EXPECT_EQ(verify_minisign_signature(key.public_text(), sig, data + "!").error().message(),
                  "signature mismatch");
    }

    // Another key, and a trusted comment edited after signing.
    auto theirs = other.sign(data, "version:2.5.11");
    EXPECT_EQ(verify_minisign_signature(key.public_text(), theirs, data).error().message(),
              "signature mismatch");
    auto document = *codec::base64_decode(key.sign(data, "version:2.5.11"));
    auto edited = document;
    // Both texts are 14 characters long, so only the last digit of the version changes and the
    // layout of the document stays intact.
    edited.replace(edited.find("version:2.5.11"), 14, "version:2.5.12");
    EXPECT_EQ(
        verify_minisign_signature(key.public_text(), codec::base64_encode(edited), data).error().message(),
        "signature mismatch");

    struct Case {
        std::string comment;
        std::string error;
    };
    // The space in "version: 2.5.11" is kept as part of the version, hence the gap in "signed for
    // v 2.5.11". An empty error means the check must pass, as it does with 2.5.11 first and 2.5.12
    // second.
    for (const Case& c :
         {Case{"version:2.5.12", "signed for v2.5.12"}, Case{"version: 2.5.11", "signed for v 2.5.11"},
          Case{"timestamp:1\tfile:x", "artifact signature carries no version"},
          Case{"version:2.5.11\tversion:2.5.12", ""}}) {
        auto checked =
            verify_artifact_signature(key.public_text(), key.sign(data, c.comment), "2.5.11", data);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.comment;
        } else {
            ASSERT_FALSE(checked) << c.comment;
            EXPECT_EQ(checked.error().render(), c.error);
        }
    }
}

}  // namespace
}  // namespace norvane::updater
