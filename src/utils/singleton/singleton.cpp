#include "src/utils/singleton/singleton.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "src/platform/folders.hpp"
#include "src/platform/this_process.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/scheme/deep_link.hpp"
#include "src/utils/scheme/url_text.hpp"
#include "src/utils/server/handover_client.hpp"
#include "src/utils/server/server.hpp"
#include "src/utils/server/state.hpp"
#include "src/utils/singleton/record.hpp"

namespace norvane::singleton {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kNotOrdinary = "current-user lock is not an ordinary, single-link file";
constexpr const char* kAlreadyInitialized = "singleton lock is already initialized";
constexpr std::string_view kHandoverRefused = "the running instance cannot take this start's request";

// The open lock file of the first instance. Never closed while the process
// lives: closing it would release the lock; the system releases it when the
// process ends, however it ends.
std::mutex g_slot_mutex;
int g_lock_fd = -1;

bool slot_filled() {
    std::lock_guard lock(g_slot_mutex);
    return g_lock_fd >= 0;
}

class LockFd {
public:
    explicit LockFd(int fd = -1) : fd_(fd) {}
    LockFd(LockFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    LockFd& operator=(LockFd&&) = delete;
    ~LockFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<int> open_current_user_lock_file(const fs::path& lock_path) {
    fs::path parent = lock_path.parent_path();
    if (parent.empty()) return fail("singleton lock has no parent");
    if (auto s = platform::create_private_dirs(parent); !s) return fail(s.error());

    // No link is followed and the descriptor does not leak into programs we
    // start; O_NONBLOCK keeps a planted FIFO from hanging the start.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP || err == EISDIR) return fail(kNotOrdinary);
        return fail(Failure::from_errno(err).context("failed to open current-user lock file"));
    }
    auto refuse = [fd](Failure f) {
        ::close(fd);
        return fail(std::move(f));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return refuse(Failure::from_errno(errno).context("failed to inspect current-user lock file"));
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return refuse(Failure(kNotOrdinary));
    if (st.st_uid != ::geteuid()) return refuse(Failure("current-user lock belongs to a different user"));
    // An existing lock file of ours whose mode was widened is made private again.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        return refuse(Failure::from_errno(errno).context("failed to restrict current-user lock file"));
    }
    return fd;
}

enum class LockState { Acquired, HeldElsewhere };

// One attempt that never waits.
Result<LockState> try_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK) return LockState::HeldElsewhere;
        return fail(Failure::from_errno(err)
                        .context("failed to lock singleton file")
                        .context("failed to acquire singleton lock"));
    }
    return LockState::Acquired;
}

enum class HandOverOutcome { LockAcquired, Signalled };

struct AttemptFailure {
    Failure failure;
    bool final;
    // The running instance answered (with a status that is no hand-over).
    bool answered = false;
};

using Attempt = std::expected<HandOverOutcome, AttemptFailure>;

// Why this attempt did not hand over; the next one may.
Attempt retry(Failure why, bool answered = false) {
    return std::unexpected(AttemptFailure{std::move(why), false, answered});
}

std::string shown_duration(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

// Says once, after the policy's time, that the start goes on waiting, and
// why: what the last attempt came to; while a request is under way, the
// running instance's last answer, else what that request waits for.
class WaitNotice {
public:
    WaitNotice(std::chrono::steady_clock::duration after, std::function<void(const std::string&)> tell)
        : at_(std::chrono::steady_clock::now() + after), after_(after), tell_(std::move(tell)) {}
    void attempt_ended(const std::string& reason, bool answered) {
        if (answered) last_answer_ = reason;
        maybe_tell(reason);
    }
    void waiting(std::string_view reason) {
        maybe_tell(last_answer_.empty() ? std::string(reason) : last_answer_);
    }

private:
    void maybe_tell(const std::string& reason) {
        if (told_ || !tell_ || std::chrono::steady_clock::now() < at_) return;
        told_ = true;
        // The reason may repeat what the record held: one line, escaped.
        tell_(
            fmt::format("the running instance has not taken over this start after {} ({}); it holds the "
                        "single-instance lock, so this start waits for it as long as it runs",
                        shown_duration(after_), codec::escape_outside_text(reason)));
    }

    std::chrono::steady_clock::time_point at_;
    std::chrono::steady_clock::duration after_;
    std::function<void(const std::string&)> tell_;
    std::string last_answer_;
    bool told_ = false;
};

// One hand-over attempt: the lock once more, then the record, then the
// request, whose answer is awaited while the instance that has it still
// holds the lock and is still the one the record names.
runtime::Task<Attempt> signal_running_instance(int lock_fd, fs::path record_path, std::string target,
                                               std::string handover_id, HandOverPolicy policy,
                                               WaitNotice& notice) {
    auto lock = try_lock(lock_fd);
    if (!lock) co_return std::unexpected(AttemptFailure{std::move(lock.error()), true});
    if (*lock == LockState::Acquired) co_return HandOverOutcome::LockAcquired;

    auto record = co_await runtime::run_blocking([record_path] { return read_instance_record(record_path); });
    if (!record) co_return retry(Failure("its instance record cannot be read", record.error()));
    const std::uint16_t port = record->port;
    const std::string token = record->token;
    auto keep_waiting = [&]() -> runtime::Task<bool> {
        notice.waiting("it has this start's request and has not answered yet");
        // An instance that ended has let the lock go (this process holds it
        // now, and the next attempt goes on as the first instance).
        auto held = try_lock(lock_fd);
        if (!held || *held == LockState::Acquired) co_return false;
        // Another instance's record: the request may never reach it here.
        auto now =
            co_await runtime::run_blocking([record_path] { return read_instance_record(record_path); });
        co_return now && now->port == port && now->token == token;
    };
    auto status = co_await server::send_handover_request(
        port, token, target,
        server::HandoverBounds{policy.request_limit, std::nullopt, keep_waiting, policy.pause},
        std::move(handover_id));
    // Too large for the server: asking again gives the same answer.
    if (status && (*status == 413 || *status == 414 || *status == 431)) {
        co_return std::unexpected(AttemptFailure{
            Failure(fmt::format("the running instance refused the request with status {}", *status))
                .context(std::string(kHandoverRefused)),
            true});
    }
    if (!status) co_return retry(Failure("its server did not take the request", status.error()));
    if (*status == 503) co_return retry(Failure("it is still starting"), true);
    if (*status < 200 || *status > 299)
        co_return retry(Failure(fmt::format("it answered with status {}", *status)), true);
    co_return HandOverOutcome::Signalled;
}

Result<tcp::acceptor> bind_loopback(std::uint16_t port) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(runtime::global().executor());
    acceptor.open(tcp::v4(), ec);
    // The previous instance's port is reused right after it ended, while its
    // closed connections linger; a port another program listens on still
    // fails to bind.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Failure(ec.message()));
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    return acceptor;
}

// The lock is held: reserve the server's port, make the token, write the
// record, keep the lock for the process's life and start the server.
Result<SingletonOutcome> become_primary(LockFd lock, const fs::path& record_path) {
    std::optional<std::uint16_t> preferred;
    if (auto previous = read_instance_record(record_path)) preferred = previous->port;

    auto listener = bind_loopback(preferred.value_or(0));
    if (!listener && preferred) listener = bind_loopback(0);
    if (!listener) return fail(std::move(listener.error()).context("failed to reserve embedded server port"));

    boost::system::error_code ec;
    tcp::endpoint local = listener->local_endpoint(ec);
    if (ec) return fail(Failure(ec.message()).context("failed to read embedded server address"));

    auto token = generate_instance_token();
    if (!token) return fail(std::move(token.error()).context("failed to generate singleton instance token"));

    InstanceRecord record{local.port(), *token};
    if (auto written = write_instance_record(record_path, record); !written) {
        return fail(std::move(written.error()).context("failed to persist singleton instance record"));
    }
    {
        std::lock_guard guard(g_slot_mutex);
        if (g_lock_fd >= 0) return fail(kAlreadyInitialized);
        g_lock_fd = lock.release();
    }
    server::publish_embedded_server_port(record.port);
    server::start_embedded_server(std::move(*listener), std::move(record.token));
    return SingletonOutcome::Primary;
}

std::optional<std::chrono::milliseconds> environment_wait(const char* name) {
    auto named = platform::environment_milliseconds(name);
    if (!named) {
        NV_LOG_WARN(Setup, "{}", named.error().message());
        return std::nullopt;
    }
    return *named;
}

}  // namespace

SingletonOptions process_singleton_options() {
    SingletonOptions options;
    options.args = platform::process_arguments();
    if (auto wait = environment_wait("NORVANE_HANDOVER_WAIT_MS")) options.policy.notice_after = *wait;
    if (auto wait = environment_wait("NORVANE_HANDOVER_CONNECT_MS")) options.policy.request_limit = *wait;
    options.on_waiting = [](const std::string& text) {
        std::fputs(fmt::format("[quorvel] {}\n", text).c_str(), stderr);
        std::fflush(stderr);
        NV_LOG_WARN(Setup, "{}", text);
    };
    return options;
}

std::string handover_target(const std::vector<std::string>& args) {
    if (args.size() > 1 && scheme::is_app_scheme_link(args[1])) {
        return "/commands/scheme?param=" + scheme::form_urlencode(args[1]);
    }
    return "/commands/visible";
}

bool is_handover_refusal(const Failure& failure) {
    return failure.message() == kHandoverRefused;
}

runtime::Task<Result<SingletonOutcome>> acquire_singleton_instance() {
    return acquire_singleton_instance(process_singleton_options());
}

runtime::Task<Result<SingletonOutcome>> acquire_singleton_instance(SingletonOptions options) {
    NV_LOG_DEBUG(Setup, "开始检查单例实例...");
    auto home = dirs::app_home_dir();
    if (!home)
        co_return fail(std::move(home.error()).context("failed to resolve singleton instance record path"));
    const fs::path record_path = *home / "singleton-instance.json";
    fs::path lock_path = record_path;
    lock_path.replace_filename("singleton-instance.lock");

    auto opened = co_await runtime::run_blocking([lock_path]() -> Result<int> {
        // Checked first: this process's own lock would otherwise look like
        // another instance's, and the process would hand over to itself.
        if (slot_filled()) return fail(kAlreadyInitialized);
        auto fd = open_current_user_lock_file(lock_path);
        if (!fd) return fail(std::move(fd.error()).context("failed to initialize singleton lock"));
        return fd;
    });
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    LockFd lock(*opened);

    auto first = try_lock(lock.get());
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (*first == LockState::HeldElsewhere) {
        const std::string target = handover_target(options.args);
        if (target.size() > server::kMaxHandoverTarget) {
            co_return fail(
                Failure(fmt::format("the link is too long to hand over ({} bytes encoded, at most {})",
                                    target.size(), server::kMaxHandoverTarget))
                    .context(std::string(kHandoverRefused)));
        }
        // One id for every request of this start: a request whose answer
        // came too late may have been carried out, and asking again with
        // the same id does not carry it out twice.
        auto handover_id = generate_instance_token();
        if (!handover_id)
            co_return fail(std::move(handover_id.error()).context("failed to make the hand-over id"));
        WaitNotice notice(options.policy.notice_after, options.on_waiting);
        while (true) {
            Attempt outcome = co_await signal_running_instance(lock.get(), record_path, target, *handover_id,
                                                               options.policy, notice);
            if (outcome) {
                if (*outcome == HandOverOutcome::Signalled) co_return SingletonOutcome::Secondary;
                break;  // the other instance has ended: this one is the first now
            }
            if (outcome.error().final) co_return std::unexpected(std::move(outcome.error().failure));
            notice.attempt_ended(outcome.error().failure.render(), outcome.error().answered);
            co_await runtime::sleep_for(options.policy.pause);
        }
    }

    auto primary = co_await runtime::run_blocking([lock = std::move(lock), record_path]() mutable {
        return become_primary(std::move(lock), record_path);
    });
    co_return primary;
}

}  // namespace norvane::singleton
