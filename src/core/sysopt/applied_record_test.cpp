/*
 * Checks the record through real files in a temporary folder: one test follows a record from
 * missing to written to removed, the other feeds in bad content and loosened permissions and
 * compares the whole error text.
 */
#include "src/core/sysopt/applied_record.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "src/platform/testing/env_fixture.hpp"

namespace norvane::sysopt {
namespace {

namespace fs = std::filesystem;

TEST(AppliedRecord, KeepsWhatWasTurnedOnInAnOwnerOnlyFileAndRemovesItWhenEmpty) {
    platform::testing::TempDir tmp;
    // The "home" folder does not exist yet, so the write below also has to create it.
    const fs::path file = tmp.path() / "home" / std::string(kAppliedProxyFile);
    EXPECT_TRUE(read_applied_proxies(file).value().empty()) << "a missing record is empty";

    const std::vector<AppliedProxy> both{sysproxy::Sysproxy{"::1", "localhost;<local>", 7897, true},
                                         sysproxy::Autoproxy{"http://127.0.0.1:33331/commands/pac", true}};
    ASSERT_TRUE(write_applied_proxies(file, both));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Equality covers the enable flags too, which are not in the file and are set again on
    // reading.
    EXPECT_EQ(read_applied_proxies(file).value(), both);

    ASSERT_TRUE(write_applied_proxies(file, {}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(read_applied_proxies(file).value().empty());
}

TEST(AppliedRecord, ADamagedOrForeignRecordIsRefusedWithTheReason) {
    platform::testing::TempDir tmp;
    const fs::path file = tmp.path() / std::string(kAppliedProxyFile);
    // The reader's prefix; each case adds only the parser's own reason.
    const std::string where = "\"" + file.string() + "\" is damaged: ";
    struct Case {
        const char* text;
        const char* why;
    };
    // The port rows sit just outside the range on both sides, 65536 and -1. In the rows for a bad
    // field the fields checked before it are valid, so the expected reason is the first one met.
    const Case cases[] = {
        {"", "not JSON"},
        {"{\"proxies\":", "not JSON"},
        {"[]", "\"proxies\" is not a list"},
        {"{\"proxies\":{}}", "\"proxies\" is not a list"},
        {"{\"proxies\":[1]}", "an entry is not an object"},
        {"{\"proxies\":[{\"kind\":\"socks\"}]}", "unknown kind \"socks\""},
        {"{\"proxies\":[{\"kind\":\"fixed\",\"host\":\"h\",\"bypass\":\"\",\"port\":65536}]}",
         "\"port\" is not a port number"},
        {"{\"proxies\":[{\"kind\":\"fixed\",\"host\":\"h\",\"bypass\":\"\",\"port\":-1}]}",
         "\"port\" is not a port number"},
        {"{\"proxies\":[{\"kind\":\"fixed\",\"bypass\":\"\",\"port\":1}]}", "\"host\" is not a text"},
        {"{\"proxies\":[{\"kind\":\"pac\",\"url\":7}]}", "\"url\" is not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        { std::ofstream(file, std::ios::trunc) << c.text; }
        // A file made by a plain stream gets its mode from the umask. It is set to 0600 here, or
        // the refusal for open files could come before the parser sees the text.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        auto read = read_applied_proxies(file);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().render(), where + c.why);
    }

    // Another account could have written one that others may change.
    ASSERT_TRUE(write_applied_proxies(file, {sysproxy::Autoproxy{"http://127.0.0.1:1/commands/pac", true}}));
    // The content is valid this time, so the added group write bit, 0600 to 0620, is the only
    // reason left to refuse.
    fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
    auto open = read_applied_proxies(file);
    ASSERT_FALSE(open);
    // No "is damaged" here: the read fails before the text is parsed.
    EXPECT_EQ(open.error().render(), "\"" + file.string() + "\" is open to other users");
}

}  // namespace
}  // namespace norvane::sysopt
