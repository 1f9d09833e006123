/*
 * Serves the front-end's update requests: each handler forwards to the global updater or the
 * global core upgrader, and the write_json overloads turn the results into JSON text.
 * add_update_commands appends the entries to the caller's table, and the handlers keep no state of
 * their own. The commands therefore meet only in those global objects, which is how a cancel
 * request reaches a download that another command started. Where an operation reports an error,
 * the handler converts it to a CommandFailure before it returns.
 */
#include "src/ipc/update_commands.hpp"

#include "libs/controller/model/json_writer.hpp"
#include "libs/logging/log.hpp"
#include "src/core/updater/prefs.hpp"

namespace norvane::updater {

// Appends to `out` and never clears it, so a caller can build a larger document around the object.
// Strings go through append_json_string; the keys and punctuation are written as literals, so a
// new field must bring its own leading comma.
void write_json(std::string& out, const UpdateLineStatus& status) {
    out += "{\"id\":";
    controller::append_json_string(out, status.line.id);
    out += ",\"name_zh\":";
    controller::append_json_string(out, status.line.name_zh);
    out += ",\"name_en\":";
    controller::append_json_string(out, status.line.name_en);
    out += ",\"base\":";
    controller::append_json_string(out, status.line.base);
    out += status.line.rand_label ? ",\"rand_label\":true" : ",\"rand_label\":false";
    out += ",\"latency_ms\":";
    // An absent latency is written as null, which keeps it apart from a measured 0; a value of 42
    // gives "latency_ms":42.
    out += status.latency_ms ? std::to_string(*status.latency_ms) : "null";
    out += '}';
}

// The key names are what the front-end reads, so renaming one here changes the command's answer.
// The size is written as a bare number, not as a string.
void write_json(std::string& out, const AppUpdateInfo& info) {
    out += "{\"version\":";
    controller::append_json_string(out, info.version);
    out += ",\"current_version\":";
    controller::append_json_string(out, info.current_version);
    out += ",\"pub_date\":";
    controller::append_json_string(out, info.pub_date);
    out += ",\"notes\":";
    controller::append_json_string(out, info.notes);
    out += info.mandatory ? ",\"mandatory\":true" : ",\"mandatory\":false";
    out += ",\"size\":" + std::to_string(info.size);
    out += ",\"manual_url\":";
    // The key is present even without a URL: the reader gets null then, and an empty string only
    // if the URL itself is empty.
    if (info.manual_url) {
        controller::append_json_string(out, *info.manual_url);
    } else {
        out += "null";
    }
    out += '}';
}

}  // namespace norvane::updater

namespace norvane::app_update {

void write_json(std::string& out, const CoreUpgradeReport& report) {
    out += report.upgraded ? "{\"upgraded\":true}" : "{\"upgraded\":false}";
}

}  // namespace norvane::app_update

namespace norvane::ipc {

// Writes a two-element array, not an object: choice "auto" with two statuses gives
// ["auto",[{...},{...}]], and no statuses give ["auto",[]]. The order must match the type named in
// kResultName.
void write_json(std::string& out, const UpdateLinesAnswer& answer) {
    out += '[';
    controller::append_json_string(out, answer.choice);
    out += ",[";
    for (std::size_t i = 0; i < answer.statuses.size(); ++i) {
        // The comma goes before every element but the first, so the list has no trailing comma.
        if (i > 0) out += ',';
        updater::write_json(out, answer.statuses[i]);
    }
    out += "]]";
}

void add_update_commands(std::vector<CommandEntry>& commands) {
    commands.push_back(task_command<bool>(
        {.name = "get_update_lines",
         .failure = FailureForm::CommandFailure,
         .doc = " Download lines with their measured latency, plus the current preference."},
        {"force"}, [](const shell::CommandRequest&, bool force) -> runtime::Task<UpdateLinesAnswer> {
            auto& updater = updater::global_updater();
            UpdateLinesAnswer answer;
            // The preference is read before the probe suspends, so a choice stored while the probe
            // runs does not show in this answer.
            answer.choice = updater::read_selected_update_line();
            answer.statuses = co_await updater.probe_update_lines(force);
            co_return answer;
        }));

    commands.push_back(task_command<std::string>(
        {.name = "set_update_line",
         .failure = FailureForm::CommandFailure, .doc = " `\"auto\"` or a line id."},
        {"line"},
        [](const shell::CommandRequest&,
           std::string line) -> runtime::Task<std::expected<void, CommandFailure>> {
            // The updater decides whether the line is acceptable; a refusal comes back as an error
            // here and its message becomes the failure's detail.
            auto stored = updater::global_updater().store_update_line_choice(line);
            if (!stored) co_return std::unexpected(command_failure_from_detail(stored.error().message()));
            co_return std::expected<void, CommandFailure>{};
        }));

    commands.push_back(task_command<>(
        {.name = "check_app_update",
         .failure = FailureForm::CommandFailure,
         .doc = " Checks the update lines now; `None` when this build is current (or outside the rollout)."},
        {},
        [](const shell::CommandRequest&)
            -> runtime::Task<std::expected<std::optional<updater::AppUpdateInfo>, CommandFailure>> {
            // The result has two layers: the outer expected says whether the check worked, the
            // inner optional whether there is an update. An empty optional is thus a success and
            // must not be turned into a failure.
            auto info = co_await updater::global_updater().check_app_update();
            if (!info) co_return std::unexpected(command_failure_from_detail(info.error().message()));
            co_return std::move(*info);
        }));

    // Downloads, verifies and installs the offered version; progress as DownloadEvent on onEvent; false
    // when cancelled.
    commands.push_back(task_command<std::string, shell::Channel>(
        {.name = "install_update",
         .failure = FailureForm::CommandFailure,
         .channel = "DownloadEvent"},
        {"version", "onEvent"},
        [](const shell::CommandRequest&, std::string version,
           shell::Channel channel) -> runtime::Task<std::expected<bool, CommandFailure>> {
            // The coroutine stays suspended until the updater has finished, while events go out
            // through the channel. The callback holds its own copy of the channel, and the result
            // of a send is discarded, so a failed send does not end the installation from here.
            auto sent = co_await updater::global_updater().download_and_install_update(
                std::move(version), [channel](const updater::DownloadEvent& event) {
                    (void)channel.send_json_text(updater::download_event_json(event));
                });
            if (!sent) co_return std::unexpected(command_failure_from_detail(sent.error().message()));
            // A cancelled download arrives as a successful false, so the front-end can tell it
            // from an error.
            co_return *sent;
        }));

    // Cancels the update download in progress, if any.
    commands.push_back(sync_command<>(
        {.name = "cancel_update_download"}, {},
        [](const shell::CommandRequest&) { updater::global_updater().cancel_update_download(); }));

    commands.push_back(task_command<bool>(
        {.name = "upgrade_clash_core",
         .failure = FailureForm::CommandFailure,
         .code = codes::kCoreUpgradeFailed,
         .doc = " Replaces the managed core binary atomically instead of letting mihomo overwrite itself."},
        {"force"},
        [](const shell::CommandRequest&,
           bool force) -> runtime::Task<std::expected<app_update::CoreUpgradeReport, CommandFailure>> {
            // Only the upgrader's result decides the answer: a report, even one with upgraded
            // false, is a success.
            auto report = co_await app_update::global_core_upgrader().upgrade(force);
            if (!report) {
                // The rendered error goes to the log, while the caller gets the error chain under
                // the same code that the command entry declares.
                NV_LOG_ERROR(Core, "core upgrade failed: {}", report.error().render());
                co_return std::unexpected(
                    command_failure_with_chain(codes::kCoreUpgradeFailed, report.error()));
            }
            co_return *report;
        }));
}

}  // namespace norvane::ipc
