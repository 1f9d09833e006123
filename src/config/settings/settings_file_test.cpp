/*
 * Checks that settings survive a save and a read, and that a file the load cannot read keeps its
 * content. Tests put bytes into a temporary home folder, run the load or save tasks through `run`,
 * and compare the returned document, the bytes on disk, the logged errors and the side copies. In
 * the unreadable cases the order matters: the load has to come first, since it makes the copy or
 * finds that none can be made, and the save after it shows whether the old content is still there.
 * Where a cipher is passed, save and read must get the same one.
 */
#include "src/config/settings/settings_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "libs/logging/capture.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/config/settings/pallow_template.hpp"
#include "src/config/settings/settings_test_support.hpp"
#include "src/platform/testing/temp_home.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::config {
namespace {

namespace fs = std::filesystem;
using namespace platform::testing;

// Matches by name prefix, so the settings file itself and "skipped-keys" copies are not counted.
// The order of the result is unspecified, as directory iteration gives none, and a missing home
// folder throws.
std::vector<fs::path> side_copies(const fs::path& settings) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(settings.parent_path())) {
        if (e.path().filename().string().starts_with("pallow.yaml.unreadable-")) out.push_back(e.path());
    }
    return out;
}

// A home folder of our own for each test.
class SettingsFileTest : public ::testing::Test {
protected:
    // Declared first because the three members below are initialised from it, and `data_` is a
    // reference into it.
    TempHome temp_;
    TempDir& data_ = temp_.data;
    fs::path home_ = temp_.home;
    fs::path settings_ = home_ / "pallow.yaml";
};

// The first field follows the header after one empty line, and an unset log level is still
// written, as null.
TEST_F(SettingsFileTest, SaveWritesTheHeaderAndOnlyEncryptedWebDavValues) {
    IPallow doc = pallow_settings_template_with_language("en");
    doc.webdav_url = "https://dav.example/files/";
    doc.webdav_username = "alice";
    doc.webdav_password = "correct horse";
    fs::create_directories(home_);
    ASSERT_TRUE(run(save_pallow_config(doc)));

    std::string text = testing::read_file(settings_);
    EXPECT_TRUE(text.starts_with("# Norvane Config\n\napp_log_level: null\n")) << text;
    // Looks for the bare host name rather than the whole URL, so a value left partly readable on
    // disk fails as well.
    for (std::string_view plain : {"dav.example", "alice", "correct horse"}) {
        EXPECT_EQ(text.find(plain), std::string::npos) << plain;
    }
    // An ordinary field stays readable, which shows that encryption is limited to the WebDAV
    // values.
    EXPECT_NE(text.find("proxy_host: 127.0.0.1"), std::string::npos);

    // Equality with `doc` also covers decryption: the three values must come back as the plain
    // texts set above.
    auto back = run(read_pallow_yaml(settings_));
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, doc);
}

// The same cipher goes to both calls, since the read has to decrypt what the save encrypted. The
// header is only a YAML comment, so a different one does not change the document read back.
TEST_F(SettingsFileTest, FirstRunHeaderAndExplicitPath) {
    fs::path path = data_.path() / "elsewhere" / "pallow.yaml";
    fs::create_directories(path.parent_path());
    IPallow doc = pallow_settings_template_with_language("en");
    ASSERT_TRUE(run(save_pallow_yaml(path, doc, std::string(kFirstRunHeader), testing::fixture_cipher())));
    EXPECT_TRUE(testing::read_file(path).starts_with("# Norvane\n\n"));
    auto back = run(read_pallow_yaml(path, testing::fixture_cipher()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, doc);
}

// The two failures render the path differently: quoted when the file is missing, bare when parsing
// fails.
TEST_F(SettingsFileTest, ReadFailuresNameTheFile) {
    auto missing = run(read_pallow_yaml(settings_));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "file not found \"" + settings_.string() + "\"");

    write_file(settings_, "# Norvane Config\n\npallow_port: 70000\n");
    auto bad = run(read_pallow_yaml(settings_));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(),
              "failed to parse YAML file " + settings_.string() +
                  ": pallow_port: invalid value: integer `70000`, expected u16 at line 3 column 14");
}

TEST_F(SettingsFileTest, LoadCorrectsTheHomeStartPageOnly) {
    struct Case {
        std::string stored;
        std::optional<std::string> loaded;
    };
    // Only the exact text "/home" is corrected: a trailing slash or another letter case leaves the
    // value alone, and "~" is YAML's null, so the page is unset.
    std::vector<Case> cases = {{"/home", "/"}, {"/home/", "/home/"}, {"/Home", "/Home"}, {"~", std::nullopt}};
    for (const auto& c : cases) {
        write_file(settings_, "start_page: " + c.stored + "\n");
        IPallow doc = run(load_pallow_config());
        EXPECT_EQ(doc.start_page, c.loaded) << c.stored;
        // The correction lives in the returned document alone; the stored value stays until
        // something saves.
        EXPECT_EQ(testing::read_file(settings_), "start_page: " + c.stored + "\n")
            << "loading writes nothing";
    }
}

TEST_F(SettingsFileTest, MissingFileGivesTheFirstRunDocumentWithoutACopy) {
    logging::RecordCapture capture;
    IPallow doc = run(load_pallow_config());
    EXPECT_EQ(doc, pallow_settings_template());
    EXPECT_FALSE(fs::exists(settings_));
    // One record only: with no file there is nothing to copy, so no second message about a copy
    // follows.
    auto errors = capture.messages(logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "[Config] failed to read pallow config: file not found \"" + settings_.string() + "\"");
}

// A settings file that cannot be read must survive the next save: its bytes
// are kept beside it before anything can overwrite it.
TEST_F(SettingsFileTest, UnreadableFileIsKeptAsASideCopyBeforeASaveReplacesIt) {
    // The bracket that is never closed breaks the YAML. The valid language line before it is not
    // salvaged: the load falls back to the whole first-run document.
    const std::string corrupt =
        "# Norvane Config\n\nlanguage: de\nenable_tun_mode: [oops\nhotkeys:\n- a,Ctrl+A\n";
    write_file(settings_, corrupt);

    logging::RecordCapture capture;
    IPallow doc = run(load_pallow_config());
    EXPECT_EQ(doc, pallow_settings_template());

    auto copies = side_copies(settings_);
    ASSERT_EQ(copies.size(), 1u);
    auto errors = capture.messages(logging::Level::Error);
    // The read failure is logged first, then a record that names the copy, so the user can find
    // it.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("[Config] failed to read pallow config: failed to parse YAML file "))
        << errors[0];
    EXPECT_NE(errors[1].find("\"" + copies[0].string() + "\""), std::string::npos) << errors[1];

    doc.enable_system_proxy = true;
    ASSERT_TRUE(run(save_pallow_config(doc)));
    // Compared after the save, when the settings file itself no longer holds these bytes.
    EXPECT_EQ(testing::read_file(copies[0]), corrupt);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    // The mask drops the file type bits from the mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto saved = run(read_pallow_yaml(settings_));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->enable_system_proxy, true);
}

TEST_F(SettingsFileTest, LostKeyFileFailsTheReadAndKeepsACopy) {
    IPallow doc = pallow_settings_template_with_language("en");
    doc.webdav_password = "pw";
    fs::create_directories(home_);
    ASSERT_TRUE(run(save_pallow_config(doc)));
    const std::string saved = testing::read_file(settings_);
    // The password on disk was encrypted with this key, so the YAML still parses but the value can
    // no longer be decrypted. That counts as unreadable, just like broken syntax.
    fs::remove(home_ / ".encryption_key");

    logging::RecordCapture capture;
    EXPECT_EQ(run(load_pallow_config()), pallow_settings_template());
    auto errors = capture.messages(logging::Level::Error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find(": Decryption failed: "), std::string::npos) << errors[0];
    auto copies = side_copies(settings_);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(testing::read_file(copies[0]), saved);
}

// A copy is reused by content, not by name: two loads of the same bytes leave one copy, and
// different bytes add a second. The contents are compared as a set because the copies are listed
// in no fixed order.
TEST_F(SettingsFileTest, RepeatedLoadsOfTheSameBrokenFileKeepOneCopy) {
    write_file(settings_, "- not a mapping\n");
    run(load_pallow_config());
    run(load_pallow_config());
    EXPECT_EQ(side_copies(settings_).size(), 1u);

    write_file(settings_, "- another broken file\n");
    run(load_pallow_config());
    auto copies = side_copies(settings_);
    ASSERT_EQ(copies.size(), 2u);
    std::set<std::string> kept;
    for (const auto& c : copies) kept.insert(testing::read_file(c));
    EXPECT_EQ(kept, (std::set<std::string>{"- not a mapping\n", "- another broken file\n"}));
}

// Permission bits do not stop the superuser, so the test would prove nothing there.
TEST_F(SettingsFileTest, FileWeCannotReadIsKeptUnderASecondName) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every file";
    write_file(settings_, "language: de\n");
    fs::permissions(settings_, fs::perms::none);
    run(load_pallow_config());
    auto copies = side_copies(settings_);
    ASSERT_EQ(copies.size(), 1u);
    // Access is given back through the settings name before the save replaces that file. The copy
    // becomes readable by this too, as it is a second name of the same file.
    fs::permissions(settings_, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(run(save_pallow_config(pallow_settings_template())));
    EXPECT_EQ(testing::read_file(copies[0]), "language: de\n");
}

TEST_F(SettingsFileTest, OversizedFileIsUnreadableWithoutBeingLoaded) {
    fs::create_directories(home_);
    {
        std::ofstream out(settings_, std::ios::binary);
        out << "language: de\n";
    }
    // Sparse: 16 MiB and one byte on disk costs nothing.
    fs::resize_file(settings_, files::kMaxDocumentBytes + 1);
    // The limit is 16 * 1024 * 1024 = 16777216 bytes, and the file is one byte longer.
    auto read = run(read_pallow_yaml(settings_));
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().render().find("the file is larger than 16777216 bytes"), std::string::npos)
        << read.error().render();

    EXPECT_EQ(run(load_pallow_config()), pallow_settings_template());
    EXPECT_EQ(run(load_pallow_config()), pallow_settings_template());
    auto copies = side_copies(settings_);
    ASSERT_EQ(copies.size(), 1u);  // the second start finds the first one's copy
    EXPECT_EQ(fs::file_size(copies[0]), files::kMaxDocumentBytes + 1);
}

// A settings file the user keeps elsewhere through a link of theirs, which
// the load cannot read (too large), keeps its content once a save writes
// the file the link leads to: in a copy that is that file, not a second
// link to its name, or, where no copy can be made, by no save writing it.
TEST_F(SettingsFileTest, AnUnreadableFileALinkLeadsToKeepsItsContentWhenASaveWritesThroughTheLink) {
    struct Case {
        const char* what;
        std::string link;  // the settings file's name in the home folder
        bool copied;
    };
    // The long name has 225 characters; ".unreadable-" makes it 237, which leaves 18 of the usual
    // limit of 255 for the time stamp.
    const Case cases[] = {
        {"a copy is kept", "pallow.yaml", true},
        // Room for the temporary file of a save but not for the longer
        // side-copy name.
        {"no copy can be made", std::string(220, 's') + ".yaml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders start empty for each case, so a copy left by the first is not counted in
        // the second.
        fs::remove_all(home_);
        fs::create_directories(home_);
        const fs::path dotfiles = data_.path() / "dotfiles";
        fs::remove_all(dotfiles);
        fs::create_directories(dotfiles);
        const fs::path target = dotfiles / "pallow.yaml";
        {
            std::ofstream out(target, std::ios::binary);
            out << "language: de\n";
        }
        // Sparse: 16 MiB and one byte on disk costs nothing.
        fs::resize_file(target, files::kMaxDocumentBytes + 1);
        const fs::path link = home_ / c.link;
        fs::create_symlink(target, link);

        EXPECT_EQ(run(load_pallow_config_from(link, testing::fixture_cipher())), pallow_settings_template());
        auto saved =
            run(save_pallow_yaml(link, pallow_settings_template(), std::nullopt, testing::fixture_cipher()));
        // The save must write the file behind the link and leave the link itself in place.
        EXPECT_TRUE(fs::is_symlink(link));
        // Searches for the infix because the second case has another file name, which
        // `side_copies` would not match.
        std::vector<fs::path> copies;
        for (const auto& e : fs::directory_iterator(home_))
            if (e.path().filename().string().find(".unreadable-") != std::string::npos)
                copies.push_back(e.path());
        std::string kept;
        if (c.copied) {
            ASSERT_TRUE(saved) << saved.error().render();
            ASSERT_EQ(copies.size(), 1u);
            // A copy that was itself a link would now show the newly saved settings instead of the
            // old content.
            EXPECT_FALSE(fs::is_symlink(copies[0]));
            // "language: de\n" is 13 bytes; the rest of the file is the zero fill from the resize.
            kept = testing::read_file(copies[0]).substr(0, 13);
            EXPECT_EQ(fs::file_size(copies[0]), files::kMaxDocumentBytes + 1);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_NE(saved.error().render().find("is not replaced"), std::string::npos)
                << saved.error().render();
            EXPECT_TRUE(copies.empty());
            // With the save refused, the old content must still be in the target itself.
            kept = testing::read_file(target).substr(0, 13);
        }
        EXPECT_EQ(kept, "language: de\n");
    }
}

TEST_F(SettingsFileTest, UnreadableFileWithoutASideCopyIsNeverReplaced) {
    // A name with room for the temporary file of a save but not for the
    // longer side-copy name, so that keeping a copy fails.
    fs::path settings = home_ / (std::string(220, 's') + ".yaml");
    const std::string corrupt = "language: [oops\n";
    write_file(settings, corrupt);

    logging::RecordCapture capture;
    EXPECT_EQ(run(load_pallow_config_from(settings, testing::fixture_cipher())), pallow_settings_template());
    auto errors = capture.messages(logging::Level::Error);
    // The read failure comes first, then the failure to keep a copy.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[1].find("failed to keep a copy of the unreadable settings file"), std::string::npos)
        << errors[1];

    // The path is writable and the document valid; the save is refused because the load before it
    // could not keep the old bytes.
    auto saved =
        run(save_pallow_yaml(settings, pallow_settings_template(), std::nullopt, testing::fixture_cipher()));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().render().find("is not replaced"), std::string::npos) << saved.error().render();
    EXPECT_EQ(testing::read_file(settings), corrupt);
}

}  // namespace
}  // namespace norvane::config
