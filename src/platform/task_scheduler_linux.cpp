/*
 * Keeps scheduled tasks as pairs of files and answers in the form of a command-line tool. Creating
 * a task decodes the definition to UTF-8, pulls the command out of the XML by plain text search,
 * and then writes the definition and an autostart entry. Deleting and querying don't parse
 * anything; they go by the presence of the two files, whose paths all three operations get from
 * task_files. A refused request is an ordinary result with exit code 1, while a path that cannot
 * be determined is returned as a failure.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "libs/codec/utf8.hpp"
#include "src/platform/desktop_entry.hpp"
#include "src/platform/folders.hpp"
#include "src/platform/private_file.hpp"
#include "src/platform/registry.hpp"
#include "src/platform/task_scheduler.hpp"

namespace norvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotFound = "ERROR: The system cannot find the file specified.\n";

// A task name as one file-name component: letters, digits, '.', '_' and '-'
// stay, every other byte is written %XX, so distinct names never share a file.
std::string encoded_name(std::string_view name) {
    // The percent sign is itself encoded, which keeps the mapping unambiguous: "My Task" becomes
    // "My%20Task" and a literal "My%20Task" becomes "My%2520Task".
    std::string out;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        // A dot is kept only after the first character, so ".." turns into "%2E." and no result is
        // a hidden file or a directory reference.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || (c == '.' && !out.empty());
        if (plain) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// Only works out the path; create_scheduled_task makes the directory when it first needs it.
Result<fs::path> task_store_dir() {
    auto store = registry::store_dir();
    if (!store) return fail(store.error());
    return *store / "tasks";
}

// For refusals the caller should see as tool output. The Result around it still counts as a
// success, unlike one made with fail().
ProcessOutput tool_error(std::string text) {
    ProcessOutput out;
    out.exit_code = 1;
    out.stderr_text = "ERROR: " + std::move(text) + "\n";
    return out;
}

ProcessOutput tool_success(std::string text) {
    ProcessOutput out;
    out.exit_code = 0;
    out.stdout_text = "SUCCESS: " + std::move(text) + "\n";
    return out;
}

// UTF-16 little-endian text after its byte-order mark, as UTF-8.
std::optional<std::string> decode_utf16le_with_bom(std::string_view bytes) {
    // An odd length cannot be whole 16-bit units. A mark with nothing behind it passes and gives
    // an empty string.
    if (bytes.size() < 2 || bytes.size() % 2 != 0) return std::nullopt;
    if (static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xFE)
        return std::nullopt;
    std::string out;
    // Needs i + 1 to be inside bytes. Going through unsigned char stops bytes from 0x80 up from
    // being sign-extended into the other half.
    auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate as the last unit has no partner to read.
            if (i + 3 >= bytes.size()) return std::nullopt;
            char16_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // For example D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x10000 and 0x200
            // gives U+1F600.
            codec::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
            // Skips the low surrogate, which the loop would otherwise meet alone and reject.
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            codec::append_utf8(out, u);
        }
    }
    return out;
}

// Handles the five predefined entities and numeric references. Any other entity, or an ampersand
// with no semicolon after it, makes the whole text invalid.
std::optional<std::string> xml_unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        std::size_t end = text.find(';', i);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp") {
            out += '&';
        } else if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else if (entity.size() > 1 && entity[0] == '#') {
            bool hex = entity[1] == 'x';
            // "&#x41;" leaves the digits "41", read as hexadecimal 65, which is "A"; "&#65;" gives
            // the same in decimal.
            std::string_view digits = entity.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The end pointer check refuses trailing characters as in "12z". Zero, surrogates and
            // values above 0x10FFFF are refused before they reach append_utf8.
            if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || cp == 0 ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return std::nullopt;
            codec::append_utf8(out, cp);
        } else {
            return std::nullopt;
        }
        // Continues behind the semicolon, so output is not unescaped twice: "&amp;lt;" yields
        // "&lt;".
        i = end;
    }
    return out;
}

// The text of the first element `tag` inside `within` (tags without attributes).
std::optional<std::string_view> element_text(std::string_view within, std::string_view tag) {
    // The result is a view into the caller's text, still escaped, and is valid only as long as
    // that text.
    std::string open = fmt::format("<{}>", tag);
    std::string close = fmt::format("</{}>", tag);
    std::size_t start = within.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    std::size_t end = within.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return within.substr(start, end - start);
}

// The inside of the first element `tag`, which may carry attributes.
std::optional<std::string_view> element_body(std::string_view within, std::string_view tag) {
    std::string open = fmt::format("<{}", tag);
    std::size_t start = within.find(open);
    while (start != std::string_view::npos) {
        // The character after the name must end it; otherwise a search for "Exec" would stop at
        // "<ExecutionTimeLimit>".
        char next = start + open.size() < within.size() ? within[start + open.size()] : '\0';
        if (next == '>' || next == ' ') break;
        start = within.find(open, start + 1);
    }
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t body = within.find('>', start);
    std::size_t end = within.find(fmt::format("</{}>", tag), start);
    // A closing tag found before the end of the opening one would make the length below wrap
    // around.
    if (body == std::string_view::npos || end == std::string_view::npos || end < body) return std::nullopt;
    return within.substr(body + 1, end - body - 1);
}

struct LogonTask {
    std::string command;
    bool enabled = true;
};

// Fills why only when it returns nullopt. The lookups are nested, Actions then Exec then Command,
// so a Command element elsewhere in the document is not picked up, and a missing link at any level
// falls through to the same malformed message.
std::optional<LogonTask> read_logon_task(std::string_view xml, std::string& why) {
    auto trigger = element_body(xml, "LogonTrigger");
    if (!trigger) {
        why = "Only tasks with a logon trigger are supported.";
        return std::nullopt;
    }
    auto actions = element_body(xml, "Actions");
    auto exec = actions ? element_body(*actions, "Exec") : std::nullopt;
    auto command = exec ? element_text(*exec, "Command") : std::nullopt;
    auto text = command ? xml_unescape(*command) : std::nullopt;
    if (!text || text->empty()) {
        why = "The task XML is malformed.";
        return std::nullopt;
    }
    // Refused rather than ignored, since the command would otherwise start without its arguments.
    if (exec && element_text(*exec, "Arguments")) {
        why = "Task arguments are not supported.";
        return std::nullopt;
    }
    LogonTask task;
    task.command = std::move(*text);
    // Searches inside the trigger only, so an Enabled element elsewhere has no effect. Without one
    // the task stays enabled.
    if (auto enabled = element_text(*trigger, "Enabled")) task.enabled = *enabled != "false";
    return task;
}

// lstat looks at the link itself, so a dangling symbolic link still counts as present.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A file that is already gone counts as removed, which lets a task with only one of its two files
// be deleted. For a symbolic link, the link goes and its target stays.
Status remove_no_follow(const fs::path& p) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        return fail(Failure::from_errno(errno).context(fmt::format("failed to remove \"{}\"", p.string())));
    }
    return {};
}

struct TaskFiles {
    fs::path definition;
    fs::path autostart;
};

// The one place that pairs the two paths: "Backup" gives "Backup.xml" in the task folder and
// "norvane-task-Backup.desktop" in the autostart folder.
Result<TaskFiles> task_files(std::string_view name) {
    auto store = task_store_dir();
    if (!store) return fail(store.error());
    auto entry = scheduled_task_autostart_entry(name);
    if (!entry) return fail(entry.error());
    return TaskFiles{*store / (encoded_name(name) + ".xml"), *entry};
}

}  // namespace

Result<fs::path> scheduled_task_autostart_entry(std::string_view name) {
    auto dir = autostart_dir();
    if (!dir) return fail(dir.error());
    return *dir / fmt::format("norvane-task-{}.desktop", encoded_name(name));
}

Result<ProcessOutput> create_scheduled_task(std::string_view name, const fs::path& definition) {
    // An empty name would otherwise produce the bare file name ".xml".
    if (name.empty()) return tool_error("Invalid task name.");
    auto files = task_files(name);
    if (!files) return fail(files.error());

    // The limit is 1 MiB. From here on, problems are reported as tool output with exit code 1.
    auto bytes = read_private_file(definition, 1024 * 1024);
    if (!bytes) return tool_error(bytes.error().render());
    auto xml = decode_utf16le_with_bom(*bytes);
    if (!xml) return tool_error("The task XML is malformed.");
    std::string why;
    auto task = read_logon_task(*xml, why);
    if (!task) return tool_error(why);

    // The last check before anything is written, so a refused definition leaves an existing task
    // of that name as it was.
    auto exec = desktop_exec_argument(task->command);
    if (!exec) return tool_error(exec.error().render());
    // A disabled task gets an entry too, with the autostart key set to false.
    std::string entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled={}\n",
        desktop_string_value(name), *exec, task->enabled ? "true" : "false");

    if (auto made = create_private_dirs(files->definition.parent_path()); !made)
        return tool_error(made.error().render());
    // Stores the bytes as they were read, byte-order mark included, not the decoded text. Writing
    // the definition before the entry means that a first creation that stops in between starts
    // nothing at logon, yet query and delete still find the task.
    if (auto kept = write_private_file_atomic(files->definition, *bytes); !kept)
        return tool_error(kept.error().render());
    if (auto written = write_desktop_entry(files->autostart, entry); !written)
        return tool_error(written.error().render());
    return tool_success(fmt::format("The scheduled task \"{}\" has successfully been created.", name));
}

Result<ProcessOutput> delete_scheduled_task(std::string_view name) {
    auto files = task_files(name);
    if (!files) return fail(files.error());
    // One file is enough to go on, so a half-created or half-deleted task can still be cleaned up.
    if (!exists_no_follow(files->definition) && !exists_no_follow(files->autostart)) {
        ProcessOutput out;
        out.exit_code = 1;
        out.stderr_text = std::string(kNotFound);
        return out;
    }
    // The autostart entry first: once it is gone the task no longer runs.
    if (auto removed = remove_no_follow(files->autostart); !removed)
        return tool_error(removed.error().render());
    // Reached only once the entry is gone. If this step fails, the definition keeps the task
    // visible and the delete can be repeated.
    if (auto removed = remove_no_follow(files->definition); !removed)
        return tool_error(removed.error().render());
    return tool_success(fmt::format("The scheduled task \"{}\" was successfully deleted.", name));
}

Result<ProcessOutput> query_scheduled_task(std::string_view name) {
    auto files = task_files(name);
    if (!files) return fail(files.error());
    ProcessOutput out;
    // Uses the same test as deletion, so whatever is reported here as existing is also accepted
    // for deletion.
    if (exists_no_follow(files->definition) || exists_no_follow(files->autostart)) {
        out.exit_code = 0;
        out.stdout_text = fmt::format("TaskName: {}\nStatus: Ready\n", name);
    } else {
        out.exit_code = 1;
        out.stderr_text = std::string(kNotFound);
    }
    return out;
}

}  // namespace norvane::platform
