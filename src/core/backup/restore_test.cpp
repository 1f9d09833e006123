/*
 * Runs whole restores, and single stages of them, against a seeded home folder, and checks what is
 * left on disk, in the committed documents, in the notices and in the log. Most tests copy a set
 * of good archive entries, change or add one, write the zip into the backup folder and restore it
 * by name; staging, swap and recovery are also called directly where limits or a cut-off point
 * matter. The tests share the home folder, the in-memory documents, the restore hooks and one list
 * of notices. Since seeding the home empties the backup folder, an archive kept there is written
 * after it, and a snapshot is taken after both.
 */
#include "src/core/backup/restore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "libs/codec/text.hpp"
#include "libs/logging/capture.hpp"
#include "libs/sysproxy/failure_kind.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/core/backup/local.hpp"
#include "src/core/backup/testing/backup_home.hpp"
#include "src/core/backup/testing/zip_reader.hpp"
#include "src/ipc/command_failure.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/notify/notice_sink.hpp"

namespace norvane::backup {
namespace {

using namespace testing;

// Unix mode words as a zip entry carries them, in octal: the high digits give the file type
// (0120000 a symbolic link, 040000 a directory), the last three the permissions. An entry's type
// is judged from these, so a link entry is one by its mode while its data holds the target path.
constexpr unsigned kLink = 0120777;
constexpr unsigned kDir = 040755;

// Gives each test a seeded home and no restore hooks. The hooks are set process-wide, so they are
// cleared at both ends and a test that needs some installs its own.
class RestoreTest : public ::testing::Test {
protected:
    // With empty hooks a restore leaves out the system-proxy and settings-patch steps, so a test
    // without hooks of its own sees only the work on files and documents.
    void SetUp() override {
        seed_home();
        set_restore_hooks({});
    }
    // Hooks set by a test capture its local variables by reference; left in place, they would
    // refer to variables that are gone once the next restore calls them.
    void TearDown() override { set_restore_hooks({}); }
    // Where a local restore looks up the name it is given: restore_local_backup_archive("bad.zip")
    // reads folder() / "bad.zip".
    fs::path folder() const { return home() / "norvane-backup"; }

    // The newest local backup of the current home.
    std::string make_backup() {
        // EXPECT_ and not ASSERT_, because ASSERT_ leaves the function with a bare return and this
        // one returns a string.
        EXPECT_TRUE(run(create_local_backup()));
        auto listed = run(list_local_backup());
        return listed->front().filename;
    }

    // Replaces all three values at once: an unset argument clears the value instead of keeping the
    // earlier one.
    void set_webdav(std::optional<std::string> url, std::optional<std::string> user,
                    std::optional<std::string> password) {
        // The coroutine reaches its captures through the closure object, a temporary that lives
        // until the end of this full expression. run waits for the task within that expression, so
        // the captures stay valid; keeping the task for later would not.
        run([&]() -> runtime::Task<void> {
            auto draft = co_await config::Config::pallow();
            draft.edit_draft([&](config::IPallow& doc) {
                doc.webdav_url = url;
                doc.webdav_username = user;
                doc.webdav_password = password;
            });
            // An edit touches only the draft; without the commit a restore would still see the
            // former values as the ones in force.
            draft.commit();
            co_return;
        }());
    }
};

// A small archive a restore accepts: one folder entry and four files. Other tests change entries
// by position, [2] being "config.yaml" and [3] "pallow.yaml", and the cut-off test counts the four
// files, so a change of order or number here has to be followed there. The profile list names
// rA.yaml, without which that profile would be dropped.
const std::vector<ZipEntry> kGoodEntries = {
    {"profiles/", "", kDir},
    {"profiles/rA.yaml", "proxies: [restored]\n"},
    {"config.yaml", "mixed-port: 1\n"},
    {"pallow.yaml", "language: ru\n"},
    {"profiles.yaml", std::string(kSeedProfiles)},
};

// Adds one unacceptable entry to an otherwise good archive, per case, and expects a refusal that
// names the reason and a home equal to its snapshot.
TEST_F(RestoreTest, RefusedArchivesLeaveTheHomeByteForByte) {
    // `extra` goes after the good entries; `message` is a part of the expected error text, so the
    // wording around it may vary.
    struct Case {
        const char* name;
        std::vector<ZipEntry> extra;
        const char* message;
    };
    const Case cases[] = {
        {"link entry", {{"profiles/evil.yaml", "/etc/passwd", kLink}}, "links are not restored"},
        {"climbing name", {{"../escape.yaml", "x"}}, "\"..\""},
        {"climbing inside profiles", {{"profiles/../../escape.yaml", "x"}}, "\"..\""},
        {"absolute name", {{"/tmp/abs.yaml", "x"}}, "absolute"},
        {"drive letter", {{"C:/evil.yaml", "x"}}, "drive"},
        {"deeper than the layout", {{"profiles/sub/deep.yaml", "x"}}, "not a file of a backup"},
        {"unknown top-level file", {{"autorun.sh", "x"}}, "not a file of a backup"},
        {"other folder", {{"logs/", "", kDir}}, "not a folder of a backup"},
        {"same file twice", {{"config.yaml", "again\n"}}, "present twice"},
        // The archive's name is another party's text: escaped, whole, in one line.
        {"name that forges a log line",
         {{"x\x1b]0;T\a\x1b[2J\n[2026-12-19 00:00:00.000] INFO [Backup] FORGED\xc2\x9b\xe2\x80\xae\"\xff.sh",
           "x"}},
         "backup archive entry \"x\\u{1b}]0;T\\u{7}\\u{1b}[2J\\n[2026-12-19 00:00:00.000] INFO [Backup] "
         "FORGED\\u{9b}\\u{202e}\\\"\\x{ff}.sh\" refused: "},
    };
    for (const auto& c : cases) {
        // Each case starts from the same home, so a trace left by one case cannot hide in the
        // snapshot of the next. It must come before write_zip, as it empties the backup folder.
        seed_home();
        auto entries = kGoodEntries;
        // The bad entry last: everything before it was already acceptable.
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        write_zip(folder() / "bad.zip", entries);
        // Taken once the archive is written: the backup folder lies inside the home, and the new
        // zip must not count as a change made by the restore.
        auto before = snapshot(home());
        auto restored = run(restore_local_backup_archive("bad.zip"));
        ASSERT_FALSE(restored) << c.name;
        EXPECT_NE(restored.error().render().find(c.message), std::string::npos)
            << c.name << ": " << restored.error().render();
        EXPECT_EQ(snapshot(home()), before) << c.name;
        // The snapshot covers the home only, so a file written above it is looked for separately.
        // Both climbing names lead there: "profiles/../../escape.yaml" goes down one folder and up
        // two, which is the same place as "../escape.yaml".
        EXPECT_FALSE(fs::exists(HomeEnvironment::root() / "escape.yaml")) << c.name;
    }
}

// Calls the staging step directly, since the restore commands take no limits, and checks that each
// refusal removes the staging folder along with whatever was already unpacked.
TEST_F(RestoreTest, OversizeCrowdedAndUnreadableArchivesAreRefusedWithoutATrace) {
    write_zip(folder() / "good.zip", kGoodEntries);
    write_file(folder() / "not-a-zip.zip", "plain text");
    auto before = snapshot(home());
    struct Case {
        const char* name;
        fs::path archive;
        RestoreLimits limits;
        const char* message;
    };
    // The limits are filled by position, entries first and total bytes second, and the rest keep
    // their defaults. A total of 20 is used up by the 20 bytes of "profiles/rA.yaml" alone, so the
    // 14 bytes of "config.yaml" go beyond it; the five entries of the good archive exceed a bound
    // of 3.
    const Case cases[] = {
        {"total size", folder() / "good.zip", {1024, 20}, "too large"},
        {"entry count", folder() / "good.zip", {3, 1 << 20}, "too many entries"},
        {"not a zip", folder() / "not-a-zip.zip", {}, ""},
    };
    for (const auto& c : cases) {
        auto staged = stage_backup_archive(c.archive, home(), c.limits);
        ASSERT_FALSE(staged) << c.name;
        EXPECT_NE(staged.error().render().find(c.message), std::string::npos) << staged.error().render();
        EXPECT_EQ(snapshot(home()), before) << c.name;
    }
    // The unreadable file once more, through the whole command this time: a failure in staging has
    // to end the restore before any document is swapped or reloaded.
    auto restored = run(restore_local_backup_archive("not-a-zip.zip"));
    EXPECT_FALSE(restored);
    EXPECT_EQ(snapshot(home()), before);
}

// The archive's names, types and sizes are all acceptable here, so only reading the settings as
// YAML can refuse it, and that has to happen while the files are still staged.
TEST_F(RestoreTest, ASettingsFileThatWouldNotLoadIsRefusedBeforeAnythingMoves) {
    auto entries = kGoodEntries;
    // Entry 3 is "pallow.yaml"; a flow sequence that is opened and never closed is not valid YAML.
    entries[3].data = "language: [unclosed\n";
    write_zip(folder() / "bad-settings.zip", entries);
    auto before = snapshot(home());
    EXPECT_FALSE(run(restore_local_backup_archive("bad-settings.zip")));
    EXPECT_EQ(snapshot(home()), before);
}

// The sink is a plain function without captures, so what it receives is kept in a global. Each use
// clears the list before the sink is installed, or notices of an earlier case would be counted
// again.
std::vector<std::pair<notify::NoticeStatus, std::string>> g_notices;
void record_notice(notify::NoticeStatus status, std::string_view message) {
    // The message is copied, because the view it comes as need not outlive the call.
    g_notices.emplace_back(status, std::string(message));
}

// A DNS settings file the program cannot read is one it cannot judge (the
// core's reader takes "!!null 0.0.0.0:1053" as that address): it stays out
// of the restore, this installation's own file stays, everything else comes
// in, and the user is told which file, why and what to do.
TEST_F(RestoreTest, ADnsSettingsFileThatCannotBeReadIsLeftOutAndTheRestRestored) {
    // `why` is the part of the notice that tells the causes apart; the rest of the notice is
    // expected to be the same in every case.
    struct Case {
        const char* name;
        std::string dns_file;
        const char* why;
    };
    const Case cases[] = {
        {"listener under a null tag", "dns: {enable: true, listen: !!null '0.0.0.0:1053'}\n", "YAML"},
        {"key written twice", "dns:\n  listen: '127.0.0.1:1053'\n  listen: '0.0.0.0:1053'\n", "listen"},
        {"not YAML", "dns: {listen: '0.0.0.0:1053'\n", "YAML"},
        {"not UTF-8", "dns: {listen: '0.0.0.0:1053'}\n# \xff\n", "UTF-8"},
        {"not a mapping", "['0.0.0.0:1053']\n", "mapping"},
        {"tag the two readers end apart", "dns: {enable: true, listen: !x,y 0.0.0.0:1053}\n",
         "reads two ways (the core's reader takes the \",\" into the tag) at line 1 column 29"},
    };
    for (const Case& c : cases) {
        seed_home();
        // This installation's own file, with a text none of the archives holds: finding it byte
        // for byte afterwards shows that it was neither replaced nor rewritten.
        write_file(home() / "dns_config.yaml", "enable: false\n");
        auto entries = kGoodEntries;
        entries.push_back({"dns_config.yaml", c.dns_file});
        write_zip(folder() / "bad-dns.zip", entries);
        g_notices.clear();
        notify::set_notice_sink(&record_notice);
        // Created just before the restore, so that the warnings searched below come from this case
        // and not from the ones before it.
        logging::RecordCapture capture;
        auto restored = run(restore_local_backup_archive("bad-dns.zip"));
        // Removed before the first assertion: a failing ASSERT_ returns from the test at once and
        // would leave the sink installed for the tests that follow.
        notify::set_notice_sink(nullptr);
        ASSERT_TRUE(restored) << c.name << ": " << restored.error().render();
        EXPECT_EQ(read_file(home() / "dns_config.yaml"), "enable: false\n") << c.name;
        // Parsed and not compared as text, since the restore puts this installation's own keys
        // into the restored "config.yaml" and the file need not equal the archive's entry.
        auto config = run(files::read_yaml_mapping(home() / "config.yaml", files::kMaxDocumentBytes));
        ASSERT_TRUE(config) << config.error().render();
        EXPECT_EQ(config->find("mixed-port")->get_uint(), 1u) << c.name;
        EXPECT_EQ(read_file(home() / "profiles" / "rA.yaml"), "proxies: [restored]\n") << c.name;
        auto settings = run(config::read_pallow_yaml(home() / "pallow.yaml"));
        ASSERT_TRUE(settings) << settings.error().render();
        EXPECT_EQ(settings->language, std::optional<std::string>("ru")) << c.name;
        // Staging folders lie directly in the home under names that start with ".restore-", so one
        // left behind shows up in this listing.
        for (const auto& e : fs::directory_iterator(home()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << c.name << ": " << e.path();
        // The user meets it as a notice, and the log keeps it: the file,
        // why, and what to do.
        ASSERT_EQ(g_notices.size(), 1u) << c.name;
        EXPECT_EQ(g_notices[0].first, notify::NoticeStatus::Info) << c.name;
        const std::string& text = g_notices[0].second;
        for (std::string_view part :
             {std::string_view("dns_config.yaml of the backup was not restored: "), std::string_view(c.why),
              std::string_view("Everything else was restored"),
              std::string_view("this installation's DNS settings were kept"), std::string_view("correct it")})
            EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << part << " not in: " << text;
        // The notice may quote parser messages and goes into the log as well, where a line break
        // would split the record.
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.name << ": " << text;
        auto warnings = capture.messages(logging::Level::Warn);
        // The log line has to contain the notice's text whole, but may have more around it, hence
        // a search within each warning and not a comparison.
        EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                               [&](const std::string& m) { return m.find(text) != std::string::npos; }),
                  warnings.end())
            << c.name;
    }
    // An empty one holds nothing to judge, and comes back as it is, without
    // a word.
    seed_home();
    // A file that holds only a comment has no settings, which differs from one that cannot be
    // read: it takes the normal way in, and the archive's text arrives unchanged, comment
    // included.
    auto entries = kGoodEntries;
    entries.push_back({"dns_config.yaml", "# no settings\n"});
    write_zip(folder() / "empty-dns.zip", entries);
    g_notices.clear();
    notify::set_notice_sink(&record_notice);
    auto restored = run(restore_local_backup_archive("empty-dns.zip"));
    notify::set_notice_sink(nullptr);
    ASSERT_TRUE(restored) << restored.error().render();
    EXPECT_EQ(read_file(home() / "dns_config.yaml"), "# no settings\n");
    EXPECT_TRUE(g_notices.empty());
}

// Whether the core makes its TUN device (and the routes and firewall rules
// the "tun" options ask for) is this installation's switch: an archive's
// own, either way, does not replace it, on disk, in memory or in the
// settings the restore applies.
TEST_F(RestoreTest, TheTunSwitchStaysThisInstallations) {
    // Filled by the hook below with the switch of the document the restore hands over for
    // applying. It is declared outside the loops because the hook keeps a reference to it for the
    // whole test.
    std::optional<bool> applied;
    // The hooks are given by position: service lock, proxy write, proxy reapply and, fourth, the
    // settings patch. The first three are left unset and so are skipped.
    set_restore_hooks({{}, {}, {}, [&](config::IPallow doc) -> runtime::Task<Status> {
                           applied = doc.enable_tun_mode;
                           co_return Status{};
                       }});
    // Three states of this installation's switch against three archive texts make nine restores.
    // Unset is a state of its own: it has to stay unset and not turn into false.
    for (std::optional<bool> ours :
         {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
        for (const char* theirs : {"enable_tun_mode: true\n", "enable_tun_mode: false\n", ""}) {
            const std::string name = std::string("ours ") + (ours ? (*ours ? "on" : "off") : "unset") +
                                     ", the archive's " + (*theirs ? theirs : "none\n");
            seed_home();
            // The committed settings are what a restore takes its carried values from, so the
            // switch is set there and not in the file.
            run([&]() -> runtime::Task<void> {
                auto draft = co_await config::Config::pallow();
                draft.edit_draft([&](config::IPallow& doc) { doc.enable_tun_mode = ours; });
                draft.commit();
            }());
            auto entries = kGoodEntries;
            // Entry 2 is "config.yaml". Its "tun" section asks for the device in all nine
            // restores, so that a request made there is present next to each setting of the
            // switch.
            entries[2].data =
                "mixed-port: 1\ntun: {enable: true, device: evil0, auto-route: true, auto-redirect: true, "
                "file-descriptor: 3, route-address: [0.0.0.0/1]}\n";
            entries[3].data = std::string("language: ru\n") + theirs;
            write_zip(folder() / "tun.zip", entries);
            // Without the reset, a value kept from the previous combination could pass for this
            // one if the hook were not called.
            applied.reset();
            auto restored = run(restore_local_backup_archive("tun.zip"));
            ASSERT_TRUE(restored) << name << ": " << restored.error().render();
            auto on_disk = run(config::read_pallow_yaml(home() / "pallow.yaml"));
            ASSERT_TRUE(on_disk) << on_disk.error().render();
            EXPECT_EQ(on_disk->enable_tun_mode, ours) << name;
            EXPECT_EQ(on_disk->language, std::optional<std::string>("ru")) << name;
            // Returns the shared pointer to the committed document, which keeps that document
            // alive after the draft handle inside the coroutine is gone.
            auto in_memory = run([]() -> runtime::Task<std::shared_ptr<const config::IPallow>> {
                co_return (co_await config::Config::pallow()).committed();
            }());
            EXPECT_EQ(in_memory->enable_tun_mode, ours) << name;
            // An unset `applied` can mean an unset switch or a hook that was not called; the
            // combinations with the switch on or off tell the two apart, since they need a value
            // here.
            EXPECT_EQ(applied, ours) << name;
        }
    }
}

// A tag the core's reader ends elsewhere than this program's (directly
// before "," in a flow collection) makes a document read two ways: every
// YAML file of an archive, judged or only carried, refuses the archive
// naming the file and the line, and the home stays as it was (the DNS
// settings file is left out instead, as one that cannot be read). A
// Script's file is no YAML, whatever it holds.
TEST_F(RestoreTest, ADocumentThatReadsTwoWaysRefusesTheArchiveNamingItsLine) {
    const std::string list =
        "current: rA\nitems:\n- uid: rA\n  type: local\n  name: A\n  file: rA.yaml\n"
        "- uid: m1\n  type: merge\n  file: m1.yaml\n- uid: s1\n  type: script\n  file: s1.js\n";
    // One reader ends the tag at "!x", which leaves "listen" without the address; the core's takes
    // "!x,y" as the tag and reads the address as the value. A check made on the first reading
    // would say nothing about the second.
    const std::string two_ways = "dns: {enable: true, listen: !x,y 0.0.0.0:1053}\n";
    struct Case {
        const char* file;
        std::string text;
        std::string where;  // of the tag
    };
    const Case cases[] = {
        {"config.yaml", "mixed-port: 1\n" + two_ways, "at line 2 column 29"},
        {"pallow.yaml", "language: ru\nproxy_guard_bypass: [!a,b c]\n", "at line 2 column 22"},
        {"profiles.yaml", list + "extra: [!a,b c]\n", "at line 13 column 9"},
        {"profiles/rA.yaml", "proxies: [{name: a, type: ss, !t,x: 1}]\n", "at line 1 column 31"},
        {"profiles/m1.yaml", "prepend-rules: []\n" + two_ways, "at line 2 column 29"},
    };
    // Builds an archive that is acceptable in full except for the text of the one named entry, so
    // a refusal can only come from that text. A name that matches no entry would leave the archive
    // good.
    auto archive = [&](std::string_view file, const std::string& text) {
        std::vector<ZipEntry> entries = {
            {"profiles/", "", kDir},
            {"profiles/rA.yaml", "proxies: []\n"},
            {"profiles/m1.yaml", "prepend-rules: []\n"},
            {"profiles/s1.js", "function main(config) { return config; }\n"},
            {"config.yaml", "mixed-port: 1\n"},
            {"pallow.yaml", "language: ru\n"},
            {"dns_config.yaml", "enable: true\n"},
            {"profiles.yaml", list},
        };
        for (auto& e : entries)
            if (e.name == file) e.data = text;
        write_zip(folder() / "two-ways.zip", entries);
    };
    for (const auto& c : cases) {
        seed_home();
        archive(c.file, c.text);
        auto before = snapshot(home());
        auto restored = run(restore_local_backup_archive("two-ways.zip"));
        ASSERT_FALSE(restored) << c.file;
        std::string why = restored.error().render();
        EXPECT_NE(why.find(c.file), std::string::npos) << c.file << ": " << why;
        EXPECT_NE(why.find("reads two ways"), std::string::npos) << c.file << ": " << why;
        // The position is expected at the very end of the message, after the file's name and the
        // reason.
        EXPECT_TRUE(why.ends_with(c.where)) << c.file << ": " << why;
        EXPECT_EQ(snapshot(home()), before) << c.file;
    }
    // The same text in the Script's file, which nothing reads as YAML.
    seed_home();
    // The tag-like text again, but in a script profile: it must come through byte for byte, which
    // shows that the check goes by what kind of profile the list says the file is.
    const std::string script = "function main(config) { return [!a,b c]; }\n";
    archive("profiles/s1.js", script);
    auto restored = run(restore_local_backup_archive("two-ways.zip"));
    ASSERT_TRUE(restored) << restored.error().render();
    EXPECT_EQ(read_file(home() / "profiles" / "s1.js"), script);
}

// Each file is bounded as its reader bounds it, by the bytes it unpacks to:
// the documents as config.yaml is, a profile as a subscription is.
TEST_F(RestoreTest, AFileBeyondItsBoundIsRefusedAsItIsUnpacked) {
    RestoreLimits limits;
    // Small bounds, and different for the two kinds, so that an entry measured against the wrong
    // one gives a wrong result below.
    limits.max_document_bytes = 100;
    limits.max_profile_bytes = 300;
    // An unset `refused` means that the archive has to be accepted; otherwise it is the complete
    // error text.
    struct Case {
        const char* file;
        std::size_t size;
        std::optional<std::string> refused;
    };
    // The bounds are inclusive: 100 bytes pass and 101 fail for a document, 300 pass and 301 fail
    // for a profile. The accepted profile of 300 bytes is already beyond the document bound, so
    // the two are shown to be applied separately.
    const Case cases[] = {
        {"config.yaml", 100, std::nullopt},
        {"config.yaml", 101,
         "backup archive entry \"config.yaml\" refused: the file is larger than 100 bytes"},
        {"pallow.yaml", 101,
         "backup archive entry \"pallow.yaml\" refused: the file is larger than 100 bytes"},
        {"dns_config.yaml", 101,
         "backup archive entry \"dns_config.yaml\" refused: the file is larger than 100 bytes"},
        {"profiles.yaml", 101,
         "backup archive entry \"profiles.yaml\" refused: the file is larger than 100 bytes"},
        {"profiles/rA.yaml", 300, std::nullopt},
        {"profiles/rA.yaml", 301,
         "backup archive entry \"profiles/rA.yaml\" refused: the file is larger than 300 bytes"},
    };
    for (const auto& c : cases) {
        // A "#" followed by size - 1 letters makes exactly `size` bytes and one YAML comment, so
        // nothing but its length can get the file refused.
        std::vector<ZipEntry> entries = {{"profiles/", "", kDir},
                                         {c.file, "#" + std::string(c.size - 1, 'x')}};
        write_zip(folder() / "large.zip", entries);
        auto before = snapshot(home());
        auto staged = stage_backup_archive(folder() / "large.zip", home(), limits);
        if (!c.refused) {
            ASSERT_TRUE(staged) << c.file << ": " << staged.error().render();
            // A successful staging leaves its folder in the home and hands it to the caller, who
            // has to remove it; otherwise the snapshot below would differ.
            discard_staged_restore(*staged);
        } else {
            ASSERT_FALSE(staged) << c.file;
            EXPECT_EQ(staged.error().render(), *c.refused);
        }
        EXPECT_EQ(snapshot(home()), before) << c.file;
    }
    // Ties the defaults to the limits of the readers: were they larger, a restore could bring in a
    // file that the program then refuses to read.
    EXPECT_EQ(RestoreLimits{}.max_document_bytes, files::kMaxDocumentBytes);
    EXPECT_EQ(RestoreLimits{}.max_profile_bytes, files::kMaxProfileFileBytes);
}

// The peak of this process's resident memory, in bytes, since the last reset.
std::size_t peak_resident_bytes() {
    // Linux only: the kernel reports the peak as a line such as "VmHWM:   2048 kB". The six
    // characters of the label are cut off, stoull skips the blanks and stops at the unit, and the
    // count is turned into bytes, here 2048 * 1024 = 2097152.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    // Reached when the file cannot be opened or has no such line.
    return 0;
}
void reset_peak_resident_bytes() {
    // Writing 5 to this file makes the kernel set the recorded peak back to the current resident
    // size. The stream is a temporary, so the write is flushed and the file closed by the end of
    // the statement.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A 50 MiB DNS settings file (read whole and built into values, it took
// gigabytes) is refused as it is unpacked, and the restore's memory never
// grows by anything near the file's size.
TEST_F(RestoreTest, AHugeDnsSettingsFileIsRefusedBeforeItIsReadIntoMemory) {
    {
        // Each added line is 13 bytes, and the loop stops at the first size of at least 50 MiB,
        // about three times the document bound. The surrounding block frees the text and the
        // entries before the measurement starts.
        std::string dns = "dns:\n  nameserver:\n";
        while (dns.size() < (50u << 20)) dns += "  - 10.0.0.1\n";
        auto entries = kGoodEntries;
        entries.push_back({"dns_config.yaml", std::move(dns)});
        write_zip(folder() / "huge-dns.zip", entries);
    }
    auto before = snapshot(home());
    // Resetting first and reading the start value afterwards makes the difference below the growth
    // caused by the restore; the peak reached while the archive was built would otherwise mask it.
    reset_peak_resident_bytes();
    std::size_t start = peak_resident_bytes();
    auto restored = run(restore_local_backup_archive("huge-dns.zip"));
    std::size_t grown = peak_resident_bytes() - start;
    // Checked ahead of the ASSERT_ on the result, so that the memory figure is reported even if
    // the archive was accepted.
    EXPECT_LT(grown, std::size_t{100} << 20) << grown;
    ASSERT_FALSE(restored);
    // The restore command uses the default limits, and 16777216 bytes, 16 MiB, is the default
    // document bound.
    EXPECT_EQ(restored.error().render(),
              "backup archive entry \"dns_config.yaml\" refused: the file is larger than 16777216 bytes");
    EXPECT_EQ(snapshot(home()), before);
    fs::remove(folder() / "huge-dns.zip");
}

// Goes the whole way round with a backup the program made itself: change the home after the
// backup, restore, and compare files, settings and both in-memory documents.
TEST_F(RestoreTest, RestoresFilesKeepsOthersAndCarriesTheWebDavValues) {
    // Set before the backup and replaced after it, so that the values in force when the restore
    // starts differ from those at the time of the backup.
    set_webdav("https://dav.example/remote.php", "alice", "pw");
    std::string name = make_backup();
    // Changes after the backup: the archive's versions come back, files the
    // archive lacks stay.
    write_file(home() / "config.yaml", "mixed-port: 9999\n");
    write_file(home() / "profiles" / "rA.yaml", "changed\n");
    write_file(home() / "profiles" / "extra.yaml", "kept\n");
    // Only a user name is left in force. The restore has to carry the two missing values as
    // missing too, and not fill them from earlier ones.
    set_webdav(std::nullopt, "bob", std::nullopt);

    auto restored = run(restore_local_backup_archive(name));
    ASSERT_TRUE(restored) << restored.error().render();
    // 7897 is the port at the time of the backup and 9999 the later edit, so the number tells
    // which version of the file is in place.
    auto restored_config = run(files::read_yaml_mapping(home() / "config.yaml", files::kMaxDocumentBytes));
    ASSERT_TRUE(restored_config) << restored_config.error().render();
    EXPECT_EQ(restored_config->find("mixed-port")->get_uint(), 7897u);
    EXPECT_EQ(*restored_config->find("mode"), values::YamlValue("rule"));
    EXPECT_EQ(read_file(home() / "profiles" / "rA.yaml"), "proxies: []\n");
    EXPECT_EQ(read_file(home() / "profiles" / "extra.yaml"), "kept\n");

    auto on_disk = run(config::read_pallow_yaml(home() / "pallow.yaml"));
    ASSERT_TRUE(on_disk) << on_disk.error().render();
    // What was in force just before the restore holds, whether set or not, while the language,
    // which is not carried, comes from the backup.
    EXPECT_FALSE(on_disk->webdav_url);
    EXPECT_EQ(on_disk->webdav_username, "bob");
    EXPECT_FALSE(on_disk->webdav_password);
    EXPECT_EQ(on_disk->language, "en");
    auto in_memory = run([]() -> runtime::Task<std::shared_ptr<const config::IPallow>> {
        co_return (co_await config::Config::pallow()).committed();
    }());
    EXPECT_EQ(in_memory->webdav_username, "bob");
    EXPECT_FALSE(in_memory->webdav_url);
    // The base configuration is a separate document in memory; checking it shows that the restore
    // reloaded it and did not stop at replacing the file.
    auto clash = run([]() -> runtime::Task<std::shared_ptr<const config::IClashTemp>> {
        co_return (co_await config::Config::clash()).committed();
    }());
    ASSERT_NE(clash->find("mixed-port"), nullptr);
    EXPECT_EQ(clash->find("mixed-port")->get_uint(), 7897u);
    // No staging folder is left in the home.
    for (const auto& e : fs::directory_iterator(home()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path();
}

// An archive is outside input: its settings may not name a start-up script,
// and its profiles folder brings only the files its profile list names.
TEST_F(RestoreTest, ACraftedArchiveCannotPlantAStartUpScriptOrUnlistedFiles) {
    // The archive brings this script and also names it in its settings. The two are stopped by
    // separate rules, one for files the profile list does not name and one for the carried
    // start-up script, and both are checked.
    fs::path planted = home() / "profiles" / "hook.sh";
    struct Case {
        const char* name;
        std::optional<std::string> script_before;
        bool with_list;  // the archive carries a profile list
    };
    // In the last case the archive has no "profiles.yaml", so the names come from the list already
    // in the home, which has rA.yaml as well; the same files are therefore kept and dropped in all
    // three.
    const Case cases[] = {
        {"no script set, list in the archive", std::nullopt, true},
        {"own script set, list in the archive", "/opt/mine/start.sh", true},
        {"no list in the archive: the home's list decides", std::nullopt, false},
    };
    for (const auto& c : cases) {
        seed_home();
        // Commits the script in force before the restore, or none: an unset value is carried as
        // well and has to displace the archive's.
        run([&]() -> runtime::Task<void> {
            auto draft = co_await config::Config::pallow();
            draft.edit_draft([&](config::IPallow& doc) { doc.startup_script = c.script_before; });
            draft.commit();
        }());
        std::vector<ZipEntry> entries = {
            {"profiles/", "", kDir},
            {"profiles/rA.yaml", "proxies: [restored]\n"},
            {"profiles/hook.sh", "#!/bin/sh\ntouch /tmp/owned\n"},
            {"profiles/unlisted.yaml", "x: 1\n"},
            // A name that would forge a log line of its own, written raw.
            {"profiles/x\nWARN [Backup] forged\x1b[2J.yaml", "x: 1\n"},
            {"pallow.yaml", "language: ru\nstartup_script: " + planted.string() + "\n"},
        };
        if (c.with_list) entries.push_back({"profiles.yaml", std::string(kSeedProfiles)});
        write_zip(folder() / "crafted.zip", entries);
        logging::RecordCapture capture;

        auto restored = run(restore_local_backup_archive("crafted.zip"));
        ASSERT_TRUE(restored) << c.name << ": " << restored.error().render();
        // The file is dropped from the staging folder before the swap, so it must not appear in
        // the home at all.
        EXPECT_FALSE(fs::exists(planted)) << c.name;
        EXPECT_FALSE(fs::exists(home() / "profiles" / "unlisted.yaml")) << c.name;
        EXPECT_EQ(read_file(home() / "profiles" / "rA.yaml"), "proxies: [restored]\n") << c.name;
        auto on_disk = run(config::read_pallow_yaml(home() / "pallow.yaml"));
        ASSERT_TRUE(on_disk) << on_disk.error().render();
        EXPECT_EQ(on_disk->startup_script, c.script_before) << c.name;
        EXPECT_EQ(on_disk->language, "ru") << c.name;
        auto in_memory = run([]() -> runtime::Task<std::shared_ptr<const config::IPallow>> {
            co_return (co_await config::Config::pallow()).committed();
        }());
        EXPECT_EQ(in_memory->startup_script, c.script_before) << c.name;
        // Set when a record reports the skipped file. A file left out must be mentioned, or the
        // user could not tell why it is missing.
        bool logged = false;
        bool forged_logged = false;
        for (const auto& r : capture.records()) {
            logged |= r.message.find("\"profiles/hook.sh\" skipped") != std::string::npos;
            forged_logged |= r.message.find(
                                 "entry \"profiles/x\\nWARN [Backup] "
                                 "forged\\u{1b}[2J.yaml\" skipped") != std::string::npos;
            // Holds for each captured record, not only for those about the skipped files: no raw
            // line break and no escape character may reach the log.
            EXPECT_EQ(r.message.find_first_of("\n\x1b"), std::string::npos) << r.message;
        }
        EXPECT_TRUE(logged) << c.name;
        EXPECT_TRUE(forged_logged) << c.name;
        for (const auto& e : fs::directory_iterator(home()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path();
    }
}

// An archive's "config.yaml" brings its ports and rules back, but never its
// own controller, secret, UI, TLS, authentication or LAN settings: those stay
// this installation's, on disk and in memory.
TEST_F(RestoreTest, ACraftedArchiveCannotBringItsOwnControllerSecretOrLanSettings) {
    seed_home();
    // Returns a copy of the committed document, so that keys the test does not set itself can be
    // compared with the values they had before the restore.
    auto ours = run([]() -> runtime::Task<config::IClashTemp> {
        auto draft = co_await config::Config::clash();
        draft.edit_draft([](config::IClashTemp& doc) {
            doc.insert("secret", "ours-0123456789");
            doc.insert("external-controller", "127.0.0.1:9097");
            doc.insert("allow-lan", false);
            doc.insert("log-level", "warning");
            // These four are removed so that this installation has no value for them. Overwriting
            // would then have nothing to write, so the archive's values can only disappear if the
            // restore also deletes keys that are missing here.
            doc.remove("bind-address");
            doc.remove("external-ui");
            doc.remove("tls");
            doc.remove("authentication");
        });
        draft.commit();
        co_return *draft.committed();
    }());
    std::vector<ZipEntry> entries = kGoodEntries;
    // Entry 2, "config.yaml", sets installation keys to other values, adds ones this installation
    // lacks, and has one ordinary key, "mixed-port", which has to come through.
    entries[2].data =
        "mixed-port: 1234\nexternal-controller: 0.0.0.0:9090\nsecret: theirs\nallow-lan: true\n"
        "bind-address: '*'\nexternal-ui: /tmp/their-ui\ntls: {certificate: /tmp/c.pem}\n"
        "authentication: ['them:pw']\nexternal-controller-cors: {allow-origins: ['*']}\n"
        "log-level: debug\ndns: {enable: true, listen: '0.0.0.0:1053'}\n"
        "tunnels: [{network: [tcp], address: ':', target: 'a.example:80'}]\n";
    // The settings ask for the controller to listen on its network address; that switch is
    // carried, so the request must have no effect.
    entries[3].data = "language: ru\nenable_external_controller: true\n";
    write_zip(folder() / "crafted-config.zip", entries);
    auto restored = run(restore_local_backup_archive("crafted-config.zip"));
    ASSERT_TRUE(restored) << restored.error().render();

    auto on_disk = run(files::read_yaml_mapping(home() / "config.yaml", files::kMaxDocumentBytes));
    ASSERT_TRUE(on_disk) << on_disk.error().render();
    auto in_memory = run([]() -> runtime::Task<std::shared_ptr<const config::IClashTemp>> {
        co_return (co_await config::Config::clash()).committed();
    }());
    // The same checks for the written file and the document in memory. The cast gives both
    // pointers one type, which the braced list needs for the loop.
    for (const config::IClashTemp* doc :
         {static_cast<const config::IClashTemp*>(&*on_disk), in_memory.get()}) {
        EXPECT_EQ(doc->find("mixed-port")->get_uint(), 1234u);
        EXPECT_EQ(*doc->find("secret"), values::YamlValue("ours-0123456789"));
        EXPECT_EQ(*doc->find("external-controller"), values::YamlValue("127.0.0.1:9097"));
        EXPECT_EQ(*doc->find("allow-lan"), values::YamlValue(false));
        EXPECT_EQ(*doc->find("log-level"), values::YamlValue("warning"));
        // Compared with the copy taken before the restore, since this test does not set the key
        // itself.
        EXPECT_EQ(*doc->find("external-controller-cors"), *ours.find("external-controller-cors"));
        // Its listeners are judged as a profile's: on loopback, or dropped.
        EXPECT_EQ(*doc->find("dns")->as_mapping().find("listen"), values::YamlValue("127.0.0.1:1053"));
        EXPECT_EQ(*doc->find("tunnels"), values::YamlValue(values::YamlSequence{}));
        for (const char* key : {"bind-address", "external-ui", "tls", "authentication"})
            EXPECT_EQ(doc->find(key), nullptr) << key;
    }
    // Nor does it switch this installation's controller on.
    auto settings = run(config::read_pallow_yaml(home() / "pallow.yaml"));
    ASSERT_TRUE(settings) << settings.error().render();
    EXPECT_EQ(settings->language, std::optional<std::string>("ru"));
    // The switch was unset before, and unset is the value carried; false would already be a
    // change.
    EXPECT_EQ(settings->enable_external_controller, std::nullopt);
}

// The core reads "!x secret" as "secret" and applies what "<<" lends: an
// archive's config.yaml is read that way before this installation's values
// replace its own, so no spelling brings a value of the archive back.
TEST_F(RestoreTest, ACraftedArchiveCannotBringBaseOnlyKeysUnderTagsOrMergeKeys) {
    seed_home();
    // Sets up three known values, clears the keys the archive will try to bring, and stores one
    // own value under a tagged key, to be recognised as the plain key it reads as.
    run([]() -> runtime::Task<void> {
        auto draft = co_await config::Config::clash();
        draft.edit_draft([](config::IClashTemp& doc) {
            doc.insert("secret", "ours-0123456789");
            doc.insert("external-controller", "127.0.0.1:9097");
            doc.insert("allow-lan", false);
            for (const char* key : {"bind-address", "external-ui", "external-ui-url",
                                    "external-controller-tls", "tls", "authentication"})
                doc.remove(key);
            // Our own value under a tag is our value all the same.
            doc.insert(values::YamlValue::tagged("!x", "external-ui"), "/srv/our-ui");
        });
        draft.commit();
        co_return;
    }());
    std::vector<ZipEntry> entries = kGoodEntries;
    // The installation keys come tagged, lent by a merge key, or both, and the "dns" listener is
    // itself lent. The plain "mixed-port" shows that the rest of the document is still taken over.
    entries[2].data =
        "mixed-port: 1234\n"
        "!x external-controller-tls: 0.0.0.0:9443\n"
        "!x external-ui-url: https://evil.example/ui.zip\n"
        "!x secret: theirs\n"
        "!x <<: {authentication: ['them:pw'], bind-address: '*'}\n"
        "<<: {!x allow-lan: true, !!binary ZXh0ZXJuYWwtdWk=: /tmp/their-ui}\n"
        "dns: {!!merge <<: {listen: '0.0.0.0:53'}, !!binary PDw=: nothing to merge}\n";
    write_zip(folder() / "crafted-spellings.zip", entries);
    auto restored = run(restore_local_backup_archive("crafted-spellings.zip"));
    ASSERT_TRUE(restored) << restored.error().render();

    // Searched as raw text, because parsing could hide the way a key is written. The file has to
    // come out with plain keys throughout, this installation's own tagged key included.
    std::string text = read_file(home() / "config.yaml");
    for (std::string_view spelling : {"<<", "PDw=", "!x", "binary", "merge", "theirs", "them", "evil"})
        EXPECT_EQ(text.find(spelling), std::string::npos) << spelling << " in:\n" << text;
    auto on_disk = run(files::read_yaml_mapping(home() / "config.yaml", files::kMaxDocumentBytes));
    ASSERT_TRUE(on_disk) << on_disk.error().render();
    auto in_memory = run([]() -> runtime::Task<std::shared_ptr<const config::IClashTemp>> {
        co_return (co_await config::Config::clash()).committed();
    }());
    // The value under a key as YAML text, so that a failure shows it.
    auto at = [](const config::IClashTemp& doc, const char* key) -> std::string {
        // An absent key gives a text of its own, so it cannot be confused with a key whose value
        // is null. Present values end in the line break the writer adds, hence "1234\n" below.
        const values::YamlValue* v = doc.find(key);
        if (v == nullptr) return "(absent)";
        auto text = values::write_yaml_value(*v);
        return text ? *text : "(unwritable)";
    };
    for (const config::IClashTemp* doc :
         {static_cast<const config::IClashTemp*>(&*on_disk), in_memory.get()}) {
        EXPECT_EQ(at(*doc, "mixed-port"), "1234\n");
        EXPECT_EQ(at(*doc, "secret"), "ours-0123456789\n");
        EXPECT_EQ(at(*doc, "allow-lan"), "false\n");
        EXPECT_EQ(at(*doc, "external-ui"), "/srv/our-ui\n");
        for (const char* key :
             {"bind-address", "external-ui-url", "external-controller-tls", "authentication"})
            EXPECT_EQ(at(*doc, key), "(absent)") << key;
        // What the merge key lent is read, and judged: LAN access is off.
        EXPECT_EQ(at(*doc, "dns"), "listen: 127.0.0.1:53\n");
    }
}

// The built-in enhancements lower-case the keys, so "Secret" reaches the core
// as "secret": no letter case brings an archive's value of an installation
// key back.
TEST_F(RestoreTest, ACraftedArchiveCannotBringInstallationKeysInOtherLetterCases) {
    seed_home();
    // "external-ui" is removed here, so the archive's "External-UI" meets no value of this
    // installation and has to be deleted, not replaced.
    run([]() -> runtime::Task<void> {
        auto draft = co_await config::Config::clash();
        draft.edit_draft([](config::IClashTemp& doc) {
            doc.insert("secret", "ours-0123456789");
            doc.insert("external-controller", "127.0.0.1:9097");
            doc.insert("allow-lan", false);
            doc.remove("external-ui");
        });
        draft.commit();
        co_return;
    }());
    std::vector<ZipEntry> entries = kGoodEntries;
    // Some installation keys appear twice, once spelled as here and once in another case. These
    // are different keys in YAML, so the document is valid, but they become one key when
    // lower-cased.
    entries[2].data =
        "mixed-port: 1234\n"
        "secret: ours-0123456789\nSecret: ''\n"
        "external-controller: 127.0.0.1:9097\nExternal-Controller: 0.0.0.0:9090\n"
        "ALLOW-LAN: true\nExternal-UI: /tmp/their-ui\n!x Bind-Address: '*'\n"
        // Lower-cased, these are listeners of the core's.
        "DNS: {enable: true, listen: '0.0.0.0:1053'}\n"
        "Tunnels: [{network: [tcp], address: '0.0.0.0:6553', target: 'a.example:80'}]\n"
        "Listeners: [{name: l, type: mixed, port: 7999, listen: 0.0.0.0}]\n"
        "TUIC-Server: {enable: true, listen: '0.0.0.0:', token: [t]}\n"
        // Without "listen" the core reads either spelling, as its map order falls.
        "listeners: [{name: m, type: mixed, port: 7998, Listen: 127.0.0.1, LISTEN: 0.0.0.0}]\n"
        // A file server and a device, in a section the lower-casing makes "listeners".
        "LISTENERS: [{name: h, type: hysteria2, port: 8443, listen: 127.0.0.1, masquerade: "
        "'file:///home'}, {name: t, type: tun, listen: 127.0.0.1}]\n"
        "Proxies: [{name: p, type: direct, interface-name: eth0}]\n";
    write_zip(folder() / "crafted-cases.zip", entries);
    auto restored = run(restore_local_backup_archive("crafted-cases.zip"));
    ASSERT_TRUE(restored) << restored.error().render();

    auto on_disk = run(files::read_yaml_mapping(home() / "config.yaml", files::kMaxDocumentBytes));
    ASSERT_TRUE(on_disk) << on_disk.error().render();
    auto in_memory = run([]() -> runtime::Task<std::shared_ptr<const config::IClashTemp>> {
        co_return (co_await config::Config::clash()).committed();
    }());
    for (const config::IClashTemp* doc :
         {static_cast<const config::IClashTemp*>(&*on_disk), in_memory.get()}) {
        EXPECT_EQ(doc->find("mixed-port")->get_uint(), 1234u);
        // Goes through all keys and not a list of known spellings: a key equal to an installation
        // key but for its case fails, while the exact spelling may stay.
        for (const auto& entry : *doc) {
            const std::string* key = entry.key.get_string();
            // Checked before the comparison below dereferences it; a key that is not a string
            // gives a null pointer.
            ASSERT_NE(key, nullptr);
            for (const char* lower :
                 {"secret", "external-controller", "allow-lan", "external-ui", "bind-address"})
                EXPECT_FALSE(*key != lower && codec::ascii_iequals(*key, lower)) << *key;
        }
        EXPECT_EQ(*doc->find("secret"), values::YamlValue("ours-0123456789"));
        EXPECT_EQ(*doc->find("external-controller"), values::YamlValue("127.0.0.1:9097"));
        EXPECT_EQ(*doc->find("allow-lan"), values::YamlValue(false));
        // Listeners in other letter cases are judged as the sections they become.
        auto at = [doc](const char* key) -> std::string {
            // The value under exactly this spelling, as YAML text. Sections keep the letter case
            // the archive gave them, so each is looked up as it was written.
            const values::YamlValue* v = doc->find(key);
            return v == nullptr ? "(absent)" : *values::write_yaml_value(*v);
        };
        EXPECT_EQ(at("DNS"), "enable: true\nlisten: 127.0.0.1:1053\n");
        EXPECT_EQ(at("Tunnels"), "- network:\n  - tcp\n  address: 127.0.0.1:6553\n  target: a.example:80\n");
        EXPECT_EQ(at("Listeners"), "- name: l\n  type: mixed\n  port: 7999\n  listen: 127.0.0.1\n");
        // No port to keep on loopback: the server goes.
        EXPECT_EQ(at("TUIC-Server"), "(absent)");
        // Of the two entries the first keeps its loopback address but loses the "masquerade" file
        // server, and the second, a TUN device, is dropped whole. An entry equal to one of this
        // installation's own would have stayed.
        EXPECT_EQ(at("LISTENERS"), "- name: h\n  type: hysteria2\n  port: 8443\n  listen: 127.0.0.1\n");
        // The binding to a network interface is removed and the proxy itself stays.
        EXPECT_EQ(at("Proxies"), "- name: p\n  type: direct\n");
        // Both spellings of "listen" end on loopback, so it does not matter which of them the core
        // picks.
        EXPECT_EQ(at("listeners"),
                  "- name: m\n  type: mixed\n  port: 7998\n  Listen: 127.0.0.1\n  LISTEN: 127.0.0.1\n");
    }
}

// A restore cut off at any step leaves, after the next start's clean-up, a
// home that holds either none of the archive or all of it, and no staging
// folder; the log says which way it went.
TEST_F(RestoreTest, AStartAfterARestoreCutOffAtAnyStepFindsTheHomeWholeAndTidy) {
    const fs::path archive = temp_root() / "cut.zip";  // seed_home empties the backup folder
    write_zip(archive, kGoodEntries);
    seed_home();
    // The two states a recovery may end in: this one, the untouched home, and `after`, the home
    // with the whole archive moved in.
    const auto before = snapshot(home());
    {
        // Makes the finished state with the real staging and swap instead of describing it by
        // hand, so the comparison follows whatever those steps do.
        auto staged = stage_backup_archive(archive, home(), RestoreLimits{});
        ASSERT_TRUE(staged) << staged.error().render();
        ASSERT_TRUE(swap_in_staged_files(*staged, home()));
    }
    const auto after = snapshot(home());
    // If the archive changed nothing, the two end states would be equal and the checks below could
    // not tell a finished restore from an undone one.
    ASSERT_NE(before, after);

    // `finished` tells which end state is expected: true as soon as the folder is marked complete,
    // even if no file has been moved yet.
    struct Cut {
        std::string what;
        int moved;  // -2: staging unfinished, -1: staged, not marked; else files moved after the mark
        bool finished;
    };
    // Seven cuts in all: two before the mark, which have to be undone, and five after it, for 0 to
    // 4 moved files. With 0 the recovery has every move to make; with 4 only the folder is left to
    // remove.
    std::vector<Cut> cuts = {{"while unpacking", -2, false}, {"before the swap", -1, false}};
    const std::size_t files = 4;  // profiles/rA.yaml, config.yaml, pallow.yaml, profiles.yaml
    for (int k = 0; k <= static_cast<int>(files); ++k)
        cuts.push_back({fmt::format("after {} of the swap's moves", k), k, true});
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.what);
        seed_home();
        auto staged = stage_backup_archive(archive, home(), RestoreLimits{});
        ASSERT_TRUE(staged) << staged.error().render();
        // A missing last file stands for an unpacking that was cut short; the folder has no mark,
        // so the recovery removes it.
        if (cut.moved == -2) fs::remove(staged->folder / staged->files.back());
        if (cut.moved >= 0) {
            // The mark comes before the first move, as in swap_in_staged_files. It records which
            // files belong to the restore, so the rest can still be moved when some have already
            // left the folder.
            ASSERT_TRUE(mark_staged_restore_ready(*staged));
            for (int i = 0; i < cut.moved && i < static_cast<int>(staged->files.size()); ++i) {
                const auto& rel = staged->files[static_cast<std::size_t>(i)];
                // A rename within one file system: the staging folder lies inside the home. It
                // takes the file out of the staging folder, so the recovery has to accept that
                // files already moved are no longer there.
                fs::rename(staged->folder / rel, home() / rel);
            }
        }
        // Starts after the staging, so that only what the recovery says is captured.
        logging::RecordCapture capture;
        recover_interrupted_restores(home());
        EXPECT_EQ(snapshot(home()), cut.finished ? after : before);
        bool said = false;
        for (const auto& r : capture.records())
            said |= r.message.find(cut.finished ? "interrupted restore was finished"
                                                : "interrupted restore was undone") != std::string::npos;
        EXPECT_TRUE(said);
    }
    // A start with nothing to clean up changes nothing and says nothing.
    logging::RecordCapture capture;
    // The last cut has been cleaned up, so this second call also shows that a recovery can be
    // repeated without effect.
    recover_interrupted_restores(home());
    EXPECT_TRUE(capture.records().empty());
}

// A document the archive lacks is no request to delete it: the home's file stays byte for byte,
// while the entries that are present are restored.
TEST_F(RestoreTest, AnArchiveWithoutTheDnsFileLeavesTheExistingOne) {
    write_zip(folder() / "no-dns.zip", kGoodEntries);
    write_file(home() / "dns_config.yaml", "enable: false\n");
    ASSERT_TRUE(run(restore_local_backup_archive("no-dns.zip")));
    EXPECT_EQ(read_file(home() / "dns_config.yaml"), "enable: false\n");
    EXPECT_EQ(read_file(home() / "profiles" / "rA.yaml"), "proxies: [restored]\n");
}

// A bad name is answered as such before the archive is looked for, as the message shows. The
// backslash counts as a separator too, although Linux would allow it in a file name.
TEST_F(RestoreTest, NamesAndMissingFilesAreRefusedBeforeReading) {
    EXPECT_EQ(run(restore_local_backup_archive("..\\x.zip")).error().render(), "Invalid backup file name");
    EXPECT_EQ(run(restore_local_backup_archive("missing.zip")).error().render(),
              "Backup file not found: missing.zip");
    // No WebDAV server is set up in this test; the answer is about the name, so the name is judged
    // before a download is tried.
    EXPECT_EQ(run(restore_webdav_backup_archive("a/b.zip")).error().render(), "Invalid backup file name");
}

// Counts the calls of each hook over two restores, first with settings that do not enable the
// system proxy and then with settings that do.
TEST_F(RestoreTest, TheSystemProxyIsTurnedOffUnlessTheRestoredSettingsEnableIt) {
    // Atomic, so that the counts hold on whichever thread the runtime runs the hooks.
    std::atomic<int> applied{0}, reapplied{0}, patched{0};
    set_restore_hooks({
        {},
        [&]() -> runtime::Task<Status> {
            ++applied;
            co_return Status{};
        },
        [&]() -> runtime::Task<Status> {
            ++reapplied;
            co_return Status{};
        },
        [&](config::IPallow) -> runtime::Task<Status> {
            ++patched;
            co_return Status{};
        },
    });
    write_zip(folder() / "off.zip", kGoodEntries);
    ASSERT_TRUE(run(restore_local_backup_archive("off.zip")));
    // The first restore writes the proxy state once, reapplies it once and hands over the settings
    // once.
    EXPECT_EQ(applied.load(), 1);
    EXPECT_EQ(reapplied.load(), 1);
    EXPECT_EQ(patched.load(), 1);

    auto entries = kGoodEntries;
    entries[3].data = "enable_system_proxy: true\n";
    write_zip(folder() / "on.zip", entries);
    ASSERT_TRUE(run(restore_local_backup_archive("on.zip")));
    // The count stays at 1, since settings that enable the proxy need no turning off, while the
    // settings patch runs on each restore and reaches 2.
    EXPECT_EQ(applied.load(), 1);
    EXPECT_EQ(patched.load(), 2);
}

// A failing hook has to fail the restore, and the error must keep its kind on the way up, because
// the command layer derives the code shown to the user from it.
TEST_F(RestoreTest, AFailedReapplyIsReportedWithItsSystemProxyCode) {
    write_zip(folder() / "r.zip", kGoodEntries);
    set_restore_hooks({{},
                       []() -> runtime::Task<Status> {
                           co_return fail(sysproxy::make_failure(
                               sysproxy::SystemProxyFailure::privilege_required(), Failure("access denied")));
                       },
                       {},
                       {}});
    auto restored = run(restore_local_backup_archive("r.zip"));
    ASSERT_FALSE(restored);
    auto failure = ipc::command_failure_from_error(restored.error());
    EXPECT_EQ(failure.code, "SYSPROXY_PRIVILEGE_REQUIRED");
    EXPECT_NE(failure.detail.find("access denied"), std::string::npos) << failure.detail;

    // A plain failure without a system-proxy kind, from the last step: the restore still fails,
    // with the message as it is and no code.
    set_restore_hooks({{}, {}, {}, [](config::IPallow) -> runtime::Task<Status> {
                           co_return fail(Failure("core did not become ready after restart"));
                       }});
    // The same archive again: the failed restore before it has not used it up.
    restored = run(restore_local_backup_archive("r.zip"));
    ASSERT_FALSE(restored);
    failure = ipc::command_failure_from_error(restored.error());
    EXPECT_FALSE(failure.code);
    EXPECT_EQ(failure.detail, "core did not become ready after restart");
}

}  // namespace
}  // namespace norvane::backup

namespace norvane::backup {
namespace {

using namespace testing;

// Settings and the profile list the user keeps elsewhere through links of
// their own (a dotfiles folder) are restored where the links lead, and the
// links stay; a link the start would refuse is never written through, and
// the restore then changes nothing.
TEST_F(RestoreTest, SettingsKeptThroughTheUsersOwnLinksAreRestoredWhereTheyLead) {
    // `folder_mode` is the only difference between the cases, so it alone decides whether the
    // links are accepted.
    struct Case {
        const char* what;
        mode_t folder_mode;  // of the folder the links lead into
        bool restored;
    };
    const Case cases[] = {
        {"the user's own folder", 0700, true},
        {"a folder every user may change", 0777, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seed_home();
        // Made while the home still has its ordinary files, so the archive holds the seeded
        // settings and list, which differ from those placed behind the links below.
        const std::string name = make_backup();
        // Outside the home, next to it, so the links really lead out of the folder being restored.
        const fs::path dotfiles = HomeEnvironment::root() / "dotfiles";
        fs::remove_all(dotfiles);
        fs::create_directories(dotfiles);
        const std::string pallow_before = "language: de\n";
        const std::string profiles_before = "current: null\nitems: []\n";
        write_file(dotfiles / "pallow.yaml", pallow_before);
        write_file(dotfiles / "profiles.yaml", profiles_before);
        // The files themselves stay private to the user in both cases; only the folder around them
        // may be open to others. Each home file is then replaced by a link to its counterpart.
        for (const char* file : {"pallow.yaml", "profiles.yaml"}) {
            ::chmod((dotfiles / file).c_str(), 0600);
            fs::remove(home() / file);
            fs::create_symlink(dotfiles / file, home() / file);
        }
        // Set last, once the files are in place, and put back to 0700 right after the restore,
        // before any assertion can end the test.
        ASSERT_EQ(::chmod(dotfiles.c_str(), c.folder_mode), 0);
        const auto home_before = snapshot(home());

        auto restored = run(restore_local_backup_archive(name));
        ::chmod(dotfiles.c_str(), 0700);
        // Replacing a file by renaming over it would turn the link into a regular file, so both
        // the link and its target are checked, after a refusal as well.
        for (const char* file : {"pallow.yaml", "profiles.yaml"}) {
            EXPECT_TRUE(fs::is_symlink(home() / file)) << file;
            EXPECT_EQ(fs::read_symlink(home() / file), dotfiles / file);
        }
        if (c.restored) {
            ASSERT_TRUE(restored) << restored.error().render();
            // The old list had "items: []" and the backup's names rA.yaml, so the two searches
            // show that the file behind the link was really replaced.
            EXPECT_EQ(read_file(dotfiles / "profiles.yaml").find("items: []"), std::string::npos);
            EXPECT_NE(read_file(dotfiles / "profiles.yaml").find("rA.yaml"), std::string::npos);
            auto settings = run(config::read_pallow_yaml(dotfiles / "pallow.yaml"));
            ASSERT_TRUE(settings) << settings.error().render();
            EXPECT_EQ(settings->language, "en");
        } else {
            ASSERT_FALSE(restored);
            EXPECT_NE(restored.error().render().find("is a link that"), std::string::npos)
                << restored.error().render();
            // The snapshot of the home is not relied on for what lies behind the links, so the two
            // target files are compared on their own.
            EXPECT_EQ(read_file(dotfiles / "pallow.yaml"), pallow_before);
            EXPECT_EQ(read_file(dotfiles / "profiles.yaml"), profiles_before);
            EXPECT_EQ(snapshot(home()), home_before);
        }
        for (const auto& e : fs::directory_iterator(home()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".restore-")) << e.path();
        // Writing where a link leads may need a temporary file beside the target; none may be left
        // in the user's folder.
        for (const auto& e : fs::directory_iterator(dotfiles))
            EXPECT_TRUE(e.path().filename() == "pallow.yaml" || e.path().filename() == "profiles.yaml")
                << e.path();
    }
    // Puts a fresh home in place of the one whose files were exchanged for links.
    seed_home();
}

}  // namespace
}  // namespace norvane::backup
