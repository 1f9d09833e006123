/*
 * Checks the backup commands from the outside: their entries in the application's command table,
 * their refusal of bad file names and the JSON of the two listing types. The table and refusal
 * tests look commands up by name through the same lookup, and the refusal test then runs the found
 * task to its end. The listing test needs no command and serializes hand-made records directly.
 */
#include "src/ipc/backup_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/core/backup/local.hpp"
#include "src/core/backup/webdav.hpp"
#include "src/ipc/dispatcher.hpp"

namespace norvane::backup {
// Declared in the namespace of their argument types, where argument-dependent lookup can find them
// for the to_json_text calls below.
void write_json(std::string& out, const LocalBackupFile& file);
void write_json(std::string& out, const WebDavFile& file);
}  // namespace norvane::backup

namespace norvane::ipc {
namespace {

const CommandEntry* find_command(std::string_view name) {
    auto commands = app_commands();
    auto it =
        std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.info.name == name; });
    return it == commands.end() ? nullptr : &*it;
}

struct NullSink : shell::ReplySink {
    void deliver(shell::CommandReply) override {}
};

// Blocks until the command's task finishes and returns the task's own reply; whatever goes through
// the responder is dropped by NullSink.
shell::CommandReply call(std::string_view name, nlohmann::json args) {
    const CommandEntry* entry = find_command(name);
    EXPECT_NE(entry, nullptr) << name;
    shell::CommandRequest request(std::string(name), "main",
                                  std::make_shared<const nlohmann::json>(std::move(args)),
                                  shell::Responder(std::make_shared<NullSink>(), std::string(name)), {});
    return runtime::global().block_on(entry->task(request));
}

TEST(BackupCommands, AreInTheTableWithTheirArgumentKeys) {
    // Keys are compared as vectors, so their order counts too; an empty list means the command
    // takes no arguments.
    const std::pair<std::string_view, std::vector<std::string_view>> expected[] = {
        {"create_local_backup", {}},
        {"list_local_backup", {}},
        {"delete_local_backup", {"filename"}},
        {"import_local_backup", {"source"}},
        {"export_local_backup", {"filename", "destination"}},
        {"create_webdav_backup", {}},
        {"save_webdav_config", {"url", "username", "password"}},
        {"list_webdav_backup", {}},
        {"delete_webdav_backup", {"filename"}},
        {"restore_local_backup", {"filename"}},
        {"restore_webdav_backup", {"filename"}},
    };
    for (const auto& [name, keys] : expected) {
        const CommandEntry* entry = find_command(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->kind, CommandKind::Task) << name;
        EXPECT_EQ(entry->info.failure, FailureForm::CommandFailure) << name;
        std::vector<std::string_view> got;
        for (const auto& a : entry->arguments) got.push_back(a.key);
        EXPECT_EQ(got, keys) << name;
    }
}

TEST(BackupCommands, UnusableNamesAreRefusedBeforeAnythingElse) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"delete_webdav_backup", "a%2f.zip"}, {"delete_webdav_backup", "../x.zip"},
        {"delete_webdav_backup", "x.zip?y"},  {"restore_local_backup", "..\\x.zip"},
        {"restore_webdav_backup", "a/b.zip"}, {"export_local_backup", "C:x.zip"},
    };
    for (const auto& [name, file] : cases) {
        // One argument object serves every case, although only the export command lists
        // "destination" among its keys.
        nlohmann::json args = {{"filename", file}, {"destination", "/nonexistent/out.zip"}};
        auto reply = call(name, args);
        EXPECT_FALSE(reply.ok) << name << " " << file;
        // Compares the whole object, so an additional field such as a failure code would fail the
        // test as well.
        EXPECT_EQ(nlohmann::json::parse(reply.json), (nlohmann::json{{"detail", "Invalid backup file name"}}))
            << name << " " << file;
    }
}

TEST(BackupCommands, ListingsHaveTheirJsonShapes) {
    backup::LocalBackupFile local{"a.zip", "/h/a.zip", "2025-01-31T05:05:09+00:00", 42};
    // Compared as text, which also fixes the key order and the spacing.
    EXPECT_EQ(
        to_json_text(local),
        R"({"filename":"a.zip","path":"/h/a.zip","last_modified":"2025-01-31T05:05:09+00:00","content_length":42})");
    // 1738328709 seconds after the Unix epoch is 13:05:09 UTC on 2025-01-31; the final 0 leaves no
    // key in the expected text.
    backup::WebDavFile remote{"/dav/norvane-backup/a.zip", 1738328709, 0};
    EXPECT_EQ(to_json_text(remote),
              R"({"href":"/dav/norvane-backup/a.zip","last_modified":"2025-01-31T13:05:09Z"})");
}

}  // namespace
}  // namespace norvane::ipc
