/*
 * Turns the auto-launch setting into scheduled tasks that run the program at logon.
 * apply_auto_launch clears the old startup shortcut, then chooses by its two flags which tasks to
 * create, remove or only query. Creating a task resolves the executable and user, renders the XML,
 * encodes it as UTF-16, writes it to the home folder and hands that file to the scheduler;
 * removing one deletes the task first and its file afterwards. No state is kept in memory: whether
 * a task exists is asked of the scheduler when needed.
 */
#include "src/utils/autolaunch/autolaunch.hpp"

#include "libs/codec/text.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/platform/desktop_entry.hpp"
#include "src/platform/folders.hpp"
#include "src/platform/private_file.hpp"
#include "src/platform/task_scheduler.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"
#include "src/utils/scheme/url_text.hpp"

namespace norvane::autolaunch {

namespace fs = std::filesystem;

namespace {

// The result is a view into the argument, so the string behind it must outlive it.
std::string_view trim(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// A variable that is set but empty still gives a value, so the fallbacks in current_user_id apply
// only to an unset one.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return scheme::utf8_lossy(value);
}

std::string_view run_level(TaskKind kind) {
    return kind == TaskKind::Admin ? "HighestAvailable" : "LeastPrivilege";
}

Failure schtasks_failure(const Failure& cause) {
    return Failure(fmt::format("failed to execute schtasks: {}", cause.render()));
}

void append_utf16le(std::string& out, char16_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

// The definition file goes with the task; a failure only leaves a file.
void remove_definition(TaskKind kind) {
    // An unresolved home folder is passed over silently and a failed delete only warns; neither
    // changes what the caller returns.
    auto path = task_definition_path(kind);
    if (!path) return;
    if (auto removed = files::remove_file_if_exists_blocking(*path); !removed) {
        NV_LOG_WARN(Setup, "failed to remove the {} task definition: {}", kind_word(kind),
                    removed.error().render());
    }
}

}  // namespace

std::string_view kind_word(TaskKind kind) {
    return kind == TaskKind::Admin ? "admin" : "user";
}

std::string_view task_name(TaskKind kind) {
    return kind == TaskKind::Admin ? "Norvane (Admin)" : "Norvane";
}

Result<fs::path> task_definition_path(TaskKind kind) {
    auto home = dirs::app_home_dir();
    if (!home) return fail(home.error());
    return *home / "tasks" / (kind == TaskKind::Admin ? "quorvel-task-admin.xml" : "quorvel-task-user.xml");
}

Result<std::string> current_user_id() {
    auto user = env_text("USERNAME");
    // A blank USERNAME is not replaced by USER but fails below; likewise a blank USERDOMAIN drops
    // the prefix without trying COMPUTERNAME. CORP and alice give CORP\alice.
    if (!user) user = env_text("USER");
    if (!user) return fail("failed to get current user name");
    std::string_view name = trim(*user);
    if (name.empty()) return fail("current user name is empty");
    auto domain = env_text("USERDOMAIN");
    if (!domain) domain = env_text("COMPUTERNAME");
    if (domain && !trim(*domain).empty()) return fmt::format("{}\\{}", trim(*domain), name);
    return std::string(name);
}

std::string task_definition_xml(std::string_view user_id, std::string_view level,
                                std::string_view executable) {
    // The user fills both UserId elements, the trigger's and the principal's, so the task starts
    // at that user's logon and runs as that user. The level goes in as given, which suits the two
    // fixed words of run_level. The XML header already says UTF-16, so the text must pass through
    // encode_utf16le_with_bom before it is written.
    const std::string user = codec::xml_escape(user_id);
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
        "  <Triggers>\n"
        "    <LogonTrigger>\n"
        "      <Enabled>true</Enabled>\n"
        "      <UserId>{0}</UserId>\n"
        "    </LogonTrigger>\n"
        "  </Triggers>\n"
        "  <Principals>\n"
        "    <Principal id=\"Author\">\n"
        "      <UserId>{0}</UserId>\n"
        "      <LogonType>InteractiveToken</LogonType>\n"
        "      <RunLevel>{1}</RunLevel>\n"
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
        "      <Command>{2}</Command>\n"
        "    </Exec>\n"
        "  </Actions>\n"
        "</Task>\n",
        user, level, codec::xml_escape(executable));
}

std::string encode_utf16le_with_bom(std::string_view utf8) {
    // Invalid sequences were replaced before; decode the valid UTF-8.
    std::string text = scheme::utf8_lossy(utf8);
    std::string out("\xFF\xFE");
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length and the mask keeps its payload bits: for E2 82 AC the
        // length is 3, E2 masked with 0F leaves 2, and two rounds of six bits make 20AC. The inner
        // loop has no bounds check and relies on utf8_lossy leaving complete sequences.
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
        for (std::size_t j = 1; j < len; ++j)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed: 1F600 less 10000 is F600, whose upper ten
            // bits 3D give D83D and lower ten bits 200 give DE00.
            cp -= 0x10000;
            append_utf16le(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
            append_utf16le(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            append_utf16le(out, static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Executable and user are settled before anything touches the disk, so a missing user name leaves
// no file behind. The definition must be written before the scheduler is called, which is given
// only its path.
Status create_auto_launch_task(TaskKind kind) {
    auto exe = platform::current_exe_path();
    if (!exe) return fail(fmt::format("failed to get exe path: {}", exe.error().render()));
    auto user = current_user_id();
    if (!user) return fail(user.error());
    std::string xml = task_definition_xml(*user, run_level(kind), scheme::utf8_lossy(exe->string()));

    auto path = task_definition_path(kind);
    if (!path) return fail(path.error());
    if (auto made = platform::create_private_dirs(path->parent_path()); !made) {
        return fail(fmt::format("failed to create task xml dir: {}", made.error().render()));
    }
    if (auto written = platform::write_private_file_atomic(*path, encode_utf16le_with_bom(xml)); !written) {
        return fail(fmt::format("failed to write task xml: {}", written.error().render()));
    }
    auto run = platform::create_scheduled_task(task_name(kind), *path);
    if (!run) return fail(schtasks_failure(run.error()));
    // A command ended by a signal counts as failed too, whatever its exit code.
    if (run->exit_code != 0 || run->term_signal != 0) {
        return fail(
            fmt::format("failed to create {} task: {}", kind_word(kind), command_output_detail(*run)));
    }
    NV_LOG_INFO(Setup, "Created {} auto-launch task", kind_word(kind));
    return {};
}

Status remove_auto_launch_task(TaskKind kind) {
    auto run = platform::delete_scheduled_task(task_name(kind));
    if (!run) return fail(schtasks_failure(run.error()));
    if (run->success()) {
        NV_LOG_INFO(Setup, "Removed {} auto-launch task", kind_word(kind));
        remove_definition(kind);
        return {};
    }
    // A failed delete may only mean that there was no task, so the scheduler is asked. Still there
    // means a refusal, reported with the delete's own output while the definition stays; not there
    // counts as success.
    auto exists = auto_launch_task_exists(kind);
    if (!exists) return fail(exists.error());
    if (*exists) {
        return fail(
            fmt::format("failed to remove {} task: {}", kind_word(kind), command_output_detail(*run)));
    }
    NV_LOG_INFO(Setup, "{} auto-launch task not found, skipping removal", kind_word(kind));
    remove_definition(kind);
    return {};
}

// A query that ran without success reads as false; only one that could not be run is a failure.
Result<bool> auto_launch_task_exists(TaskKind kind) {
    auto run = platform::query_scheduled_task(task_name(kind));
    if (!run) return fail(schtasks_failure(run.error()));
    return run->success();
}

Result<fs::path> startup_folder_path() {
    auto dir = platform::autostart_dir();
    if (!dir) return fail("failed to read APPDATA env var");
    struct stat st {};
    if (::stat(dir->c_str(), &st) != 0)
        return fail(fmt::format("startup folder does not exist: {}", files::quote_path(*dir)));
    return *dir;
}

std::string decode_command_output(std::string_view bytes) {
    return scheme::utf8_lossy(bytes);
}

std::string command_output_detail(const platform::ProcessOutput& run) {
    // trim returns a view into the temporary decoded text, so it is copied into a string before
    // the statement ends.
    std::string out(trim(decode_command_output(run.stdout_text)));
    std::string err(trim(decode_command_output(run.stderr_text)));
    if (out.empty() && err.empty()) return "unknown error";
    if (err.empty()) return out;
    if (out.empty()) return err;
    return out + " | " + err;
}

Status apply_auto_launch(bool enable, bool is_admin) {
    NV_LOG_INFO(Setup, "Setting auto-launch enabled state to: {}", enable);

    // Earlier versions started through a shortcut in the startup folder.
    Status cleanup = [] -> Status {
        auto folder = startup_folder_path();
        if (!folder) return fail(folder.error());
        fs::path shortcut = *folder / "Norvane.lnk";
        if (auto removed = files::remove_file_if_exists_blocking(shortcut); !removed) {
            return fail(std::move(removed.error())
                            .context(fmt::format("failed to remove startup shortcut {}", shortcut.string())));
        }
        return {};
    }();
    if (!cleanup)
        NV_LOG_WARN(Setup, "Failed to cleanup legacy startup shortcuts: {}", cleanup.error().render());

    if (enable && is_admin) {
        // Created first, so that a failure here leaves an existing user task untouched. If the
        // user task then cannot be removed, the admin task is taken back so that the two do not
        // stay side by side, and the caller gets the removal's failure, not the rollback's
        // outcome.
        if (auto created = create_auto_launch_task(TaskKind::Admin); !created) return created;
        if (auto removed = remove_auto_launch_task(TaskKind::User); !removed) {
            (void)remove_auto_launch_task(TaskKind::Admin);
            return removed;
        }
        return {};
    }
    if (enable) {
        // Checked before creating, since a user task beside the admin one would start the program
        // twice at logon.
        auto admin = auto_launch_task_exists(TaskKind::Admin);
        if (!admin) return fail(admin.error());
        if (*admin) {
            return fail(
                "admin auto-launch task exists; run the app as administrator to remove it before creating a "
                "user task");
        }
        return create_auto_launch_task(TaskKind::User);
    }
    if (is_admin) {
        // Both removals run before either result is looked at, so a stuck user task does not keep
        // the admin task alive; if both fail, the user task's failure is returned.
        auto user = remove_auto_launch_task(TaskKind::User);
        auto admin = remove_auto_launch_task(TaskKind::Admin);
        if (!user) return user;
        return admin;
    }
    if (auto removed = remove_auto_launch_task(TaskKind::User); !removed) return removed;
    // The user task is gone by now even if this ends in a failure: a remaining admin task would
    // still start the program, so auto-launch must not be reported as off.
    auto admin = auto_launch_task_exists(TaskKind::Admin);
    if (!admin) return fail(admin.error());
    if (*admin) return fail("admin auto-launch task exists; run the app as administrator to remove it");
    return {};
}

}  // namespace norvane::autolaunch
