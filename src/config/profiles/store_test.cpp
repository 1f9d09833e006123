#include "src/config/profiles/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "libs/logging/capture.hpp"
#include "src/config/profiles/import_record.hpp"
#include "src/platform/testing/temp_home.hpp"

namespace norvane::config {
namespace {

namespace fs = std::filesystem;
using namespace platform::testing;

PrfItem item(std::string uid, std::string type) {
    PrfItem i;
    i.uid = std::move(uid);
    i.itype = std::move(type);
    return i;
}

class ProfilesStoreTest : public ::testing::Test {
protected:
    TempHome temp_;
    TempDir& data_ = temp_.data;
    fs::path home_ = temp_.home;
    fs::path file_ = home_ / "profiles.yaml";

    std::size_t side_copies() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(home_)) {
            n += e.path().filename().string().starts_with("profiles.yaml.unreadable-") ? 1 : 0;
        }
        return n;
    }
};

TEST_F(ProfilesStoreTest, MissingFileGivesEmptyDocumentAndOneError) {
    logging::RecordCapture capture;
    IProfiles doc = run(load_profiles_config());
    EXPECT_EQ(doc, IProfiles{});
    auto errs = capture.messages(logging::Level::Error);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], "[Config] failed to read profiles.yaml: file not found \"" + file_.string() + "\"");
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ProfilesStoreTest, UnreadableFileIsKeptAsSideCopyAndGivesEmptyDocument) {
    const char* cases[] = {"", "# only a comment\n", "current: a\n---\ncurrent: b\n", "items: 5\n"};
    for (const char* text : cases) {
        fs::remove_all(home_);
        write_file(file_, text);
        logging::RecordCapture capture;
        IProfiles doc = run(load_profiles_config());
        EXPECT_EQ(doc, IProfiles{}) << text;
        ASSERT_FALSE(capture.messages(logging::Level::Error).empty()) << text;
        EXPECT_TRUE(capture.messages(logging::Level::Error)[0].starts_with(
            "[Config] failed to read profiles.yaml: failed to parse YAML file"))
            << capture.messages(logging::Level::Error)[0];
        EXPECT_EQ(side_copies(), 1u) << text;
        EXPECT_EQ(read_file(file_), text);
    }
}

TEST_F(ProfilesStoreTest, LoadRepairsItemsAndWritesBackOnlyWhenAnAddressWasRemoved) {
    const std::string untouched =
        "current: null\n"
        "items:\n"
        "- type: remote\n"
        "  url: https://EXAMPLE.com/Sub\n"
        "- uid: L1\n"
        "  type: local\n"
        "- uid: R2\n"
        "  type: remote\n"
        "  option:\n"
        "    allow_auto_update: false\n";
    write_file(file_, untouched);
    IProfiles doc = run(load_profiles_config());
    ASSERT_TRUE(doc.items);
    ASSERT_EQ(doc.items->size(), 3u);
    const PrfItem& first = (*doc.items)[0];
    ASSERT_TRUE(first.uid);
    EXPECT_EQ(first.uid->size(), 12u);
    EXPECT_EQ(first.uid->front(), 'd');
    EXPECT_EQ(first.url, "https://EXAMPLE.com/Sub");
    ASSERT_TRUE(first.option);
    EXPECT_EQ(first.option->allow_auto_update, true);
    EXPECT_FALSE((*doc.items)[1].option);
    EXPECT_EQ((*doc.items)[2].option->allow_auto_update, false);
    EXPECT_EQ(read_file(file_), untouched);

    write_file(file_,
               "items:\n"
               "- uid: R1\n"
               "  type: remote\n"
               "  url: ftp://user:token@example.com/sub\n"
               "  home: javascript:alert(1)\n");
    fs::permissions(file_, fs::perms(0644), fs::perm_options::replace);
    logging::RecordCapture capture;
    doc = run(load_profiles_config());
    std::vector<std::string> warnings;
    for (const auto& r : capture.records()) {
        if (r.level == logging::Level::Warn) warnings.push_back(r.message);
    }
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            "[Config] removed the url \"ftp:***\" of profile R1: only http(s) links are kept",
            "[Config] removed the home \"javascript:***\" of profile R1: only http(s) links are kept"}));
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(doc.items);
    EXPECT_FALSE((*doc.items)[0].url);
    EXPECT_FALSE((*doc.items)[0].home);
    std::string written = read_file(file_);
    EXPECT_TRUE(written.starts_with("# Profiles Config for Norvane\n\n")) << written;
    EXPECT_EQ(written.find("ftp://"), std::string::npos);
    EXPECT_EQ(written.find("javascript"), std::string::npos);
}

TEST_F(ProfilesStoreTest, MissingItemListBecomesEmptyList) {
    write_file(file_, "current: x\n");
    IProfiles doc = run(load_profiles_config());
    ASSERT_TRUE(doc.items);
    EXPECT_TRUE(doc.items->empty());
    EXPECT_EQ(doc.current, "x");
    EXPECT_EQ(read_file(file_), "current: x\n");
}

TEST_F(ProfilesStoreTest, PersistWritesHeaderAndRoundTrips) {
    fs::create_directories(home_);
    IProfiles doc;
    doc.current = "L1";
    doc.items = std::vector<PrfItem>{item("L1", "local")};
    doc.items->front().file_data = "never written";
    ASSERT_TRUE(run(persist_profiles(doc)));
    std::string text = read_file(file_);
    EXPECT_TRUE(text.starts_with("# Profiles Config for Norvane\n\ncurrent: L1\n")) << text;
    EXPECT_EQ(text.find("never written"), std::string::npos);
    IProfiles back = run(load_profiles_config());
    doc.items->front().file_data.reset();
    EXPECT_EQ(back, doc);
}

std::vector<fs::path> skipped_keys_copies(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(name + ".skipped-keys-")) out.push_back(e.path());
    }
    return out;
}

// A document that reads but whose top level or items held keys the reader
// skips (a hand-edited "Items:" or "URL:") loads without them, and a save
// writes only what was read: the document as it was is kept beside it first,
// byte for byte, and the log says where. A document the reader takes whole
// is not copied.
TEST_F(ProfilesStoreTest, ADocumentWithSkippedKeysIsKeptBeforeASaveReplacesIt) {
    struct Case {
        const char* name;
        std::string text;
        const char* named;  // the keys the log names; nullptr: no copy
    };
    const Case cases[] = {
        {"a capitalised item list",
         "# my subscriptions\ncurrent: RMine0000001\nItems:\n- uid: RMine0000001\n  type: remote\n"
         "  url: https://sub.example.com/s?token=secret\n  file: RMine0000001.yaml\n",
         "\"Items\""},
        {"keys beside the list", "current: null\nitems: []\nprofiles: [a]\nextra: 1\n",
         "\"profiles\", \"extra\""},
        {"a merge key, which the reader does not apply",
         "<<: {items: [{uid: L1, type: local}]}\ncurrent: L1\n", "\"<<\""},
        {"many keys, named in part", "a: 1\nb: 2\nc: 3\nd: 4\ne: 5\nf: 6\ng: 7\n",
         "\"a\", \"b\", \"c\", \"d\", \"e\" and 2 more"},
        {"a long key, named by its start", std::string(100, 'k') + ": 1\n",
         "\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"..."},
        {"a mistyped key in an item",
         "current: RMine0000001\nitems:\n- uid: RMine0000001\n  type: remote\n"
         "  URL: https://sub.example.com/s?token=secret\n",
         "\"items.0.URL\""},
        {"a hand-edited option of an item",
         "current: RMine0000001\nitems:\n- uid: RMine0000001\n  type: remote\n"
         "  option: {User_Agent: my-agent/1.0, update_interval: 60}\n",
         "\"items.0.option.User_Agent\""},
        {"a key among an item's usage figures",
         "items:\n- uid: L1\n  type: local\n- uid: R2\n  type: remote\n"
         "  extra: {upload: 1, download: 2, total: 3, expire: 4, Quota: 9}\n",
         "\"items.1.extra.Quota\""},
        {"a key in a saved node choice",
         "items:\n- uid: L1\n  type: local\n  selected:\n  - {name: G, now: A}\n  - {name: H, Now: B}\n",
         "\"items.0.selected.1.Now\""},
        {"the keys the reader takes", "current: L1\nitems:\n- uid: L1\n  type: local\n", nullptr},
        {"the keys the reader takes at every level",
         "items:\n- uid: R1\n  type: remote\n  option: {user_agent: a, update_interval: 60}\n"
         "  extra: {upload: 1, download: 2, total: 3, expire: 4}\n  selected:\n  - {name: G, now: A}\n",
         nullptr},
        {"a tagged key the reader takes by its text", "!t items: []\ncurrent: x\n", nullptr},
        {"an empty list", "items: ~\n", nullptr},
    };
    for (const auto& c : cases) {
        fs::remove_all(home_);
        write_file(file_, c.text);
        logging::RecordCapture capture;
        IProfiles doc = run(load_profiles_config());
        auto copies = skipped_keys_copies(home_, "profiles.yaml");
        if (c.named == nullptr) {
            EXPECT_TRUE(copies.empty()) << c.name;
            EXPECT_TRUE(capture.messages(logging::Level::Warn).empty()) << c.name;
            continue;
        }
        ASSERT_EQ(copies.size(), 1u) << c.name;
        EXPECT_EQ(capture.messages(logging::Level::Warn),
                  std::vector<std::string>{"[Config] the profiles file \"" + file_.string() +
                                           "\" holds keys that are not read (" + c.named +
                                           "); its content is kept in \"" + copies[0].string() + "\""})
            << c.name;
        struct stat st {};
        ASSERT_EQ(::lstat(copies[0].c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;

        // The save writes what was read; the copy keeps the rest.
        doc.items->push_back(item("Merge", "merge"));
        ASSERT_TRUE(run(persist_profiles(doc))) << c.name;
        EXPECT_NE(read_file(file_), c.text) << c.name;
        EXPECT_EQ(read_file(copies[0]), c.text) << c.name;

        // Loading the same document again keeps no second copy; the saved one needs none.
        write_file(file_, c.text);
        (void)run(load_profiles_config());
        EXPECT_EQ(skipped_keys_copies(home_, "profiles.yaml"), copies) << c.name;
        ASSERT_TRUE(run(persist_profiles(doc))) << c.name;
        (void)run(load_profiles_config());
        EXPECT_EQ(skipped_keys_copies(home_, "profiles.yaml"), copies) << c.name;
    }
}

// A link that has a copy's name (one to the document itself, say) is no
// copy: the save would replace what it shows.
TEST_F(ProfilesStoreTest, ALinkWithACopysNameIsNoCopy) {
    const std::string text = "Items:\n- uid: RMine0000001\n  type: remote\n"
                             "  url: https://sub.example.com/s?token=secret\n";
    write_file(file_, text);
    const fs::path link = home_ / "profiles.yaml.skipped-keys-mine";
    fs::create_symlink("profiles.yaml", link);
    IProfiles doc = run(load_profiles_config());
    doc.items.emplace();
    doc.items->push_back(item("Merge", "merge"));
    ASSERT_TRUE(run(persist_profiles(doc)));
    std::vector<std::string> kept;
    for (const auto& copy : skipped_keys_copies(home_, "profiles.yaml"))
        if (fs::is_regular_file(fs::symlink_status(copy))) kept.push_back(read_file(copy));
    EXPECT_EQ(kept, std::vector<std::string>{text});
}

// Without a copy, the document is the user's only one: no save of this run
// replaces it.
TEST_F(ProfilesStoreTest, ADocumentWithSkippedKeysThatCannotBeCopiedIsNotReplaced) {
    // No name beside it is short enough for a copy.
    const fs::path file = home_ / std::string(240, 'p');
    const std::string text = "Items:\n- uid: RMine0000001\n  type: remote\n";
    write_file(file, text);
    logging::RecordCapture capture;
    IProfiles doc = run(load_profiles_config_from(file));
    auto errors = capture.messages(logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("[Config] failed to keep a copy of the profiles file \"" +
                                      file.string() + "\", whose keys \"Items\" are not read: "))
        << errors[0];
    EXPECT_FALSE(run(save_profiles_yaml(file, doc, std::string(kProfilesHeader))));
    EXPECT_EQ(read_file(file), text);
}

struct InsertCase {
    const char* name;
    std::optional<std::string> current_before;
    const char* type;
    std::optional<std::string> current_after;
};

TEST_F(ProfilesStoreTest, InsertMakesOnlyRemoteOrLocalItemsCurrentWhenNoneIs) {
    const InsertCase cases[] = {
        {"merge", std::nullopt, "merge", std::nullopt},
        {"local", std::nullopt, "local", "N"},
        {"remote", std::nullopt, "remote", "N"},
        {"remote, current set", "C", "remote", "C"},
    };
    for (const auto& c : cases) {
        IProfiles start;
        start.current = c.current_before;
        ProfilesDraft draft(start);
        ASSERT_TRUE(run(insert_profile_item(draft, item("N", c.type)))) << c.name;
        auto doc = draft.committed();
        EXPECT_EQ(doc->current, c.current_after) << c.name;
        ASSERT_TRUE(doc->items);
        EXPECT_EQ(doc->items->back().uid, "N");
    }
}

TEST_F(ProfilesStoreTest, InsertWritesFileDataAndKeepsItOutOfTheDocument) {
    fs::create_directories(home_ / "profiles");
    ProfilesDraft draft(IProfiles{});
    PrfItem i = item("m1", "merge");
    i.file = "m1.yaml";
    i.file_data = "prepend-rules: []\n";
    ASSERT_TRUE(run(insert_profile_item(draft, i)));
    EXPECT_EQ(read_file(home_ / "profiles" / "m1.yaml"), "prepend-rules: []\n");
    EXPECT_FALSE(draft.committed()->items->front().file_data);
    EXPECT_FALSE(fs::exists(file_));

    // A second item with the same uid is added all the same; lookups find the first.
    PrfItem twin = item("m1", "script");
    ASSERT_TRUE(run(insert_profile_item(draft, twin)));
    EXPECT_EQ(draft.committed()->items->size(), 2u);
    EXPECT_EQ(find_profile_item(*draft.committed(), "m1")->itype, "merge");
}

// An item's file is recorded before it is written and stays recorded until a
// saved list names it, so that a start after a kill in between can tell it
// from the user's own files; a file that was never written is not recorded.
TEST_F(ProfilesStoreTest, AnInsertedFileIsRecordedUntilASavedListNamesIt) {
    fs::create_directories(home_ / "profiles");
    ProfilesDraft draft(IProfiles{});
    auto recorded = [&] {
        auto names = read_import_record_blocking(home_);
        EXPECT_TRUE(names) << names.error().render();
        return names ? *names : std::vector<std::string>{};
    };
    // A record that is not one this program wrote does not stop an import.
    write_file(home_ / kImportRecordName, "not: a record\n");
    PrfItem first = item("RFirst000001", "remote");
    first.file = "RFirst000001.yaml";
    first.file_data = "proxies: []\n";
    ASSERT_TRUE(run(insert_profile_item(draft, first)));
    EXPECT_EQ(recorded(), std::vector<std::string>{"RFirst000001.yaml"});
    struct stat st {};
    ASSERT_EQ(::stat((home_ / kImportRecordName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A save of a list without it leaves it recorded.
    ASSERT_TRUE(run(persist_profiles(IProfiles{std::nullopt, std::vector<PrfItem>{}})));
    EXPECT_EQ(recorded(), std::vector<std::string>{"RFirst000001.yaml"});

    // A write that fails leaves nothing recorded for it.
    fs::create_directories(home_ / "profiles" / "RBlocked0001.yaml" / "in-the-way");
    PrfItem blocked = item("RBlocked0001", "remote");
    blocked.file = "RBlocked0001.yaml";
    blocked.file_data = "proxies: []\n";
    EXPECT_FALSE(run(insert_profile_item(draft, blocked)));
    EXPECT_EQ(recorded(), std::vector<std::string>{"RFirst000001.yaml"});

    ASSERT_TRUE(run(persist_profiles(*draft.committed())));
    EXPECT_TRUE(recorded().empty());
    EXPECT_FALSE(fs::exists(home_ / kImportRecordName));
}

// The program's own templates (the global Merge and Script items) are added
// at every start until a saved list names them: a file that stands at the
// item's name (a hand-edited Merge.yaml of an install whose list was never
// saved) is the user's and is kept; the template goes only where none is.
TEST_F(ProfilesStoreTest, ATemplateItemKeepsTheFileThatStandsAtItsName) {
    const std::string kTemplate =
        "# Profile Enhancement Merge Template for Norvane\n\nprofile:\n  store-selected: true\n";
    const std::string kMine = "prepend-rules:\n- DOMAIN,intranet.example,DIRECT\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        std::string expected;  // the file's text after the insert ("" for a link, judged apart)
    };
    const Case cases[] = {
        {"no file yet: the template is written", [](const fs::path&) {}, kTemplate},
        {"the user's edited file is kept", [&](const fs::path& f) { write_file(f, kMine); }, kMine},
        {"an empty file of the user's is kept", [](const fs::path& f) { write_file(f, ""); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ / "profiles");
        fs::create_directories(home_ / "profiles");
        const fs::path file = home_ / "profiles" / "Merge.yaml";
        c.arrange(file);
        // A list that was never saved: read as an empty one.
        ProfilesDraft draft(IProfiles{std::nullopt, std::vector<PrfItem>{}});
        PrfItem merge = item("Merge", "merge");
        merge.file = "Merge.yaml";
        merge.file_data = kTemplate;
        ASSERT_TRUE(run(insert_profile_item(draft, merge, false)));
        EXPECT_EQ(read_file(file), c.expected);
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ASSERT_EQ(draft.committed()->items->size(), 1u);
        EXPECT_EQ(draft.committed()->items->front().file, "Merge.yaml");
        EXPECT_FALSE(draft.committed()->items->front().file_data);
        // Only the folder's own file: no temporary file is left.
        EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "profiles"), fs::directory_iterator{}), 1);
    }

    // A link at the name is neither replaced nor written through.
    fs::remove_all(home_ / "profiles");
    fs::create_directories(home_ / "profiles");
    const fs::path target = home_ / "elsewhere.yaml";
    const fs::path link = home_ / "profiles" / "Merge.yaml";
    fs::create_symlink(target, link);
    ProfilesDraft draft(IProfiles{std::nullopt, std::vector<PrfItem>{}});
    PrfItem merge = item("Merge", "merge");
    merge.file = "Merge.yaml";
    merge.file_data = kTemplate;
    ASSERT_TRUE(run(insert_profile_item(draft, merge, false)));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ProfilesStoreTest, InsertFailuresChangeNothing) {
    fs::create_directories(home_ / "profiles");
    ProfilesDraft draft(IProfiles{});
    auto before = draft.committed();

    PrfItem no_uid = item("x", "local");
    no_uid.uid.reset();
    auto r1 = run(insert_profile_item(draft, no_uid));
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().render(), "the uid should not be null");

    PrfItem no_file = item("x", "local");
    no_file.file_data = "x";
    auto r2 = run(insert_profile_item(draft, no_file));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().render(), "the file should not be null");

    PrfItem escaping = item("x", "local");
    escaping.file = "../escaped.yaml";
    escaping.file_data = "x";
    EXPECT_FALSE(run(insert_profile_item(draft, escaping)));
    EXPECT_FALSE(fs::exists(home_ / "escaped.yaml"));

    EXPECT_EQ(draft.committed().get(), before.get());
    EXPECT_TRUE(fs::is_empty(home_ / "profiles"));
}

TEST_F(ProfilesStoreTest, ReadingItemFilesAndTheCurrentProfile) {
    write_file(home_ / "profiles" / "R1.yaml", "proxies: []\nmode: rule\n");
    IProfiles doc;
    doc.current = "R1";
    doc.items = std::vector<PrfItem>{item("R1", "remote")};
    (*doc.items)[0].file = "R1.yaml";

    auto text = run(read_profile_item_file((*doc.items)[0]));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "proxies: []\nmode: rule\n");
    auto mapping = run(read_current_profile_mapping(doc));
    ASSERT_TRUE(mapping);
    EXPECT_TRUE(mapping->contains("mode"));

    IProfiles no_current = doc;
    no_current.current.reset();
    auto empty = run(read_current_profile_mapping(no_current));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    IProfiles unknown = doc;
    unknown.current = "r1";  // uids compare exactly
    auto missing = run(read_current_profile_mapping(unknown));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "failed to find the current profile \"uid:r1\"");

    auto no_file = run(read_profile_item_file(item("Z", "local")));
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().render(), "could not find the file");

    PrfItem gone = item("Z", "local");
    gone.file = "Z.yaml";
    auto absent = run(read_profile_item_file(gone));
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().render().starts_with("failed to read the file \"")) << absent.error().render();

    // An item file that is a link to a file outside the folder is not read.
    write_file(home_ / "outside.yaml", "secret: 1\n");
    fs::create_symlink(home_ / "outside.yaml", home_ / "profiles" / "L1.yaml");
    PrfItem linked = item("L1", "local");
    linked.file = "L1.yaml";
    auto through_link = run(read_profile_item_file(linked));
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(through_link.error().render().starts_with("failed to read the file \""));

    auto not_found = find_profile_item(doc, "r1");
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().render(), "failed to get the profile item \"uid:r1\"");
}

TEST(ProfileOptionTest, MergeTakesEveryFieldThePatchSets) {
    PrfOption base;
    base.update_interval = 60;
    base.with_proxy = true;
    PrfOption patch;
    patch.with_proxy = false;
    auto merged = merge_prf_option(base, patch);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->update_interval, 60u);
    EXPECT_EQ(merged->with_proxy, false);

    EXPECT_FALSE(merge_prf_option(std::nullopt, std::nullopt));
    EXPECT_EQ(merge_prf_option(std::nullopt, patch), patch);
    EXPECT_EQ(merge_prf_option(base, std::nullopt), base);
}

TEST(ProfileUidTest, PrefixAndElevenAlphanumerics) {
    auto uid = new_profile_uid('R');
    ASSERT_TRUE(uid);
    ASSERT_EQ(uid->size(), 12u);
    EXPECT_EQ(uid->front(), 'R');
    for (char c : uid->substr(1)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *uid;
    EXPECT_NE(*new_profile_uid('R'), *uid);
}

}  // namespace
}  // namespace norvane::config
