#pragma once
// Process-wide state around the embedded local server: the readiness flag
// that the hand-over routes check, the published server port, and the hooks
// through which the routes reach the rest of the application (window, deep
// links, PAC script). Each hook is installed by the part that owns it; until
// then the route answers as the application would before that part is up.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"

namespace norvane::server {

// Set once the shell has reported that the application is ready; never
// cleared. The hand-over routes answer "starting" until then.
void mark_app_ready();
bool app_ready();

// The embedded server's port, published once by the single-instance step.
// Before that: "embedded server port is not initialized".
Result<std::uint16_t> embedded_server_port();
// Publishes the port; a port published earlier in the process stays.
void publish_embedded_server_port(std::uint16_t port);
// Logs an error when no port was published (the single-instance step did
// not reserve one); does nothing else.
void check_embedded_server_reserved();

// What the PAC route serves: the script template (the settings' own, or the
// built-in one, chosen by whoever installs the source) and the mixed proxy port.
struct PacInputs {
    std::string template_text;
    std::uint16_t mixed_port = 0;
};
using PacSource = std::function<runtime::Task<PacInputs>()>;
// Without a source the PAC route answers as while the core is stopped.
void set_pac_source(PacSource source);
std::optional<PacSource> pac_source();

// Whether a core runs (as service or sidecar) and the PAC script may be
// served. Until a probe is installed: whenever the core's running mode is
// not "not running".
using CoreRunningProbe = std::function<bool()>;
void set_core_running_probe(CoreRunningProbe probe);
bool core_running();

// The window side of a hand-over: leaving lightweight mode (true when it was
// left, which shows the window) and showing the main window. Used only once
// the application handle is set.
struct WindowRestorer {
    std::function<runtime::Task<bool>()> exit_lightweight_mode;
    std::function<runtime::Task<void>()> show_main_window;
};
void set_window_restorer(WindowRestorer restorer);
std::optional<WindowRestorer> window_restorer();

// Imports a subscription link handed over by a second instance. Until one
// is installed, a handed-over link is logged (masked) and dropped.
using DeepLinkResolver = std::function<runtime::Task<void>(std::string link)>;
void set_deep_link_resolver(DeepLinkResolver resolver);
std::optional<DeepLinkResolver> deep_link_resolver();

}  // namespace norvane::server
