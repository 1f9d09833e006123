/*
 * Serves the page's plugin commands by handing each request to a handler that claims it by command
 * name, reads its JSON arguments and answers through a responder. A handler returns false only for
 * a name it does not know; once it knows the name it returns true, even when the call was
 * rejected. Desktop work is posted to the main thread, while network, file, update and quit work
 * runs in spawned tasks, so the answer often comes after the handler has returned. The replaceable
 * desktop functions and the start links are shared state behind one mutex, and each use takes a
 * copy.
 */
#include "src/app/stock_plugins.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <mutex>

#include "libs/logging/log.hpp"
#include "libs/shell/command.hpp"
#include "libs/shell/handle/app_handle.hpp"
#include "src/cmd/http_request.hpp"
#include "src/core/updater/updater.hpp"
#include "src/feat/proxy/restart.hpp"
#include "src/app/quit.hpp"
#include "src/platform/clipboard.hpp"
#include "src/platform/desktop_open.hpp"
#include "src/platform/message_box.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These names go both into the plugin list and into the permission keys at the end, so the two
// cannot drift apart in spelling.
constexpr std::string_view kUpdater = "updater";
constexpr std::string_view kClipboard = "clipboard-manager";
constexpr std::string_view kProcess = "process";
constexpr std::string_view kFs = "fs";
constexpr std::string_view kDialog = "dialog";
constexpr std::string_view kShell = "shell";
constexpr std::string_view kOpener = "opener";
constexpr std::string_view kDeepLink = "deep-link";
constexpr std::string_view kHttp = "http";

// Mode 0600, given to files the page writes through the fs plugin.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Guards the two variables below. It is held only to copy or replace them, never while a facility
// runs: a dialog may stay open for long, and a facility may itself call a setter here.
std::mutex g_mutex;
DesktopFacilities g_facilities;
std::vector<std::string> g_start_links;

// Returns a copy of the current set in which each empty member is filled with the platform's own
// function. Callers may therefore call any member used here without testing it, and a later
// set_desktop_facilities does not disturb a call already under way.
DesktopFacilities facilities() {
    DesktopFacilities f;
    {
        std::lock_guard lock(g_mutex);
        f = g_facilities;
    }
    // Defaults are chosen member by member, so a partial set works: with only `ask` set, the
    // clipboard still goes to the platform.
    if (!f.read_clipboard) f.read_clipboard = [] { return platform::read_clipboard_text(); };
    if (!f.write_clipboard)
        f.write_clipboard = [](const std::string& t) { return platform::write_clipboard_text(t); };
    if (!f.message)
        f.message = [](const std::string& t, const std::string& m) { platform::show_info_message_box(t, m); };
    if (!f.ask)
        f.ask = [](const std::string& t, const std::string& m) {
            return platform::ask_confirmation(t, m, "OK", "Cancel");
        };
    if (!f.pick_file)
        f.pick_file = [](const std::string& t, bool save) { return platform::pick_file(t, save); };
    if (!f.open_url) {
        // opener_command lets through only http, https and mailto links, so whatever is not a mail
        // link here is a web link when it comes from the page.
        f.open_url = [](const std::string& url) -> Status {
            if (url.starts_with("mailto:")) return platform::open_mail_link_with_desktop(url);
            return platform::open_link_with_desktop(url);
        };
    }
    if (!f.open_path) f.open_path = [](const fs::path& p) { return platform::open_with_desktop(p); };
    // quit_app takes no exit code, so the page's number reaches only a facility that was set in
    // place of this default.
    if (!f.exit) f.exit = [](int) { return quit_app(); };
    if (!f.restart) f.restart = [] { return feat::restart_application(); };
    return f;
}

// The result points into `object` and is valid only while that lives. Arguments that are not an
// object count as having no fields. A field holding JSON null is still found, so callers must
// check the type as well as the pointer.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A text argument; the call is rejected when it is missing.
std::optional<std::string> text_arg(shell::CommandRequest& request, std::string_view key) {
    const json* value = member(request.args(), key);
    // A wrong type is reported like an absent field: {"path": 5} gives "missing field `path`". An
    // empty string passes. On nullopt the answer has already been sent, so the caller must return
    // true without answering again.
    if (!value || !value->is_string()) {
        request.responder().reject_message(fmt::format("missing field `{}`", key));
        return std::nullopt;
    }
    return value->get<std::string>();
}

// Absent and wrongly typed fields both become an empty string and nothing is rejected, so use this
// only where empty has a meaning, such as no title or the default method.
std::string optional_text(shell::CommandRequest& request, std::string_view key) {
    const json* value = member(request.args(), key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// For calls that have no value to give back: success is JSON null, failure is the rendered error
// text.
void answer(const shell::Responder& responder, const Status& status) {
    if (status) {
        responder.resolve(nullptr);
    } else {
        responder.reject_message(status.error().render());
    }
}

// Runs `work` on the main thread (the desktop toolkit lives there) and answers from it.
bool on_main(shell::CommandRequest& request, std::function<void(const shell::Responder&)> work) {
    auto app = request.app();
    if (!app) {
        request.responder().reject_message("App handle not initialized");
        return true;
    }
    // The work runs after the handler may have returned, so it takes its own copy of the responder
    // and must not touch `request`. For the same reason callers copy the arguments they need into
    // `work`.
    shell::Responder responder = request.responder();
    if (auto posted = app->run_on_main_thread([responder, work = std::move(work)] { work(responder); });
        !posted)
        request.responder().reject_message(posted.error().render());
    return true;
}

// ---- updater ----

bool updater_command(shell::CommandRequest& request) {
    shell::Responder responder = request.responder();
    if (request.command() == "check") {
        // The responder is passed as a parameter, not captured: parameters taken by value live in
        // the coroutine's frame, while captures would live in this temporary closure, which is
        // gone once the statement ends. The other spawned tasks here follow the same pattern.
        runtime::spawn(
            [](shell::Responder responder) -> runtime::Task<void> {
                auto offer = co_await updater::global_updater().check_update_for_updater();
                if (!offer) {
                    // There are three outcomes: a failed check rejects, no update resolves with
                    // null, and an offer resolves with its version and notes, where absent notes
                    // become null.
                    responder.reject_message(offer.error().render());
                } else if (!*offer) {
                    responder.resolve(nullptr);
                } else {
                    responder.resolve(
                        json{{"version", (*offer)->version},
                             {"notes", (*offer)->notes ? json(*(*offer)->notes) : json(nullptr)}});
                }
            }(responder),
            "updater plugin check");
        return true;
    }
    if (request.command() == "download_and_install") {
        auto version = text_arg(request, "version");
        if (!version) return true;
        runtime::spawn(
            [](shell::Responder responder, std::string version) -> runtime::Task<void> {
                auto installed = co_await updater::global_updater().download_and_install_update(version, {});
                if (!installed) {
                    responder.reject_message(installed.error().render());
                } else {
                    // Resolves with the updater's own result value, not with null.
                    responder.resolve(*installed);
                }
            }(responder, *version),
            "updater plugin install");
        return true;
    }
    return false;
}

// ---- clipboard-manager ----

bool clipboard_command(shell::CommandRequest& request) {
    if (request.command() == "read_text") {
        return on_main(request, [](const shell::Responder& responder) {
            // The facilities are fetched when the work runs, so a set replaced between the request
            // and this moment is the one used.
            auto text = facilities().read_clipboard();
            if (!text) {
                responder.reject_message(text.error().render());
            } else {
                responder.resolve(*text);
            }
        });
    }
    if (request.command() == "write_text") {
        auto text = text_arg(request, "text");
        if (!text) return true;
        return on_main(request, [text = *text](const shell::Responder& responder) {
            answer(responder, facilities().write_clipboard(text));
        });
    }
    return false;
}

// ---- process ----

bool process_command(shell::CommandRequest& request) {
    shell::Responder responder = request.responder();
    if (request.command() == "exit") {
        const json* code = member(request.args(), "code");
        // A missing or non-integer code counts as 0: {"code": 3} gives 3, while "3" and 2.5 give
        // 0.
        int value = code && code->is_number_integer() ? code->get<int>() : 0;
        // Answered first: the quit path may end the process.
        responder.resolve(nullptr);
        // The facility is kept alive in the task: a closure may hold what its coroutine reads.
        runtime::spawn([](std::function<runtime::Task<void>(int)> exit,
                          int code) -> runtime::Task<void> { co_await exit(code); }(facilities().exit, value),
                       "process plugin exit");
        return true;
    }
    if (request.command() == "restart") {
        // As with exit, null only says that the restart was asked for; the page is not told how it
        // went.
        responder.resolve(nullptr);
        runtime::spawn(
            [](std::function<runtime::Task<void>()> restart) -> runtime::Task<void> {
                co_await restart();
            }(facilities().restart),
            "process plugin restart");
        return true;
    }
    return false;
}

// ---- fs ----

// The path inside the data folder that `text` names (relative to it, or
// absolute inside it), with links resolved; anything else is refused.
Result<fs::path> data_folder_path(const std::string& text) {
    auto home = dirs::app_home_dir();
    if (!home) return fail(std::move(home.error()));
    // Joined to the root, an empty text would name the data folder itself.
    if (text.empty()) return fail("an empty path is not allowed");
    std::error_code ec;
    // weakly_canonical resolves links in the part that exists and only normalises the rest, so a
    // file that is yet to be written can be named too. The root is resolved the same way;
    // otherwise a data folder reached through a link would never match its own files.
    fs::path root = fs::weakly_canonical(*home, ec);
    if (ec) return fail(fmt::format("the data folder cannot be resolved: {}", ec.message()));
    // Joining with an absolute path drops the root. With root /d/app, "a/../b.txt" becomes
    // /d/app/b.txt, but "/etc/hosts" stays /etc/hosts and is left for the comparison below to
    // refuse.
    fs::path target = fs::weakly_canonical(root / fs::path(text), ec);
    if (ec) return fail(fmt::format("the path cannot be resolved: {}", ec.message()));
    // Compares whole path components, not characters. With root /d/app, the target /d/app2/x
    // differs at "app2" before the root is used up and is refused, while /d/app/x uses up the root
    // and has "x" left. If nothing is left, the target is the data folder itself, which is refused
    // as well.
    auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (r != root.end() || t == target.end())
        return fail(fmt::format("path not allowed: {} is outside the program's data folder", text));
    return target;
}

bool fs_command(shell::CommandRequest& request) {
    shell::Responder responder = request.responder();
    if (request.command() == "read_text_file") {
        auto path = text_arg(request, "path");
        if (!path) return true;
        runtime::spawn(
            [](shell::Responder responder, std::string path) -> runtime::Task<void> {
                // Resolving the path touches the disk as reading does, so both run in one blocking
                // job. The file opened is the resolved target, not the text the page sent.
                auto text = co_await runtime::run_blocking([path]() -> Result<std::string> {
                    auto target = data_folder_path(path);
                    if (!target) return fail(std::move(target.error()));
                    return files::read_utf8_file_no_follow_blocking(*target);
                });
                if (!text) {
                    responder.reject_message(text.error().render());
                } else {
                    responder.resolve(*text);
                }
            }(responder, *path),
            "fs plugin read");
        return true;
    }
    if (request.command() == "write_text_file") {
        auto path = text_arg(request, "path");
        if (!path) return true;
        // Fields are read one after another with a return between them, so a call lacking both
        // gets one rejection, for `path`.
        auto contents = text_arg(request, "contents");
        if (!contents) return true;
        runtime::spawn(
            [](shell::Responder responder, std::string path, std::string contents) -> runtime::Task<void> {
                // Only the path check needs the blocking job here; the write is awaited on its
                // own. A refused path ends the task before anything is written.
                auto target = co_await runtime::run_blocking([path] { return data_folder_path(path); });
                if (!target) {
                    responder.reject_message(target.error().render());
                    co_return;
                }
                answer(responder, co_await files::write_file_atomic(*target, contents, kOwnerOnly));
            }(responder, *path, *contents),
            "fs plugin write");
        return true;
    }
    return false;
}

// ---- dialog ----

bool dialog_command(shell::CommandRequest& request) {
    // Read for every dialog command; without a title the dialog gets an empty one.
    const std::string title = optional_text(request, "title");
    if (request.command() == "message" || request.command() == "ask") {
        auto message = text_arg(request, "message");
        if (!message) return true;
        const bool ask = request.command() == "ask";
        return on_main(request, [title, message = *message, ask](const shell::Responder& responder) {
            if (ask) {
                // `ask` resolves with the user's answer, `message` with null once its facility has
                // returned.
                responder.resolve(facilities().ask(title, message));
            } else {
                facilities().message(title, message);
                responder.resolve(nullptr);
            }
        });
    }
    if (request.command() == "open" || request.command() == "save") {
        const bool save = request.command() == "save";
        return on_main(request, [title, save](const shell::Responder& responder) {
            auto chosen = facilities().pick_file(title, save);
            // No choice, such as a cancelled dialog, is null and not an error.
            responder.resolve(chosen ? json(chosen->string()) : json(nullptr));
        });
    }
    return false;
}

// ---- shell and opener ----

// The folders of the program the page may open: its data folder, its logs and
// the folder of its executable.
Result<fs::path> own_folder(const std::string& text) {
    std::error_code ec;
    fs::path wanted = fs::weakly_canonical(fs::path(text), ec);
    // A relative path is refused because it would be resolved against the current folder, whatever
    // that happens to be.
    if (ec || !fs::path(text).is_absolute()) return fail(fmt::format("path not allowed: {}", text));
    std::vector<fs::path> allowed;
    // A folder that cannot be found out is left off the list instead of failing the call. If none
    // is known, every path is refused.
    if (auto home = dirs::app_home_dir()) allowed.push_back(*home);
    if (auto log = dirs::app_log_path()) allowed.push_back(log->parent_path());
    if (auto exe = platform::current_exe_path()) allowed.push_back(exe->parent_path());
    for (const fs::path& folder : allowed) {
        // The match must be exact, so a folder inside an allowed one does not pass: with the data
        // folder /d/app, "/d/app/../app" is accepted and "/d/app/sub" is not, unless it is itself
        // on the list. `ec` is set afresh by each call and read after it, so an error on one
        // folder does not spoil the next.
        if (fs::weakly_canonical(folder, ec) == wanted && !ec) return wanted;
    }
    return fail(fmt::format("path not allowed: {} is not one of the program's folders", text));
}

// Registered under both the shell and the opener name, so a change here alters both plugins.
bool opener_command(shell::CommandRequest& request) {
    if (request.command() == "open_url") {
        auto url = text_arg(request, "url");
        if (!url) return true;
        if (!url->starts_with("http://") && !url->starts_with("https://") && !url->starts_with("mailto:")) {
            request.responder().reject_message(
                fmt::format("url not allowed: {}", url->substr(0, url->find(':'))));
            return true;
        }
        return on_main(request, [url = *url](const shell::Responder& responder) {
            answer(responder, facilities().open_url(url));
        });
    }
    if (request.command() == "open_path") {
        auto path = text_arg(request, "path");
        if (!path) return true;
        // Checked before anything is posted, and the resolved folder is what gets opened.
        auto folder = own_folder(*path);
        if (!folder) {
            request.responder().reject_message(folder.error().render());
            return true;
        }
        return on_main(request, [folder = *folder](const shell::Responder& responder) {
            answer(responder, facilities().open_path(folder));
        });
    }
    return false;
}

// ---- deep-link ----

bool deep_link_command(shell::CommandRequest& request) {
    if (request.command() != "get_current") return false;
    std::vector<std::string> links;
    {
        // The links are copied, not taken, so asking again gives the same list. The lock is
        // released before the answer is sent.
        std::lock_guard lock(g_mutex);
        links = g_start_links;
    }
    request.responder().resolve(links.empty() ? json(nullptr) : json(links));
    return true;
}

// ---- http ----

shell::CommandHandler http_handler(net::PublicRequestReach reach) {
    // Unlike the other handlers this one is a closure, because it must carry `reach` into every
    // request it serves.
    return [reach](shell::CommandRequest& request) -> bool {
        if (request.command() != "fetch") return false;
        auto url = text_arg(request, "url");
        if (!url) return true;
        cmd::HttpRequestArgs args;
        args.url = *url;
        args.method = optional_text(request, "method");
        if (args.method.empty()) args.method = "GET";
        // Headers come as pairs of texts and are appended in order, so a repeated name is kept. A
        // malformed pair is skipped without an error: [["A","1"],["B",2]] sends only A.
        if (const json* headers = member(request.args(), "headers"); headers && headers->is_array()) {
            for (const json& pair : *headers) {
                if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                    args.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
        }
        // This field and the two after it are taken only when their type fits; otherwise the
        // defaults of HttpRequestArgs stand.
        if (const json* body = member(request.args(), "body"); body && body->is_string())
            args.body = body->get<std::string>();
        if (const json* follow = member(request.args(), "followRedirects"); follow && follow->is_boolean())
            args.follow_redirects = follow->get<bool>();
        // A timeout of 30 is taken; -5, 2.5 and "30" are ignored.
        if (const json* timeout = member(request.args(), "timeoutSecs");
            timeout && timeout->is_number_unsigned())
            args.timeout_secs = timeout->get<std::uint64_t>();
        shell::Responder responder = request.responder();
        runtime::spawn(
            [](shell::Responder responder, net::PublicRequestReach reach,
               cmd::HttpRequestArgs args) -> runtime::Task<void> {
                auto response =
                    co_await cmd::perform_http_request(net::PublicHttpClient(reach), std::move(args));
                if (!response) {
                    responder.reject_message(response.error().message());
                    co_return;
                }
                std::string out;
                cmd::write_json(out, *response);
                // `out` is already JSON text, so it goes out as it is; given to resolve it would
                // be a single string value.
                responder.resolve_json_text(std::move(out));
            }(responder, reach, std::move(args)),
            "http plugin fetch");
        return true;
    };
}

// Builds a permission key, for example "plugin:fs|read_text_file".
std::string key(std::string_view plugin, std::string_view command) {
    return fmt::format("plugin:{}|{}", plugin, command);
}

}  // namespace

// Replaces the whole set, not single members: whatever `f` leaves empty goes back to the platform
// default, so an empty `f` restores all of them.
void set_desktop_facilities(DesktopFacilities f) {
    std::lock_guard lock(g_mutex);
    g_facilities = std::move(f);
}

// Replaces the earlier list. Links that arrive later through announce_deep_links are not added to
// it, so get_current does not report them.
void set_start_deep_links(std::vector<std::string> links) {
    std::lock_guard lock(g_mutex);
    g_start_links = std::move(links);
}

// Sends links to a page that is already there. Without an app or a main window they are dropped,
// not kept for later.
void announce_deep_links(std::vector<std::string> links) {
    auto app = handle::app_handle_if_set();
    if (!app) return;
    // The queued closure holds the app weakly, so that waiting work does not keep it alive; the
    // pointer is locked again when the closure runs.
    std::weak_ptr<shell::App> weak = app;
    (void)app->post([weak, links = std::move(links)] {
        auto app = weak.lock();
        auto window = app ? app->get_window("main") : nullptr;
        if (!window) return;
        if (auto sent = window->emit("deep-link://new-url", json(links)); !sent)
            NV_LOG_WARN(Window, "deep-link://new-url not sent: {}", sent.error().render());
    });
}

// Each command a handler accepts also has a key in stock_plugins_capability, so change the two
// together.
std::vector<shell::Plugin> stock_plugins(net::PublicRequestReach reach) {
    return {
        shell::Plugin{std::string(kUpdater), {}, &updater_command},
        shell::Plugin{std::string(kClipboard), {}, &clipboard_command},
        shell::Plugin{std::string(kProcess), {}, &process_command},
        shell::Plugin{std::string(kFs), {}, &fs_command},
        shell::Plugin{std::string(kDialog), {}, &dialog_command},
        shell::Plugin{std::string(kShell), {}, &opener_command},
        shell::Plugin{std::string(kOpener), {}, &opener_command},
        shell::Plugin{std::string(kDeepLink), {}, &deep_link_command},
        shell::Plugin{std::string(kHttp), {}, http_handler(std::move(reach))},
    };
}

// Names every plugin and command pair for the window "main", the same window that deep links are
// sent to. The shared opener handler needs its two commands listed twice, once under each plugin
// name.
shell::Capability stock_plugins_capability() {
    return shell::Capability{
        "stock-plugins",
        {"main"},
        {key(kUpdater, "check"), key(kUpdater, "download_and_install"), key(kClipboard, "read_text"),
         key(kClipboard, "write_text"), key(kProcess, "exit"), key(kProcess, "restart"),
         key(kFs, "read_text_file"), key(kFs, "write_text_file"), key(kDialog, "message"),
         key(kDialog, "ask"), key(kDialog, "open"), key(kDialog, "save"), key(kShell, "open_url"),
         key(kShell, "open_path"), key(kOpener, "open_url"), key(kOpener, "open_path"),
         key(kDeepLink, "get_current"), key(kHttp, "fetch")}};
}

}  // namespace norvane::app
