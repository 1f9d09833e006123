// The program runs the core it finds beside itself: started with an empty
// home it starts the core and stops it on quit; without a core beside it,
// it logs the failed start and keeps running.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/platform/testing/desktop_settings.hpp"
#include "src/platform/testing/env_fixture.hpp"
#include "src/platform/testing/free_port.hpp"
#include "tests/gui/process.hpp"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramCore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        fs::create_directories(tmp_.path() / "run");
        fs::permissions(tmp_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    }

    std::map<std::string, std::optional<std::string>> env() const {
        return {{"XDG_DATA_HOME", (tmp_.path() / "data").string()},
                // The system-proxy writes go to desktop settings of the test's own.
                {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()},
                {"NORVANE_STUB_CORE_JOURNAL", journal().string()},
                {"NORVANE_STUB_CORE", std::nullopt},
                {"NORVANE_STUB_CORE_FILE", std::nullopt}};
    }
    fs::path journal() const { return tmp_.path() / "journal.jsonl"; }
    fs::path app_log() const { return tmp_.path() / "data" / "com.norvane.pallow" / "logs" / "latest.log"; }

    // The pid of the first run-mode core that reported itself ready.
    std::optional<pid_t> ready_core() const {
        std::ifstream in(journal());
        static const std::regex ready(R"re("event":"ready".*"pid":(\d+)|"pid":(\d+).*"event":"ready")re");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, ready)) return std::stoi(m[1].matched ? m[1].str() : m[2].str());
        }
        return std::nullopt;
    }

    platform::testing::TempDir tmp_;
};

// A TCP listener on 127.0.0.1 with a port of its own choosing.
int listen_loopback(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Answers every request on 127.0.0.1 with one subscription body until it is dropped.
class SubscriptionServer {
public:
    explicit SubscriptionServer(std::string body) : body_(std::move(body)) {
        fd_ = listen_loopback(&port_);
        thread_ = std::thread([this] {
            while (true) {
                int conn = ::accept(fd_, nullptr, nullptr);
                if (conn < 0) return;
                char buffer[8192];
                std::string request;
                while (request.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(conn, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nContent-Length: " +
                                     std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
                (void)::write(conn, answer.data(), answer.size());
                ::close(conn);
            }
        });
    }
    ~SubscriptionServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::string body_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(ProgramCore, AFirstStartWithALinkAndABusyMixedPortRunsTheCoreOnAnotherPortWithTheProfile) {
    // Another program holds the configured mixed port.
    std::uint16_t busy = 0;
    int holder = listen_loopback(&busy);
    ASSERT_GE(holder, 0);
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    std::ofstream(home / "config.yaml") << "mixed-port: " << busy << "\n";
    SubscriptionServer subscription(
        "proxies:\n  - name: linked-node\n    type: socks5\n    server: 127.0.0.1\n"
        "    port: 1080\n");
    const std::string link = "quorvel://install-config?url=http%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(subscription.port()) + "%2Fsub&name=Linked";

    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err", {link});
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    // The core runs on a port of its own, and the link's profile is current and in the running configuration.
    std::regex port_line(R"re(mixed-port: (\d+))re");
    auto runtime_port = [&]() -> int {
        std::smatch m;
        std::string text = read_file(home / "quorvel.yaml");
        return std::regex_search(text, m, port_line) ? std::stoi(m[1]) : 0;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            return ready_core().has_value() &&
                   read_file(home / "quorvel.yaml").find("linked-node") != std::string::npos;
        },
        90s))
        << diagnostics();
    EXPECT_NE(runtime_port(), 0);
    EXPECT_NE(runtime_port(), busy);
    EXPECT_EQ(::kill(*ready_core(), 0), 0);
    EXPECT_NE(read_file(home / "profiles.yaml").find("Linked"), std::string::npos);
    EXPECT_EQ(diagnostics().find("is being changed elsewhere"), std::string::npos) << diagnostics();
    EXPECT_EQ(diagnostics().find("core manager initialization failed"), std::string::npos) << diagnostics();

    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    ::close(holder);
}

TEST_F(ProgramCore, ACoreKilledUnderTheProgramTakesTheSystemProxyOffWithIt) {
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    std::ofstream(home / "pallow.yaml") << "enable_system_proxy: true\n";
    // The desktop's proxy settings the program writes, read with the gsettings tool as
    // another program would.
    platform::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    platform::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
    auto proxy_on = [] { return platform::testing::proxy_key("org.gnome.system.proxy", "mode") == "'manual'"; };

    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    auto diagnostics = [&] { return read_file(app_log()) + read_file(tmp_.path() / "err"); };
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value() && proxy_on(); }, 60s)) << diagnostics();

    ::kill(*ready_core(), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !proxy_on(); }, 30s))
        << "the system proxy still points at the dead core";
    EXPECT_TRUE(wait_until(
        [&] { return read_file(app_log()).find("the core stopped on its own (") != std::string::npos; }, 30s))
        << diagnostics();
    // No restart loop: the program keeps running without a core.
    EXPECT_EQ(app.wait_for(500ms), std::nullopt);
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
}

TEST_F(ProgramCore, StartsTheCoreBesideItAndStopsItOnQuit) {
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 60s))
        << read_file(app_log()) << read_file(tmp_.path() / "err");
    pid_t core = *ready_core();
    EXPECT_EQ(::kill(core, 0), 0);
    EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "com.norvane.pallow" / "quorvel.yaml"));
    EXPECT_EQ(read_file(app_log()).find("core manager initialization failed"), std::string::npos)
        << read_file(app_log());

    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_TRUE(wait_until([&] { return ::kill(core, 0) != 0; }, 10s)) << "the core outlived the program";
}

// Every entry under `dir`, links not followed, with its mode.
std::vector<std::pair<std::string, mode_t>> entries_with_modes(const fs::path& dir) {
    std::vector<std::pair<std::string, mode_t>> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) out.emplace_back(it->path().string(), st.st_mode);
    }
    return out;
}

// A session's usual umask would leave settings with proxy passwords and the
// controller socket open to other local users.
TEST_F(ProgramCore, UnderAWideUmaskEverythingItWritesIsTheUsersAlone) {
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, fs::path(NORVANE_STUB_CORE_DIR));
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    const mode_t old_mask = ::umask(022);
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    ::umask(old_mask);
    ASSERT_TRUE(wait_until([&] { return ready_core().has_value(); }, 60s))
        << read_file(app_log()) << read_file(tmp_.path() / "err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(home / "dns_config.yaml"); }, 10s));
    auto listed = entries_with_modes(tmp_.path() / "data");
    auto running = entries_with_modes(tmp_.path() / "run");
    listed.insert(listed.end(), running.begin(), running.end());
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
    // What the quit wrote, too.
    for (auto& e : entries_with_modes(tmp_.path() / "data")) listed.push_back(e);

    std::string listing;
    bool saw_settings = false, saw_socket = false;
    for (const auto& [path, mode] : listed) {
        listing += fmt::format("{:06o} {}\n", mode, path);
        saw_settings |= path == (home / "quorvel.yaml").string();
        saw_socket |= S_ISSOCK(mode);
        if (S_ISLNK(mode)) continue;  // a link's own mode means nothing
        // The core makes its socket 0666 itself; the folder it is in keeps
        // others out.
        if (S_ISSOCK(mode)) {
            struct stat folder {};
            ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &folder), 0);
            EXPECT_EQ(folder.st_mode & 077, 0u) << "the socket's folder is open to others: " << path;
            continue;
        }
        EXPECT_EQ(mode & 077, 0u) << path << " is open to others: " << fmt::format("{:o}", mode & 07777);
    }
    std::cout << "written under umask 022:\n" << listing;
    EXPECT_TRUE(saw_settings) << listing;
    EXPECT_TRUE(saw_socket) << listing;
}

TEST_F(ProgramCore, WithoutACoreBesideItLogsTheFailedStartAndKeepsRunning) {
    // A free mixed port of its own: with the default one taken elsewhere on
    // the machine the start would stop earlier, at the port fallback's check.
    const fs::path home = tmp_.path() / "data" / "com.norvane.pallow";
    fs::create_directories(home);
    std::ofstream(home / "config.yaml") << "mixed-port: " << platform::testing::free_loopback_port() << "\n";
    fs::path program = install_program(tmp_.path() / "bin", NORVANE_PROGRAM, std::nullopt);
    Child app(program, env(), tmp_.path() / "out", tmp_.path() / "err");
    const std::string failed =
        "ERROR [Setup] core manager initialization failed: failed to start sidecar core "
        "pallow-mihomo";
    ASSERT_TRUE(wait_until([&] { return read_file(app_log()).find(failed) != std::string::npos; }, 60s))
        << read_file(app_log()) << read_file(tmp_.path() / "err");
    EXPECT_EQ(app.wait_for(500ms), std::nullopt) << "the program ended after the failed core start";
    app.send(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0);
}

}  // namespace
}  // namespace norvane::testing
