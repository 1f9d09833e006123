/*
 * Checks the auto-launch code at two levels. The plain tests compare the XML, its UTF-16 bytes,
 * the user id and the scheduler's output text with exact expected values. The AutoLaunch fixture
 * points the data and config folders into a temporary folder and runs the real create, query and
 * remove calls there, so a test can judge the outcome by listing the files left behind. Failure
 * and log texts are compared word for word, so rewording one in the code means changing it here as
 * well.
 */
#include "src/utils/autolaunch/autolaunch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "libs/logging/capture.hpp"
#include "src/platform/task_scheduler.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/this_process.hpp"

namespace norvane::autolaunch {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using namespace std::string_literals;

// Binary mode and a plain byte copy keep the NULs of UTF-16 text intact for the comparisons.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TaskDefinition, IsTheSchedulerXmlWithEscapedValues) {
    // The user id holds the five characters XML escapes plus a backslash, which must come through
    // unchanged; the path shows that the command is escaped too.
    const std::string xml = task_definition_xml("D&<\\u\"'>", "LeastPrivilege", "C:\\A&B\\norvane.exe");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
        "  <Triggers>\n"
        "    <LogonTrigger>\n"
        "      <Enabled>true</Enabled>\n"
        "      <UserId>D&amp;&lt;\\u&quot;&apos;&gt;</UserId>\n"
        "    </LogonTrigger>\n"
        "  </Triggers>\n"
        "  <Principals>\n"
        "    <Principal id=\"Author\">\n"
        "      <UserId>D&amp;&lt;\\u&quot;&apos;&gt;</UserId>\n"
        "      <LogonType>InteractiveToken</LogonType>\n"
        "      <RunLevel>LeastPrivilege</RunLevel>\n"
        "    </Principal>\n"
        "  </Principals>\n"
        "  <Settings>\n"
        "    <MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>\n"
        "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
        "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
        "    <AllowHardTerminate>false</AllowHardTerminate>\n"
        "    <StartWhenAvailable>false</StartWhenAvailable>\n"
        "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
        "    <IdleSettings>\n"
        "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
        "      <RestartOnIdle>false</RestartOnIdle>\n"
        "    </IdleSettings>\n"
        "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
        "    <Enabled>true</Enabled>\n"
        "    <Hidden>false</Hidden>\n"
        "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
        "    <WakeToRun>false</WakeToRun>\n"
        "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
        "    <Priority>3</Priority>\n"
        "  </Settings>\n"
        "  <Actions Context=\"Author\">\n"
        "    <Exec>\n"
        "      <Command>C:\\A&amp;B\\norvane.exe</Command>\n"
        "    </Exec>\n"
        "  </Actions>\n"
        "</Task>\n";
    EXPECT_EQ(xml, expected);
}

TEST(TaskDefinition, IsEncodedAsUtf16LittleEndianAfterItsMark) {
    // One character for each UTF-8 length from one to four bytes, the last needing a surrogate
    // pair. The expected literal is split after the mark because the A would otherwise be read as
    // a further hex digit of \xFE. The length is given because the NULs would end the string
    // early: 2 bytes for the mark, 2 for each of three characters and 4 for the pair make 12.
    EXPECT_EQ(encode_utf16le_with_bom("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
              std::string("\xFF\xFE"
                          "A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE",
                          12));
    // Empty input still gets the mark.
    EXPECT_EQ(encode_utf16le_with_bom(""), "\xFF\xFE");
}

TEST(UserId, ComesFromTheUserAndDomainVariables) {
    struct Case {
        std::optional<std::string> username, user, domain, computer;
        std::optional<std::string> id;
        std::string failure = "";
    };
    // The first row shows USERNAME and USERDOMAIN winning over their fallbacks, the second both
    // fallbacks and the trimming. The third has a blank domain that drops the prefix although a
    // computer name is set, and the last a blank USERNAME that fails although USER is set.
    const Case cases[] = {
        {"alice", "root", "CORP", "PC", "CORP\\alice"},
        {std::nullopt, " bob ", std::nullopt, " PC ", "PC\\bob"},
        {"alice", std::nullopt, "  ", "PC", "alice"},
        {"alice", std::nullopt, std::nullopt, std::nullopt, "alice"},
        {"alice", std::nullopt, "", "", "alice"},
        {std::nullopt, std::nullopt, "CORP", std::nullopt, std::nullopt, "failed to get current user name"},
        {"   ", "bob", std::nullopt, std::nullopt, std::nullopt, "current user name is empty"},
    };
    for (const auto& c : cases) {
        // All four variables are set or cleared for each row, so the environment of the test run
        // cannot leak into the result.
        ScopedEnv a("USERNAME", c.username), b("USER", c.user), d("USERDOMAIN", c.domain),
            e("COMPUTERNAME", c.computer);
        auto id = current_user_id();
        if (c.id) {
            ASSERT_TRUE(id) << id.error().render();
            EXPECT_EQ(*id, *c.id);
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().render(), c.failure);
        }
    }
}

TEST(CommandOutput, NamesWhatTheSchedulerSaid) {
    auto detail = [](std::string out, std::string err) {
        platform::ProcessOutput run;
        run.stdout_text = std::move(out);
        run.stderr_text = std::move(err);
        return command_output_detail(run);
    };
    // White space alone counts as silence, so this reads the same as two empty streams.
    EXPECT_EQ(detail("", " \n"), "unknown error");
    EXPECT_EQ(detail(" out \r\n", ""), "out");
    EXPECT_EQ(detail("", "ERROR: x\n"), "ERROR: x");
    EXPECT_EQ(detail("a\n", "b\n"), "a | b");
    // A byte that is not valid UTF-8 comes out as the replacement character U+FFFD, which is EF BF
    // BD.
    EXPECT_EQ(detail("bad \xFF", ""), "bad \xEF\xBF\xBD");
}

class AutoLaunch : public ::testing::Test {
protected:
    // Without this folder the shortcut cleanup in apply_auto_launch would fail and log a warning
    // in every test that calls it.
    void SetUp() override { fs::create_directories(autostart_); }

    // Every file below the temporary folder, relative to it.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
            if (!e.is_directory()) out.push_back(fs::relative(e.path(), tmp_.path()).string());
        // Directory iteration has no fixed order, so the list is sorted to compare with literal
        // lists.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A query that could not be run also reads as false here.
    bool exists(TaskKind kind) { return auto_launch_task_exists(kind).value_or(false); }

    // Must stay the first member: the initialisers below call tmp_.path(), and members are
    // initialised in the order of their declaration.
    TempDir tmp_;
    ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_.path() / "config").string()};
    ScopedEnv username_{"USERNAME", "alice"};
    ScopedEnv domain_{"USERDOMAIN", std::nullopt};
    ScopedEnv computer_{"COMPUTERNAME", std::nullopt};
    fs::path autostart_ = tmp_.path() / "config" / "autostart";
    fs::path home_ = tmp_.path() / "data" / "com.norvane.pallow";
};

TEST_F(AutoLaunch, OnAndOffAsAUserLeavesTheTaskAndThenNothing) {
    ASSERT_TRUE(apply_auto_launch(true, false));
    EXPECT_TRUE(exists(TaskKind::User));
    EXPECT_FALSE(exists(TaskKind::Admin));
    // Only the file under com.norvane.pallow is written by create_auto_launch_task itself; the
    // other two come from the scheduler call.
    EXPECT_EQ(files(), (std::vector<std::string>{"config/autostart/norvane-task-Norvane.desktop",
                                                 "data/com.norvane.pallow/tasks/quorvel-task-user.xml",
                                                 "data/norvane-platform/tasks/Norvane.xml"}));
    const std::string definition = read_bytes(home_ / "tasks" / "quorvel-task-user.xml");
    // The s suffix keeps the NULs in the literal; without it the comparison would end after the
    // first character.
    EXPECT_TRUE(definition.starts_with("\xFF\xFE<\0?\0x\0m\0l\0"s)) << definition.substr(0, 8);
    const std::string exe = platform::current_exe_path().value().string();
    // The line breaks on both sides make the whole Exec line match, not just a part of it.
    EXPECT_NE(read_bytes(autostart_ / "norvane-task-Norvane.desktop").find("\nExec=\"" + exe + "\"\n"),
              std::string::npos);

    // Turned on again: the same files.
    ASSERT_TRUE(apply_auto_launch(true, false));
    EXPECT_EQ(files().size(), 3u);

    // Switching off must clear all three files, the definition as well as the scheduler's own two.
    ASSERT_TRUE(apply_auto_launch(false, false));
    EXPECT_FALSE(exists(TaskKind::User));
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(AutoLaunch, AsAdministratorTheAdminTaskReplacesTheUserTask) {
    // Starts from a user task so that the next call has one to replace.
    ASSERT_TRUE(apply_auto_launch(true, false));
    ASSERT_TRUE(apply_auto_launch(true, true));
    EXPECT_TRUE(exists(TaskKind::Admin));
    EXPECT_FALSE(exists(TaskKind::User));
    EXPECT_TRUE(fs::exists(home_ / "tasks" / "quorvel-task-admin.xml"));
    EXPECT_FALSE(fs::exists(home_ / "tasks" / "quorvel-task-user.xml"));

    // A user process neither creates a user task beside it nor can remove it.
    auto on = apply_auto_launch(true, false);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().render(),
              "admin auto-launch task exists; run the app as administrator to remove it before creating a "
              "user task");
    EXPECT_FALSE(exists(TaskKind::User));
    // The user task is already missing, which counts as removed, so the failure comes from the
    // admin task that remains.
    auto off = apply_auto_launch(false, false);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().render(),
              "admin auto-launch task exists; run the app as administrator to remove it");
    EXPECT_TRUE(exists(TaskKind::Admin));

    ASSERT_TRUE(apply_auto_launch(false, true));
    EXPECT_FALSE(exists(TaskKind::Admin));
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(AutoLaunch, RemovesTheLegacyShortcutAndGoesOnWhenItCannot) {
    // No task exists here, so the call succeeds on the cleanup and on removals that find nothing.
    std::ofstream(autostart_ / "Norvane.lnk") << "x";
    ASSERT_TRUE(apply_auto_launch(false, false));
    EXPECT_FALSE(fs::exists(autostart_ / "Norvane.lnk"));

    // With the folder gone startup_folder_path fails, which must end in a warning while the task
    // is still created.
    fs::remove_all(autostart_);
    logging::RecordCapture capture;
    ASSERT_TRUE(apply_auto_launch(true, false));
    EXPECT_TRUE(exists(TaskKind::User));
    bool warned = false;
    for (const auto& r : capture.records()) {
        warned |=
            r.level == logging::Level::Warn &&
            r.message ==
                "[Setup] Failed to cleanup legacy startup shortcuts: startup folder does not exist: \"" +
                    autostart_.string() + "\"";
    }
    EXPECT_TRUE(warned);
}

TEST_F(AutoLaunch, RemovingAMissingTaskSucceedsAndAnEmptyUserNameWritesNothing) {
    logging::RecordCapture capture;
    // The scheduler's delete fails for lack of a task, and the query that follows turns this into
    // success and the log line checked below.
    ASSERT_TRUE(remove_auto_launch_task(TaskKind::Admin));
    bool logged = false;
    for (const auto& r : capture.records())
        logged |= r.message == "[Setup] admin auto-launch task not found, skipping removal";
    EXPECT_TRUE(logged);

    // Replaces the fixture's alice. The name is checked before the folder for the definition is
    // made, hence the empty file list at the end.
    ScopedEnv blank("USERNAME", "  ");
    auto created = create_auto_launch_task(TaskKind::User);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().render(), "current user name is empty");
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(AutoLaunch, ARemovalTheSchedulerRefusesReportsItsMessage) {
    ASSERT_TRUE(create_auto_launch_task(TaskKind::User));
    // Something the scheduler cannot delete stands where its entry was.
    const fs::path entry = autostart_ / "norvane-task-Norvane.desktop";
    fs::remove(entry);
    // A folder that is not empty cannot be removed like a file, so the delete fails while the
    // query still finds the task; that makes it a refusal and not a missing task.
    fs::create_directories(entry / "inside");
    auto removed = remove_auto_launch_task(TaskKind::User);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().render(), "failed to remove user task: ERROR: failed to remove \"" +
                                            entry.string() + "\": Is a directory");
    // The definition is removed only once the task is gone, so a refused removal must leave it in
    // place.
    EXPECT_TRUE(fs::exists(home_ / "tasks" / "quorvel-task-user.xml"));
}

}  // namespace
}  // namespace norvane::autolaunch
