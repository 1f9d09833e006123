/*
 * Runs the migration on hand-built profile documents, with the data folder redirected to a
 * temporary one. Each test checks up to three results that must agree: the intervals in the
 * committed document, the saved "profiles.yaml" and the marker. The cases cover a normal raise,
 * nothing to raise, a document without a list, a marker already in place and a failed save.
 */
#include "src/app/init/migrate_intervals.hpp"

#include <gtest/gtest.h>

#include "src/app/init/init_test_support.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::init {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using config::IProfiles;
using config::PrfItem;
using config::PrfOption;
using logging::Level;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// With `option` false the item has no option block at all, which differs from a block whose
// interval is unset; the migration must pass over both.
PrfItem with_interval(std::string uid, std::optional<std::uint64_t> minutes, bool option = true) {
    PrfItem item;
    item.uid = std::move(uid);
    item.itype = "remote";
    if (option) {
        item.option.emplace();
        item.option->update_interval = minutes;
    }
    return item;
}

// An absent option block and an unset interval both come out as nullopt. The document's list must
// be set, since it is dereferenced unchecked.
std::vector<std::optional<std::uint64_t>> intervals(const IProfiles& doc) {
    std::vector<std::optional<std::uint64_t>> out;
    for (const auto& item : *doc.items) {
        out.push_back(item.option ? item.option->update_interval : std::nullopt);
    }
    return out;
}

class MigrateIntervalsTest : public ::testing::Test {
protected:
    TempDir data_;
    // Points the home folder lookup into the temporary folder. It has to follow data_, whose path
    // it uses, and home_ must name the folder that the lookup yields.
    ScopedEnv env_{"XDG_DATA_HOME", data_.path().string()};
    fs::path home_ = data_.path() / "com.norvane.pallow";
    fs::path marker_ = home_ / ".update-interval-migrated";
    fs::path file_ = home_ / "profiles.yaml";

    void SetUp() override { fs::create_directories(home_); }
};

TEST_F(MigrateIntervalsTest, RaisesShortIntervalsThenWritesFileAndMarker) {
    IProfiles doc;
    // Of the seven items just "b" (30) and "c" (1439) lie between 0 and 1440, hence the count of 2
    // in the expected message.
    doc.items = std::vector<PrfItem>{with_interval("a", 0),
                                     with_interval("b", 30),
                                     with_interval("c", 1439),
                                     with_interval("d", 1440),
                                     with_interval("e", 2880),
                                     with_interval("f", std::nullopt),
                                     with_interval("g", std::nullopt, false)};
    config::ProfilesDraft draft(doc);
    logging::RecordCapture capture;
    ASSERT_TRUE(run(migrate_profile_update_intervals(draft)));
    using O = std::optional<std::uint64_t>;
    EXPECT_EQ(intervals(*draft.committed()),
              (std::vector<O>{0, 1440, 1440, 1440, 2880, std::nullopt, std::nullopt}));
    EXPECT_EQ(messages(capture, Level::Info),
              std::vector<std::string>{"[Setup] 已将 2 个订阅的自动更新间隔提升到 1440 分钟"});
    std::string text = read_file(file_);
    EXPECT_TRUE(text.starts_with("# Profiles Config for Norvane\n\n")) << text;
    EXPECT_NE(text.find("update_interval: 1440"), std::string::npos);
    EXPECT_EQ(text.find("update_interval: 30"), std::string::npos);
    ASSERT_TRUE(fs::exists(marker_));
    // The marker counts by its presence alone, so it has no content.
    EXPECT_EQ(fs::file_size(marker_), 0u);
}

TEST_F(MigrateIntervalsTest, NothingToRaiseOnlyWritesTheMarker) {
    for (auto items : {std::vector<PrfItem>{with_interval("d", 1440)}, std::vector<PrfItem>{}}) {
        // Without this the second round would find the marker of the first and return before
        // looking at its document.
        fs::remove(marker_);
        IProfiles doc;
        doc.items = items;
        config::ProfilesDraft draft(doc);
        logging::RecordCapture capture;
        ASSERT_TRUE(run(migrate_profile_update_intervals(draft)));
        EXPECT_TRUE(messages(capture, Level::Info).empty());
        // With a count of 0 the save is skipped, so no "profiles.yaml" appears even though the
        // migration is recorded.
        EXPECT_FALSE(fs::exists(file_));
        EXPECT_TRUE(fs::exists(marker_));
    }
}

TEST_F(MigrateIntervalsTest, DocumentThatWasNotLoadedIsRefused) {
    // A default document has no list at all, unlike the empty list in the test above, which is
    // accepted.
    config::ProfilesDraft draft(IProfiles{});
    auto s = run(migrate_profile_update_intervals(draft));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().render(), "profiles.yaml was not loaded; refusing to record the migration as done");
    EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(MigrateIntervalsTest, MarkerMeansDone) {
    write_file(marker_, "");
    IProfiles doc;
    doc.items = std::vector<PrfItem>{with_interval("b", 30)};
    config::ProfilesDraft draft(doc);
    auto before = draft.committed();
    ASSERT_TRUE(run(migrate_profile_update_intervals(draft)));
    // Compares the pointers and not the contents: the same object means that no new document was
    // installed. The interval of 30 would have been raised without the marker.
    EXPECT_EQ(draft.committed().get(), before.get());
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(MigrateIntervalsTest, FailedWriteKeepsTheMarkerAwaySoTheNextStartTriesAgain) {
    fs::create_directories(file_);  // "profiles.yaml" cannot be replaced
    IProfiles doc;
    doc.items = std::vector<PrfItem>{with_interval("b", 30)};
    config::ProfilesDraft draft(doc);
    // The raise in memory succeeds and the save then fails, so the run returns before it reaches
    // the marker.
    EXPECT_FALSE(run(migrate_profile_update_intervals(draft)));
    EXPECT_FALSE(fs::exists(marker_));
    // Memory already holds the raised value; the next run finds nothing to
    // raise, so it only has the marker left to write.
    EXPECT_EQ(intervals(*draft.committed()), std::vector<std::optional<std::uint64_t>>{1440});
}

}  // namespace
}  // namespace norvane::init
