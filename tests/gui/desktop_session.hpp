#pragma once
// Test aids for the program on a desktop: a home of its own, a private
// session bus, the tray host's report of registered items, calls on that bus, the tray menu's
// layout, and a subscription server on 127.0.0.1.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "src/platform/testing/env_fixture.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {

// Writes the program's base configuration in `app_home` (its folder inside
// the data folder, made if missing) with a free mixed port of the run's own
// and nothing else, and returns that port. The default port may be held by
// the program itself or anything else on the machine, and a core the test
// restarts must find its port as free as the first start did.
std::uint16_t write_own_mixed_port(const std::filesystem::path& app_home);

// One run's folders in a temporary folder (data, configuration and a private
// runtime folder, and the base configuration with a mixed port of the run's
// own) and the environment that points the program at them; `extra` adds
// variables.
struct ProgramHome {
    platform::testing::TempDir tmp;
    ProgramHome();
    const std::filesystem::path& path() const { return tmp.path(); }
    // The program's home folder inside the data folder.
    std::filesystem::path app_home() const { return path() / "data" / "com.norvane.pallow"; }
    std::map<std::string, std::optional<std::string>> env(
        std::map<std::string, std::optional<std::string>> extra = {}) const;
};

// An X server of the test's own, on a display number it picks itself, with
// one screen of the size given ("1280x800x24"); killed with its owner at the
// latest.
class OwnXServer {
public:
    explicit OwnXServer(const std::filesystem::path& dir, const std::string& screen = "1280x800x24");
    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }
    Child& process() { return server_; }

private:
    Child server_;
    std::filesystem::path out_;
    std::string display_;
};

// A private session bus for one test, stopped with it.
struct PrivateSessionBus {
    std::string address;
    pid_t pid = 0;
    std::string output;

    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    bool started() const { return pid > 0 && !address.empty(); }
};

// Waits for the `nth` (from 1) item the tray host reports and gives its bus
// name and object path.
bool wait_for_tray_item(const std::filesystem::path& host_out, std::string& name, std::string& path,
                        int nth = 1);

// A method call to `dest` on the private session bus at `address`; the reply
// or the error as gdbus prints it.
std::string session_call(const std::string& address, const std::string& dest, const std::string& args);

// The dbusmenu id of the item labelled `label` inside the submenu labelled
// `group`, from the text of a GetLayout reply; 0 when there is none. An empty
// group looks at the whole menu, and the label must then match whole.
int menu_item_id(const std::string& layout, const std::string& group, const std::string& label);

// The program's main windows on the screen: titled "Norvane" and of a
// usable size (the toolkit's own hidden helper windows are tiny).
int program_windows();

// A TCP listener on 127.0.0.1 with a port of its own choosing; -1 on failure.
int listen_loopback(std::uint16_t* port);

// The whole reply to "GET <target>" over the Unix socket at `socket` (the
// core's controller), or empty when there is none within a few seconds.
std::string unix_socket_get(const std::filesystem::path& socket, const std::string& target);

// Answers every request on 127.0.0.1 with one subscription body until it is dropped.
class SubscriptionServer {
public:
    explicit SubscriptionServer(std::string body);
    ~SubscriptionServer();
    SubscriptionServer(const SubscriptionServer&) = delete;
    SubscriptionServer& operator=(const SubscriptionServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    std::string body_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace norvane::testing
