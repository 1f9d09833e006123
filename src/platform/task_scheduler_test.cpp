/*
 * Exercises scheduled tasks that are carried out as desktop autostart entries: a task definition
 * in XML goes in, and the tests look at the exit code, the error text and the files left on disk.
 * The fixture points the user's data and config folders into a temporary folder, so both the kept
 * definition and the entry land there. Failure has two levels: a refused or unknown task is a
 * successful Result with exit code 1, while the Result itself fails when the user's folders cannot
 * be determined.
 */
#include "src/platform/task_scheduler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "src/platform/private_file.hpp"
#include "src/platform/registry.hpp"
#include "src/platform/testing/env_fixture.hpp"

namespace norvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// ASCII text as UTF-16LE with its byte-order mark.
std::string utf16le(std::string_view text, bool bom = true) {
    std::string out = bom ? std::string("\xFF\xFE") : std::string();
    for (char c : text) {
        out += c;
        // A zero high byte is right only for ASCII: "A" becomes 41 00.
        out += '\0';
    }
    return out;
}

// The command is inserted unescaped, so callers write entities themselves and can pass broken
// ones. The header declares UTF-16, so the text still has to go through utf16le.
std::string task_xml(std::string_view command, std::string_view extra_exec = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           "  <Triggers>\n    <LogonTrigger>\n      <Enabled>true</Enabled>\n    </LogonTrigger>\n  "
           "</Triggers>\n"
           "  <Actions Context=\"Author\">\n    <Exec>\n      <Command>" +
           std::string(command) + "</Command>\n" + std::string(extra_exec) +
           "    </Exec>\n  </Actions>\n</Task>\n";
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TaskScheduler : public ::testing::Test {
protected:
    // Each call overwrites the same file, so a path returned earlier then names the newer
    // definition.
    fs::path definition(std::string bytes) {
        fs::path p = tmp_.path() / "task.xml";
        EXPECT_TRUE(write_private_file_atomic(p, bytes));
        return p;
    }
    // Gives 0 for a known task and 1 for an unknown one; value() throws if the query itself
    // failed.
    int query(std::string_view name) { return query_scheduled_task(name).value().exit_code; }

    // Must stay the first member: the initializers below read its path, and it is destroyed after
    // them.
    TempDir tmp_;
    ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_.path() / "config").string()};
    fs::path autostart_ = tmp_.path() / "config" / "autostart";
};

TEST_F(TaskScheduler, ALogonTaskBecomesAnAutostartEntryUntilItIsDeleted) {
    const std::string name = "Norvane (Admin)";
    EXPECT_EQ(query(name), 1);
    auto created = create_scheduled_task(name, definition(utf16le(task_xml("/opt/A&amp;B/norvane"))));
    ASSERT_TRUE(created) << created.error().render();
    EXPECT_EQ(created->exit_code, 0) << created->stderr_text;
    EXPECT_EQ(query(name), 0);
    // The name has to match whole; a leading part of it finds nothing.
    EXPECT_EQ(query("Norvane"), 1);

    // Space and parentheses are percent-encoded in file names (%20, %28, %29), while the Name line
    // inside the entry keeps them as they are.
    const fs::path entry = autostart_ / "norvane-task-Norvane%20%28Admin%29.desktop";
    EXPECT_EQ(scheduled_task_autostart_entry(name).value_or(""), entry);
    EXPECT_EQ(read_text(entry),
              "[Desktop Entry]\nType=Application\nName=Norvane (Admin)\nExec=\"/opt/A&B/norvane\"\n"
              "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    const fs::path kept = tmp_.path() / "data" / "norvane-platform" / "tasks" / "Norvane%20%28Admin%29.xml";
    // The definition is kept byte for byte, with its byte-order mark and "&amp;", whereas the Exec
    // line holds the decoded "&".
    EXPECT_EQ(read_text(kept), utf16le(task_xml("/opt/A&amp;B/norvane")));

    // Created again: replaced.
    ASSERT_EQ(create_scheduled_task(name, definition(utf16le(task_xml("/bin/other"))))->exit_code, 0);
    EXPECT_NE(read_text(entry).find("Exec=\"/bin/other\"\n"), std::string::npos);

    auto deleted = delete_scheduled_task(name);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->exit_code, 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(query(name), 1);
    auto again = delete_scheduled_task(name);
    EXPECT_EQ(again->exit_code, 1);
    EXPECT_EQ(again->stderr_text, "ERROR: The system cannot find the file specified.\n");
}

TEST_F(TaskScheduler, DefinitionsItCannotCarryOutAreRefusedWithTheToolsError) {
    struct Case {
        const char* what;
        std::string bytes;
        // Left empty where only the exit code is checked, not the wording.
        std::string error;
    };
    // "&#10;" decodes to a line feed, which the line-based entry file could not hold inside its
    // Exec value. The odd length comes from one stray byte after complete two-byte units.
    const Case cases[] = {
        {"no byte-order mark", utf16le(task_xml("/bin/x"), false), "ERROR: The task XML is malformed.\n"},
        {"odd length", utf16le(task_xml("/bin/x")) + "x", "ERROR: The task XML is malformed.\n"},
        {"no command", utf16le(task_xml("")), "ERROR: The task XML is malformed.\n"},
        {"an unknown entity", utf16le(task_xml("/bin/&bogus;")), "ERROR: The task XML is malformed.\n"},
        {"arguments", utf16le(task_xml("/bin/x", "<Arguments>-a</Arguments>\n")),
         "ERROR: Task arguments are not supported.\n"},
        {"no logon trigger",
         utf16le("<Task><Actions><Exec><Command>/bin/x</Command></Exec></Actions></Task>"),
         "ERROR: Only tasks with a logon trigger are supported.\n"},
        {"a command with a line end", utf16le(task_xml("/bin/a&#10;b")), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto created = create_scheduled_task("Norvane", definition(c.bytes));
        ASSERT_TRUE(created) << created.error().render();
        EXPECT_EQ(created->exit_code, 1);
        if (!c.error.empty()) EXPECT_EQ(created->stderr_text, c.error);
        EXPECT_EQ(query("Norvane"), 1);
        // A refusal leaves not even the folder behind, which also keeps the cases independent, as
        // they share one fixture.
        EXPECT_FALSE(fs::exists(autostart_));
    }
}

TEST_F(TaskScheduler, CannotBeReachedWithoutTheUsersFolders) {
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    // HOME has to go too, since the XDG defaults are folders below it.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(query_scheduled_task("Norvane"));
    EXPECT_FALSE(delete_scheduled_task("Norvane"));
}

}  // namespace
}  // namespace norvane::platform
