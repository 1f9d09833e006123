// Test programs run in parallel, and every core they start (in process or
// through the program under test, which inherits the environment) takes the
// core execution lock. Its default files are shared by the whole machine, so
// each test process gets its own pair before any test runs, a service socket
// and system bus of its own where nothing answers, and a runtime folder of
// its own (the user's, or the fallback the program itself uses without one,
// is the running program's). A test that needs a particular one sets its own.

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "held_folders.hpp"

namespace {

std::string g_folder;

[[maybe_unused]] const bool g_isolated = [] {
    if (const char* set = ::getenv("NORVANE_SERVICE_LEGACY_LOCK_FILE"); set != nullptr && *set != '\0')
        return false;
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/norvane-lock-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    g_folder = pattern;
    // Removed at the exit of this process only, not of a forked child.
    norvane::isolation::hold_folder(g_folder);
    // No service installation here: the service's own file does not exist.
    ::setenv("NORVANE_SERVICE_LOCK_FILE", (g_folder + "/core-execution.lock").c_str(), 1);
    ::setenv("NORVANE_SERVICE_LEGACY_LOCK_FILE", (g_folder + "/legacy.lock").c_str(), 1);
    // This user's own lock, which every program of this user shares.
    ::setenv("NORVANE_CORE_USER_LOCK_FILE", (g_folder + "/user.lock").c_str(), 1);
    // Nor does the machine's own service answer, or its service manager: a
    // test that needs them starts a stand-in and names it itself.
    ::setenv("NORVANE_SERVICE_SOCKET", (g_folder + "/service.sock").c_str(), 1);
    const std::string runtime = g_folder + "/run";
    if (::mkdir(runtime.c_str(), 0700) == 0) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (const char* bus = ::getenv("DBUS_SYSTEM_BUS_ADDRESS"); bus == nullptr || *bus == '\0')
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + g_folder + "/no-system-bus").c_str(), 1);
    return true;
}();

}  // namespace
