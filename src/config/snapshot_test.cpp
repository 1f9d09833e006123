/*
 * Checks capture and restore against real files in a temporary home folder. The cases cover a full
 * round trip, a capture that must fail, and a restore in which some entries fail and others must
 * still go through. Failures are provoked by putting folders where files are expected.
 */
#include "src/config/snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/platform/testing/temp_home.hpp"

namespace norvane::config {
namespace {

namespace fs = std::filesystem;
using namespace platform::testing;

class SnapshotTest : public ::testing::Test {
protected:
    TempHome temp_;
    // Refers into temp_, so temp_ has to stay declared before it.
    TempDir& data_ = temp_.data;
    fs::path home_ = temp_.home;
};

TEST_F(SnapshotTest, RestoreBringsBackBytesAndRemovesNewFiles) {
    // The CR LF pair and the byte FF, which is not valid UTF-8, show that nothing normalises or
    // decodes the contents on the way.
    write_file(home_ / "config.yaml", "a: 1\r\n\xFF");
    write_file(home_ / "pallow.yaml", "");
    auto snap = run(capture_config_snapshot());
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->entries.size(), 3u);
    EXPECT_EQ(snap->entries[0].path, home_ / "config.yaml");
    // An empty file is captured as an empty string, which differs from the absent contents of the
    // third entry.
    EXPECT_EQ(snap->entries[1].contents, "");
    EXPECT_EQ(snap->entries[2].path, home_ / "quorvel.yaml");
    EXPECT_FALSE(snap->entries[2].contents);

    write_file(home_ / "config.yaml", "changed");
    fs::remove(home_ / "pallow.yaml");
    write_file(home_ / "quorvel.yaml", "created by the failed change");
    // The snapshot is passed as a copy because restoring consumes its argument, and it is needed
    // again below.
    ASSERT_TRUE(run(restore_config_snapshot(*snap)));
    EXPECT_EQ(read_file(home_ / "config.yaml"), "a: 1\r\n\xFF");
    EXPECT_TRUE(fs::exists(home_ / "pallow.yaml"));
    EXPECT_EQ(read_file(home_ / "pallow.yaml"), "");
    EXPECT_FALSE(fs::exists(home_ / "quorvel.yaml"));

    // Restoring an unchanged state rewrites identical bytes.
    ASSERT_TRUE(run(restore_config_snapshot(*snap)));
    EXPECT_EQ(read_file(home_ / "config.yaml"), "a: 1\r\n\xFF");
}

TEST_F(SnapshotTest, UnreadableFileFailsTheCapture) {
    // A folder can be opened read-only but not read, so the capture fails in the read. The missing
    // config.yaml before it is no failure.
    fs::create_directories(home_ / "pallow.yaml");
    auto snap = run(capture_config_snapshot());
    ASSERT_FALSE(snap);
    EXPECT_TRUE(
        snap.error().render().starts_with("failed to snapshot " + (home_ / "pallow.yaml").string() + ": "))
        << snap.error().render();
}

TEST_F(SnapshotTest, RestoreVisitsEveryEntryAndReportsEachFailure) {
    fs::create_directories(home_);
    ConfigSnapshot snap;
    // The good entry stands between the two bad ones, so it is restored only if the loop goes on
    // after a failure. The last entry has no contents and so takes the removal branch.
    snap.entries = {
        {home_ / "blocked-a", std::string("x")},
        {home_ / "ok.yaml", std::string("restored")},
        {home_ / "blocked-b", std::nullopt},
    };
    // A folder where a file should go: the write and the removal both fail.
    fs::create_directories(home_ / "blocked-a");
    fs::create_directories(home_ / "blocked-b");
    auto restored = run(restore_config_snapshot(snap));
    ASSERT_FALSE(restored);
    std::string text = restored.error().render();
    std::string a = (home_ / "blocked-a").string() + ": ";
    // The leading separator shows that this failure was appended after the first one.
    std::string b = "; " + (home_ / "blocked-b").string() + ": ";
    EXPECT_TRUE(text.starts_with(a)) << text;
    EXPECT_NE(text.find(b), std::string::npos) << text;
    EXPECT_EQ(text.find("ok.yaml"), std::string::npos) << text;
    EXPECT_EQ(read_file(home_ / "ok.yaml"), "restored");
}

}  // namespace
}  // namespace norvane::config
