// Run mode: load the configuration, open the mixed port, then (after any
// configured delay) the controller, and serve until a signal ends it.

#include "tests/support/stub-core/api.hpp"
#include "tests/support/stub-core/core.hpp"
#include "tests/support/stub-core/core_log.hpp"
#include "tests/support/stub-core/journal.hpp"
#include "tests/support/stub-core/mixed.hpp"
#include "tests/support/stub-core/program.hpp"
#include "tests/support/stub-core/server.hpp"
#include "tests/support/stub-core/util.hpp"
#include "tests/support/stub-core/yaml_doc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace norvane::stub_core {

namespace asio = boost::asio;

namespace {

// _Exit runs no destructors and flushes no streams, so stdout is flushed by hand and the journal
// entry is written first.
[[noreturn]] void exit_now(int code) {
    std::fflush(stdout);
    journal_append(ojson{{"event", "exit"}, {"mode", "run"}, {"code", code}});
    std::_Exit(code);
}

// Never returns, so callers use a result right after the failed check that leads here, without an
// else branch.
[[noreturn]] void fatal(const std::string& text, int code = 1) {
    CoreLog::instance().fatal(text);
    exit_now(code);
}

// Every descriptor above stderr closes on exec, so a re-executed core
// starts with nothing open but its standard streams.
void close_on_exec_all() {
    DIR* d = ::opendir("/proc/self/fd");
    // Without /proc the descriptors stay as they are.
    if (!d) return;
    int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        // "." and ".." become 0 through atoi and fall out with the standard streams. The
        // descriptor of this listing is skipped, as it is closed below. The others are marked
        // rather than closed, so they stay usable if the exec fails.
        if (fd > 2 && fd != self) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(d);
}

// Owns everything a running core needs. The parts are optionals because they can be built only
// once the configuration is loaded. Callbacks capture this, so the object must stay in place while
// the event loop runs.
class RunningCore {
public:
    RunningCore(std::vector<std::string> argv, Options options, ResolvedPaths paths)
        : argv_(std::move(argv)), options_(std::move(options)), paths_(std::move(paths)) {}

    // Loads the configuration, builds the parts, opens the mixed port, arms the signals and then
    // schedules the controller. Failures up to the mixed port end the process through fatal; a
    // controller that cannot listen is only logged.
    int run() {
        auto& log = CoreLog::instance();
        auto text = read_config_text(options_, paths_);
        if (!text) fatal(fmt::format("Parse config error: {}", text.error().render()));
        auto config = parse_config_text(*text, paths_.home);
        if (!config) fatal(fmt::format("Parse config error: {}", config.error().render()));
        auto behaviour = load_behaviour(config->behaviour, paths_.home);
        if (!behaviour) fatal(fmt::format("Parse config error: {}", behaviour.error().render()));
        // Command-line values win over the configuration's; an empty one counts as not given.
        if (!options_.secret.empty()) config->secret = options_.secret;
        if (!options_.ext_ctl.empty()) config->external_controller = options_.ext_ctl;
        if (!options_.ext_ctl_unix.empty()) config->external_controller_unix = options_.ext_ctl_unix;
        log.set_level(config->log_level);

        // config and behaviour are moved from here, so later code reads them through core_.
        core_.emplace(paths_.home, paths_.config, std::move(*config), std::move(*behaviour));
        core_->set_default_version(default_version(argv_.empty() ? "" : argv_[0]));
        api_.emplace(*core_,
                     ApiHooks{[this](std::optional<std::string> payload, std::string path, bool force) {
                                  return reload(std::move(payload), std::move(path), force);
                              },
                              [this] { rebind_mixed(); }});
        server_.emplace(ioc_.get_executor(), *core_, *api_, [this] { restart(); });
        mixed_.emplace(ioc_.get_executor(), *core_);

        log.info("Start initial configuration in progress");
        const Behaviour& b = core_->behaviour();
        // The child is forked before the mixed port opens, so it does not inherit that socket and
        // cannot keep the port busy after the core ends. It is also forked before the core joins
        // its parent's group: setpgid moves the core alone, and the child stays in the group it
        // was born in.
        if (b.group_child) start_group_child(b.group_child_sigterm);
        if (b.parent_group) join_parent_group();
        // Only a delay of 0 or less ends here, with the mixed port never opened. With 200 the port
        // opens first and the timer below ends the core after 200 ms.
        if (b.exit_before_ready && b.exit_before_ready_ms <= 0)
            fatal("stub-core: exiting before the controller is ready", *b.exit_before_ready);
        int port = core_->config().mixed_port();
        // The busy port is simulated: the message is written without trying to bind.
        if (b.mixed_port_busy)
            fatal(
                fmt::format("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:{}: bind: address "
                            "already in use",
                            port));
        if (port > 0) {
            if (auto s = mixed_->listen(port); !s)
                fatal(fmt::format("Start Mixed(http+socks) server error: {}", s.error().render()));
            log.info(fmt::format("Mixed(http+socks) proxy listening at: 127.0.0.1:{}", mixed_->port()));
        }
        log.info("Initial configuration complete, total time: 0ms");

        // The set installs its handlers when built. Both that and the first wait must come before
        // the signals are released, or a pending one would end the process by its default action.
        // The set lives in this function, which stays active while the loop runs, so handlers may
        // hold a reference to it.
        asio::signal_set signals(ioc_, SIGINT, SIGTERM, SIGHUP);
        wait_signals(signals);
        // A signal held since the start reaches the handler now.
        release_core_signals();

        asio::steady_timer ready_timer(ioc_);
        // The first setting that applies wins: the early exit, then never ready, then the release
        // file, then the delay. A core that is never ready still serves its mixed port and answers
        // signals.
        if (b.exit_before_ready) {
            // Copied now, so a reload that replaces the behaviour before the timer fires does not
            // change the code.
            int code = *b.exit_before_ready;
            ready_timer.expires_after(std::chrono::milliseconds(b.exit_before_ready_ms));
            ready_timer.async_wait([code](boost::system::error_code ec) {
                if (!ec) fatal("stub-core: exiting before the controller is ready", code);
            });
        } else if (!b.never_ready) {
            if (b.ready_when_file) {
                wait_for_release(ready_timer, *b.ready_when_file);
            } else if (b.ready_delay_ms > 0) {
                ready_timer.expires_after(std::chrono::milliseconds(b.ready_delay_ms));
                ready_timer.async_wait([this](boost::system::error_code ec) {
                    if (!ec) become_ready();
                });
            } else {
                become_ready();
            }
        }
        // The pending signal wait keeps the loop busy, so the process normally ends through
        // exit_now inside a handler.
        ioc_.run();
        return 0;
    }

private:
    // One wait yields one signal, so each branch that goes on must arm it again; the others end
    // the process.
    void wait_signals(asio::signal_set& signals) {
        signals.async_wait([this, &signals](boost::system::error_code ec, int sig) {
            if (ec) return;
            if (sig == SIGHUP) {
                CoreLog::instance().info("Received SIGHUP, reloading the configuration");
                // A failed reload is logged and the core goes on with the configuration it had.
                if (auto failure = reload(std::nullopt, paths_.config, true))
                    CoreLog::instance().error(fmt::format("Parse config error: {}", *failure));
                wait_signals(signals);
                return;
            }
            // Journaled before the decision, so a SIGTERM that is then ignored shows up too.
            journal_append(ojson{{"event", "signal"}, {"signal", sig}, {"role", "core"}});
            const Behaviour& b = core_->behaviour();
            // Only SIGTERM can be ignored or delayed; SIGINT goes on to the immediate exit below.
            if (sig == SIGTERM && b.sigterm == Behaviour::OnTerm::ignore) {
                CoreLog::instance().info("Received SIGTERM; going on");
                wait_signals(signals);
                return;
            }
            if (sig == SIGTERM && b.sigterm_exit_delay_ms > 0) {
                // Taking its time to clean up, as a core tearing down TUN
                // does; a second SIGTERM meanwhile changes nothing.
                if (!ending_) {
                    ending_ = true;
                    // The timer is shared with the exit after ready. Replacing it cancels a wait
                    // still pending, whose handler then gets an error code and returns.
                    exit_timer_.emplace(ioc_, std::chrono::milliseconds(b.sigterm_exit_delay_ms));
                    exit_timer_->async_wait([this](boost::system::error_code ec) {
                        if (ec) return;
                        server_->close();
                        exit_now(0);
                    });
                }
                // Armed again so that SIGINT can cut the delay short and SIGHUP still reloads. The
                // controller stays open until the delay is over.
                wait_signals(signals);
                return;
            }
            // The wait below sends the child nothing: it relies on the child getting its own
            // SIGTERM, for example from a signal sent to the whole group.
            server_->close();
            // A helper that ends on SIGTERM is waited for, as a core waits
            // for its own helpers before it ends.
            if (group_child_ > 0 && core_->behaviour().group_child_sigterm == Behaviour::OnTerm::exit)
                while (::waitpid(group_child_, nullptr, 0) < 0 && errno == EINTR) {
                }
            exit_now(0);
        });
    }

    // Puts the core into its parent's process group, so a signal sent to that group reaches both.
    // The system refuses this across sessions, which is fatal here.
    void join_parent_group() {
        const pid_t group = ::getpgid(::getppid());
        if (group <= 0 || ::setpgid(0, group) != 0)
            fatal(fmt::format("stub-core: cannot join the parent's process group: {}", os_error_text(errno)));
        journal_append(ojson{{"event", "parent-group"}, {"group", static_cast<int>(group)}});
    }

    // Forked before any thread runs; the child only waits for its signals.
    void start_group_child(Behaviour::OnTerm on_term) {
        // This set serves twice: as the child's whole signal mask and as what sigwait waits for.
        // sigwait needs the signal blocked, or SIGTERM would end the child before it could be
        // journaled.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pid_t pid = ::fork();
        // A failed fork also lands here with -1. The later test for a pid above 0 keeps that from
        // reaching waitpid, where -1 means any child.
        if (pid != 0) {
            group_child_ = pid;
            return;
        }
        // SIGTERM alone, whatever the parent held when it forked.
        ::sigprocmask(SIG_SETMASK, &term, nullptr);
        // A session of its own also means a new process group, so signals sent to the core's group
        // miss the child. Without it the child is reached along with that group.
        if (core_->behaviour().group_child_session && ::setsid() < 0)
            fatal(fmt::format("stub-core: the group child cannot start a session: {}", os_error_text(errno)));
        journal_append(ojson{{"event", "group-child"},
                             {"parent", static_cast<int>(::getppid())},
                             {"start", own_start_ticks()}});
        for (;;) {
            int sig = 0;
            if (::sigwait(&term, &sig) != 0) continue;
            journal_append(ojson{{"event", "signal"}, {"signal", sig}, {"role", "group-child"}});
            // _Exit flushes nothing, so stdout text buffered at the fork is not printed a second
            // time. A child told to ignore SIGTERM keeps looping and can outlive the core.
            if (on_term == Behaviour::OnTerm::exit) std::_Exit(0);
        }
    }

    // Field 22 of /proc/self/stat, so a test can tell this process from a later one with its id.
    static std::uint64_t own_start_ticks() {
        // Returns 0 when the value cannot be read.
        auto text = read_text_file("/proc/self/stat");
        if (!text) return 0;
        // The command name in field 2 is in parentheses and may itself hold spaces or ")", so
        // counting starts after the last one.
        auto close = text->rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(text->substr(close + 1));
        std::string field;
        // The first word after the name is field 3, so 20 reads end with field 22 in the variable.
        for (int n = 3; n <= 22; ++n)
            if (!(fields >> field)) return 0;
        return std::stoull(field);
    }

    // Checks for the release file every 10 ms; the controller opens once it is there.
    void wait_for_release(asio::steady_timer& timer, std::string file) {
        std::error_code ec;
        // With the error code overload a failed lookup counts as not there yet instead of
        // throwing.
        if (std::filesystem::exists(file, ec)) {
            become_ready();
            return;
        }
        timer.expires_after(std::chrono::milliseconds(10));
        // The timer belongs to run() and outlives this wait. The file name moves from one round to
        // the next, which is why the lambda is mutable.
        timer.async_wait([this, &timer, file = std::move(file)](boost::system::error_code wait_ec) mutable {
            if (!wait_ec) wait_for_release(timer, std::move(file));
        });
    }

    // Opens the controller's listeners and announces them. A listener that fails is logged and
    // left out of the ready event, while the core goes on.
    void become_ready() {
        auto& log = CoreLog::instance();
        ojson ready{{"event", "ready"}};
        std::string unix_path = core_->config().external_controller_unix;
        if (!unix_path.empty()) {
            // A relative socket path is joined to the home, not the working folder: "x.sock" with
            // home "/h" becomes "/h/x.sock".
            unix_path = join_path(paths_.home, unix_path);
            if (auto s = server_->listen_unix(unix_path); s) {
                log.info(fmt::format("RESTful API unix listening at: {}", unix_path));
                ready["unix"] = unix_path;
            } else {
                log.error(fmt::format("External controller unix listen error: {}", s.error().render()));
            }
        }
        const std::string& tcp = core_->config().external_controller;
        if (!tcp.empty()) {
            if (auto addr = server_->listen_tcp(tcp); addr) {
                log.info(fmt::format("RESTful API listening at: {}", *addr));
                ready["tcp"] = *addr;
            } else {
                log.error(fmt::format("External controller listen error: {}", addr.error().render()));
            }
        }
        ready["mixed"] = mixed_->port();
        // Written after both listen attempts, so whoever waits for this event finds the named
        // addresses open.
        journal_append(ready);
        const Behaviour& b = core_->behaviour();
        if (b.ready_stdout) {
            // Written by length, so zero bytes in the configured text come out too.
            std::fwrite(b.ready_stdout->data(), 1, b.ready_stdout->size(), stdout);
            std::fflush(stdout);
        }
        if (b.exit_after_ready) {
            int code = *b.exit_after_ready;
            // Counted from the ready event. The timer is a member because this method returns long
            // before it fires.
            exit_timer_.emplace(ioc_, std::chrono::milliseconds(b.exit_after_ready_ms));
            exit_timer_->async_wait([code](boost::system::error_code ec) {
                if (ec) return;
                CoreLog::instance().fatal("stub-core: exiting after the controller was ready");
                exit_now(code);
            });
        }
    }

    // Returns nothing on success, else the message. The new configuration and behaviour are read
    // into locals first, so a failure on the way leaves the running core as it was.
    std::optional<std::string> reload(std::optional<std::string> payload, const std::string& path,
                                      bool force) {
        auto& log = CoreLog::instance();
        // The environment's behaviour is read again, so a test can change it between reloads.
        auto current = load_behaviour(core_->config().behaviour, paths_.home);
        // An injected error comes before the payload or file is looked at. If this load itself
        // fails, the reload goes on and the load further down decides.
        if (current && current->reload_error) return *current->reload_error;
        std::string text;
        // A payload is used as it is, even when empty; an empty file is refused.
        if (payload) {
            text = *payload;
        } else {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return fmt::format("stat {}: {}", path, os_error_text(errno));
            auto read = read_text_file(path);
            if (!read) return read.error().render();
            text = std::move(*read);
            if (text.empty()) return fmt::format("configuration file {} is empty", path);
        }
        auto config = parse_config_text(text, paths_.home);
        if (!config) return config.error().render();
        auto behaviour = load_behaviour(config->behaviour, paths_.home);
        if (!behaviour) return behaviour.error().render();
        log.info("Start initial configuration in progress");
        // Read before install replaces the configuration it comes from.
        int old_port = core_->config().mixed_port();
        core_->install(std::move(*config), force);
        core_->set_behaviour(std::move(*behaviour));
        log.set_level(core_->config().log_level);
        if (core_->config().mixed_port() != old_port) rebind_mixed();
        log.info("Initial configuration complete, total time: 0ms");
        journal_append(ojson{{"event", "reload"}, {"force", force}, {"path", payload ? "" : path}});
        return std::nullopt;
    }

    // Compares the configured port with the bound one, so an unchanged port keeps its listener.
    // Bound to 7890, a configured 0 closes it and 7891 listens anew. Unlike at the start, a
    // failure here is only logged.
    void rebind_mixed() {
        int port = core_->config().mixed_port();
        if (port == mixed_->port()) return;
        if (port <= 0) {
            mixed_->close();
            return;
        }
        if (auto s = mixed_->listen(port); !s)
            CoreLog::instance().error(
                fmt::format("Start Mixed(http+socks) server error: {}", s.error().render()));
        else
            CoreLog::instance().info(
                fmt::format("Mixed(http+socks) proxy listening at: 127.0.0.1:{}", mixed_->port()));
    }

    // Replaces the process image with the same binary, so the process id and the environment stay.
    // Buffered stdout would be lost in the exec, hence the flush.
    void restart() {
        CoreLog::instance().info("restarting the core");
        journal_append(ojson{{"event", "restart"}});
        server_->close();
        mixed_->close();
        std::fflush(stdout);
        close_on_exec_all();
        std::vector<char*> args;
        // The pointers lead into argv_, whose strings must stay untouched until the exec. The list
        // has to end with a null pointer.
        for (auto& a : argv_) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv("/proc/self/exe", args.data());
        // Reached only when the exec failed, as a successful one does not return.
        CoreLog::instance().error(fmt::format("restart failed: {}", os_error_text(errno)));
    }

    std::vector<std::string> argv_;
    Options options_;
    ResolvedPaths paths_;
    // Run by a single thread, so handlers never overlap and the members need no lock. It is
    // declared before the parts that use its executor, so it is destroyed after them.
    asio::io_context ioc_{1};
    std::optional<Core> core_;
    std::optional<Api> api_;
    std::optional<ControllerServer> server_;
    std::optional<MixedPort> mixed_;
    // Holds either the exit after ready or the delayed exit after SIGTERM; the later one replaces
    // the earlier.
    std::optional<asio::steady_timer> exit_timer_;
    bool ending_ = false;
    // 0 as long as no child was started.
    pid_t group_child_ = 0;
};

}  // namespace

int run_core_mode(const std::vector<std::string>& argv, const Options& options, const ResolvedPaths& paths) {
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    RunningCore core(argv, options, paths);
    return core.run();
}

}  // namespace norvane::stub_core
