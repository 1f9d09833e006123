#include "src/config/settings/field_cipher.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "libs/codec/base64.hpp"
#include "src/config/settings/settings_test_support.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::config {
namespace {

using codec::base64_decode;
using codec::base64_encode;
using testing::fixture_cipher;

TEST(FieldCipher, StoredFormIsNonceCiphertextAndTag) {
    auto cipher = fixture_cipher();
    // JSON text of an unset value and of an empty text.
    auto unset = cipher.encrypt_data("null");
    auto empty = cipher.encrypt_data("\"\"");
    ASSERT_TRUE(unset && empty);
    EXPECT_EQ(unset->size(), 44u);
    EXPECT_EQ(empty->size(), 40u);
    EXPECT_EQ(cipher.decrypt_data(*unset), "null");
    EXPECT_EQ(cipher.decrypt_data(*empty), "\"\"");

    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) seen.insert(*cipher.encrypt_data("same"));
    EXPECT_EQ(seen.size(), 8u) << "every encryption draws a new nonce";
}

TEST(FieldCipher, DecryptionFailures) {
    auto cipher = fixture_cipher();
    std::string good = *cipher.encrypt_data("\"secret value\"");
    std::string altered = *base64_decode(good);
    altered[14] ^= 0x01;

    struct Case {
        std::string stored;
        std::string failure;
    };
    std::vector<Case> cases = {
        {"", "Invalid encrypted data"},
        {base64_encode(std::string(11, 'x')), "Invalid encrypted data"},
        {base64_encode(std::string(12, 'x')), "Decryption failed: data shorter than its tag"},
        {base64_encode(std::string(27, 'x')), "Decryption failed: data shorter than its tag"},
        {base64_encode(std::string(28, 'x')),
         "Decryption failed: the data was altered or encrypted with another key"},
        {base64_encode(altered), "Decryption failed: the data was altered or encrypted with another key"},
        {*testing::other_cipher().encrypt_data("\"secret value\""),
         "Decryption failed: the data was altered or encrypted with another key"},
        {"not base64!", "Invalid symbol 32, offset 3."},
    };
    for (const auto& c : cases) {
        auto plain = cipher.decrypt_data(c.stored);
        ASSERT_FALSE(plain) << c.stored;
        EXPECT_EQ(plain.error().render(), c.failure);
        EXPECT_EQ(plain.error().render().find("secret"), std::string::npos);
    }
}

TEST(FieldCipher, KeyProblemsFailBothWays) {
    struct Case {
        KeySource source;
        std::string failure;
    };
    std::vector<Case> cases = {
        {[] { return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(31, 1)); },
         "Invalid Length"},
        {[] { return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(33, 1)); },
         "Invalid Length"},
        {[] {
             return Result<std::vector<std::uint8_t>>(
                 fail("Failed to read encryption key: Permission denied"));
         },
         "Failed to read encryption key: Permission denied"},
    };
    std::string stored = *fixture_cipher().encrypt_data("null");
    for (const auto& c : cases) {
        FieldCipher cipher(c.source);
        EXPECT_EQ(cipher.encrypt_data("null").error().render(), c.failure);
        EXPECT_EQ(cipher.decrypt_data(stored).error().render(), c.failure);
    }
}

TEST(FieldCipher, DecryptedTextMustBeUtf8) {
    auto cipher = fixture_cipher();
    auto plain = cipher.decrypt_data(*cipher.encrypt_data("\xc3\x28"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().render(), "decrypted value is not valid UTF-8");
}

// The home key is made once: tasks that need it at the same first moment all
// end up with the one key that stays in the file, readable by the user only.
TEST(FieldCipher, HomeKeyIsCreatedOnceWithPrivateMode) {
    platform::testing::TempDir data;
    platform::testing::ScopedEnv env("XDG_DATA_HOME", data.path().string());

    constexpr int kThreads = 8;
    std::vector<std::string> stored(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto r = FieldCipher::home_key().encrypt_data("\"v\"");
            stored[i] = r ? *r : r.error().render();
        });
    }
    for (auto& t : threads) t.join();

    auto key_file = data.path() / "com.norvane.pallow" / ".encryption_key";
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
    auto cipher = FieldCipher::home_key();
    for (const auto& s : stored) EXPECT_EQ(cipher.decrypt_data(s), "\"v\"") << s;
}

}  // namespace
}  // namespace norvane::config
