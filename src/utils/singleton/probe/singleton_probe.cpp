// Takes the single-instance lock of the home folder named by the environment
// and prints the outcome: "Primary", "Secondary" or "failure: <text>"; a
// start that waits for the running instance past the note's time prints
// "waiting: <note>" first.
//   singleton_probe            one attempt, then exit
//   singleton_probe <link>     the same; a "clash:" link is what it hands over
//   singleton_probe hold       after "Primary", keep the lock and serve until
//                              stdin ends; reports "ready" once the line
//                              "ready" arrives on stdin, "restored" for each
//                              window request and "link: <text>" for each
//                              handed-over link
//   singleton_probe twice      a second attempt in the same process after the first

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libs/shell/handle/app_handle.hpp"
#include "libs/shell/headless.hpp"
#include "src/utils/server/state.hpp"
#include "src/utils/singleton/singleton.hpp"

namespace {

using norvane::singleton::SingletonOutcome;
namespace server = norvane::server;
namespace runtime = norvane::runtime;

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool attempt() {
    auto options = norvane::singleton::process_singleton_options();
    options.on_waiting = [](const std::string& note) { say("waiting: " + note); };
    auto result =
        runtime::global().block_on(norvane::singleton::acquire_singleton_instance(std::move(options)));
    if (!result) {
        say("failure: " + result.error().render());
    } else {
        say(*result == SingletonOutcome::Primary ? "Primary" : "Secondary");
    }
    return result.has_value();
}

void serve_until_stdin_ends() {
    // A window request is carried out only once an application is there.
    auto app = norvane::shell::Builder().build(std::make_unique<norvane::shell::HeadlessBackend>(),
                                               norvane::shell::AppContext{});
    if (!app || !norvane::handle::set_app_handle(*app)) {
        say("failure: no application");
        return;
    }
    server::set_window_restorer(server::WindowRestorer{
        nullptr,
        []() -> runtime::Task<void> {
            say("restored");
            co_return;
        },
    });
    server::set_deep_link_resolver([](std::string link) -> runtime::Task<void> {
        say("link: " + link);
        co_return;
    });
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strcmp(line, "ready\n") == 0) {
            server::mark_app_ready();
            say("ready");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    bool ok = attempt();
    if (ok && mode == "twice") ok = attempt();
    if (ok && mode == "hold") serve_until_stdin_ends();
    return ok ? 0 : 1;
}
