/*
 * Pins down the instance record as text and as a file, and the request that a second start sends.
 * Parsing is checked for the values it yields and for the wording and position of its errors, and
 * formatted records are parsed back. The file tests share a fixture with paths under a temporary
 * folder and use the real file system, because kind, mode and owner decide whether a record is
 * accepted. The last test touches no file: it maps argument lists to the target that the hand-over
 * loop in singleton.cpp passes on.
 */
#include "src/utils/singleton/record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "src/platform/testing/env_fixture.hpp"
#include "src/utils/singleton/singleton.hpp"

namespace norvane::singleton {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

TEST(InstanceRecord, ReadsTheWrittenFormAndToleratesWhatTheFormatAllows) {
    struct Case {
        const char* text;
        std::optional<InstanceRecord> expected;  // nullopt: a failure
    };
    // The accepted cases come first. The "port" and "token" inside "extra" sit one level down, so
    // they count neither as duplicates nor as wrong types. 0 and 65535 are the ends of the port's
    // range; 65536 and -1 lie just outside it, and 80.0 fails because it is written as a fraction,
    // though its value is whole.
    const Case cases[] = {
        {R"({"port":8080,"token":"abc"})", InstanceRecord{8080, "abc"}},
        {" { \"token\" : \"abc\" , \"port\" : 0 }\n\t", InstanceRecord{0, "abc"}},
        {R"({"port":65535,"extra":{"port":"x","token":1},"list":[1,{"a":null}],"token":"t"})",
         InstanceRecord{65535, "t"}},
        {R"({"port":1,"token":"\u00e9\n"})", InstanceRecord{1, "\xC3\xA9\n"}},
        {R"({"port":1,"port":2,"token":"t"})", std::nullopt},
        {R"({"port":1,"token":"t","token":"u"})", std::nullopt},
        {R"({"port":65536,"token":"t"})", std::nullopt},
        {R"({"port":-1,"token":"t"})", std::nullopt},
        {R"({"port":80.0,"token":"t"})", std::nullopt},
        {R"({"port":"80","token":"t"})", std::nullopt},
        {R"({"port":80,"token":5})", std::nullopt},
        {R"({"port":80,"token":null})", std::nullopt},
        {R"({"port":[80],"token":"t"})", std::nullopt},
        {R"({"port":80})", std::nullopt},
        {R"({"token":"t"})", std::nullopt},
        {R"({"port":80,"token":"t"} x)", std::nullopt},
        {R"({"port":80,"token":"t"}{})", std::nullopt},
        {R"([80,"t"])", std::nullopt},
        {"", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto record = parse_instance_record(c.text);
        if (c.expected) {
            ASSERT_TRUE(record) << record.error().render();
            EXPECT_EQ(*record, *c.expected);
        } else {
            EXPECT_FALSE(record);
        }
    }
    // Every rejection tells what was found and where: just after the value
    // or key it concerns.
    const std::pair<std::string_view, std::string_view> rejections[] = {
        {"7", "invalid type: integer `7`, expected struct InstanceRecord at line 1 column 1"},
        {"\n  \"abc\"", "invalid type: string \"abc\", expected struct InstanceRecord at line 2 column 7"},
        {"null", "invalid type: null, expected struct InstanceRecord at line 1 column 4"},
        {"-1.5 ", "invalid type: floating point `-1.5`, expected struct InstanceRecord at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct InstanceRecord at line 1 column 4"},
        {R"([80,"t"])", "invalid type: sequence, expected struct InstanceRecord at line 1 column 1"},
        {R"({"port":"80","token":"t"})", "invalid type: string \"80\", expected u16 at line 1 column 12"},
        {R"({"port":65536,"token":"t"})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {R"({"port":[80],"token":"t"})", "invalid type: sequence, expected u16 at line 1 column 9"},
        {R"({"port":80,"token":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
        {R"({"port":80,"token":{}})", "invalid type: map, expected a string at line 1 column 20"},
        {R"({"port":1,"port":2,"token":"t"})", "duplicate field `port` at line 1 column 16"},
        {"{\"port\":7}", "missing field `token` at line 1 column 10"},
        {"{\n\"token\":\"t\"\n}", "missing field `port` at line 3 column 1"},
    };
    // Columns count from 1 to the last character read. In {"port":65536 the final 6 is character
    // 13; a list or object is reported at its opening bracket, so {"port":[ gives 9. A missing
    // member is known only at the closing brace. {"port":-1} also lacks a token, yet the bad port
    // is reported, since it is met first.
    for (const auto& [text, message] : rejections) {
        auto record = parse_instance_record(text);
        ASSERT_FALSE(record) << text;
        EXPECT_EQ(record.error().render(), "invalid singleton record: " + std::string(message)) << text;
    }
}

TEST(InstanceRecord, IsWrittenCompactPortFirstAndReadsBack) {
    // A quote, a backslash and a control character must each be escaped in JSON, so the round trip
    // proves that writer and parser agree on escapes. Invalid UTF-8 could not serve here: as the
    // check on byte FF shows, it comes back as U+FFFD.
    InstanceRecord record{4711, "quote\" and \\ and \x01"};
    EXPECT_EQ(format_instance_record({8080, "ab"}), R"({"port":8080,"token":"ab"})");
    // Bytes that are no text cannot stop the record from being written.
    EXPECT_EQ(format_instance_record({1, "a\xFF"}), "{\"port\":1,\"token\":\"a\xEF\xBF\xBD\"}");
    auto back = parse_instance_record(format_instance_record(record));
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, record);
}

TEST(InstanceToken, IsSixtyFourLowercaseHexDigitsAndFreshEachTime) {
    auto a = generate_instance_token();
    auto b = generate_instance_token();
    ASSERT_TRUE(a && b);
    // regex_match has to cover the whole string, so a longer token fails too: 32 bytes at two
    // digits each give exactly 64.
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}"))) << *a;
    EXPECT_NE(*a, *b);
}

class RecordFile : public ::testing::Test {
protected:
    // Must stay declared before the two paths: members are initialized in declaration order, and
    // both are built from it.
    TempDir tmp_;
    fs::path home_ = tmp_.path() / "home";
    fs::path record_ = home_ / "singleton-instance.json";
};

TEST_F(RecordFile, IsReplacedAsAPrivateFileWithoutLeavingTemporaryFiles) {
    // Nothing here has created home_, so this first write also shows that the missing parent
    // folder gets made. The second write then covers replacing an existing record.
    ASSERT_TRUE(write_instance_record(record_, {1, "old"}));
    ::chmod(record_.c_str(), 0600);
    ASSERT_TRUE(write_instance_record(record_, {2, "new"}));
    struct stat st {};
    ASSERT_EQ(::stat(record_.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so those must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto back = read_instance_record(record_);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, (InstanceRecord{2, "new"}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"singleton-instance.json"});
}

TEST_F(RecordFile, RefusesFilesThatAreNotPrivateOrdinaryFilesOfTheUser) {
    fs::create_directories(home_);
    // A valid, private record outside home_. The link and the copy made from it can therefore be
    // refused only for being a link or for their mode, not for their content.
    const fs::path elsewhere = tmp_.path() / "planted.json";
    std::ofstream(elsewhere) << R"({"port":1,"token":"t"})";
    ::chmod(elsewhere.c_str(), 0600);
    struct Case {
        const char* what;
        std::function<void()> plant;
        // When empty, only the refusal is checked and not its wording.
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "failed to open private current-user file: No such file or directory"},
        {"a link", [&] { fs::create_symlink(elsewhere, record_); },
         "singleton record is not an ordinary file"},
        {"a folder", [&] { fs::create_directory(record_); }, "singleton record is not an ordinary file"},
        {"a FIFO", [&] { ::mkfifo(record_.c_str(), 0600); }, "singleton record is not an ordinary file"},
        {"open to others",
         [&] {
             fs::copy_file(elsewhere, record_);
             ::chmod(record_.c_str(), 0644);
         },
         "singleton record is open to other users"},
        {"empty",
         [&] {
             // The mode is set explicitly afterwards because the umask decides what a new file
             // gets; with 0600 the refusal comes from the missing content.
             std::ofstream(record_).close();
             ::chmod(record_.c_str(), 0600);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case planted, whatever its kind. A link is removed without
        // following it, so the file it points to survives for the later copy.
        fs::remove_all(record_);
        c.plant();
        // For the FIFO case this must return at once: a plain blocking open for reading would wait
        // for a writer that never comes.
        auto record = read_instance_record(record_);
        ASSERT_FALSE(record);
        if (!c.failure.empty()) EXPECT_EQ(record.error().render(), c.failure);
    }
}

TEST_F(RecordFile, OfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another user";
    ASSERT_TRUE(write_instance_record(record_, {1, "t"}));
    // Root can normally open the file whoever owns it, so the refusal has to come from comparing
    // the owner with the effective user, here 0.
    ASSERT_EQ(::chown(record_.c_str(), 65534, 65534), 0);
    auto record = read_instance_record(record_);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().render(), "singleton record belongs to a different user");
}

TEST(HandOverTarget, SendsALinkOnlyForArgumentsOfTheAppsSchemes) {
    struct Case {
        std::vector<std::string> args;
        std::string target;
    };
    // Only the second argument is examined, so a link after "--silent" is not sent. The scheme
    // must match in full and in case: "Clash:" and "quorvelx:" do not count. The link is
    // form-encoded into one parameter: "clash:" becomes "clash%3A" and a space becomes "+", which
    // keeps its own "?" and "=" from being read as part of the target.
    const Case cases[] = {
        {{"norvane"}, "/commands/visible"},
        {{}, "/commands/visible"},
        {{"norvane", "clash://install-config?url=https://a.example/s x"},
         "/commands/scheme?param=clash%3A%2F%2Finstall-config%3Furl%3Dhttps%3A%2F%2Fa.example%2Fs+x"},
        {{"norvane", "clash:"}, "/commands/scheme?param=clash%3A"},
        {{"norvane", "Clash://x"}, "/commands/visible"},
        {{"norvane", "quorvel://install-config?url=x"},
         "/commands/scheme?param=quorvel%3A%2F%2Finstall-config%3Furl%3Dx"},
        {{"norvane", "quorvelx://x"}, "/commands/visible"},
        {{"norvane", "--silent", "clash://x"}, "/commands/visible"},
    };
    for (const auto& c : cases) EXPECT_EQ(handover_target(c.args), c.target);
}

}  // namespace
}  // namespace norvane::singleton
