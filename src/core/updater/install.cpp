// Installation of a verified package, the install command's body and the
// progress messages it sends.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstdlib>

#include "libs/codec/json_string.hpp"
#include "libs/i18n/i18n.hpp"
#include "libs/logging/log.hpp"
#include "libs/logging/logger.hpp"
#include "src/config/config.hpp"
#include "src/core/updater/cache.hpp"
#include "src/core/updater/signature.hpp"
#include "src/core/updater/updater.hpp"
#include "src/platform/process.hpp"

namespace norvane::updater {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Goes in front of the offer's own installer arguments when the command line is built.
constexpr std::string_view kInstallMode = "--install-mode=passive";

// Creates the file with exactly the given mode and returns once its data has been flushed to disk.
// The path must not exist yet; empty input leaves an empty file.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // O_EXCL turns an existing name, even a dangling symlink, into an error instead of overwriting
    // it. O_CLOEXEC keeps the descriptor out of started programs; Linux refuses to execute a file
    // that is still open for writing.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(Failure::from_errno(errno).context("failed to create " + path.string()));
    // The umask must not take the executable bit away.
    if (::fchmod(fd, mode) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(Failure::from_errno(err).context("failed to set the mode of " + path.string()));
    }
    // write() may take fewer bytes than it was given: if it takes 4 of 10, the view shrinks to the
    // remaining 6 and the loop goes on.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(Failure::from_errno(err).context("failed to write " + path.string()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        return fail(Failure::from_errno(errno).context("failed to flush " + path.string()));
    return {};
}

// A private folder for the installer where programs may run: the update
// cache in the data home unless the program names another.
Result<std::filesystem::path> make_installer_folder(const std::filesystem::path& parent) {
    std::filesystem::path base = parent;
    if (base.empty()) {
        auto cache = update_cache_dir();
        if (!cache) return fail(std::move(cache.error()).context("no folder for the installer"));
        base = *cache;
    }
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return fail(Failure::from_error_code(ec).context("failed to create " + base.string()));
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real name. The folder it creates is open to its owner only.
    std::string templ = (base / "norvane-update-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
        return fail(Failure::from_errno(errno).context("failed to create a private installer folder"));
    return std::filesystem::path(templ);
}

// The start failures that can be seen before the exit clean-up: a file that
// is no program, a missing executable bit, a folder mounted noexec.
Status installer_can_start(const std::filesystem::path& installer, std::string_view head) {
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. A file shorter than the marker fails here as well.
    if (!head.starts_with("\x7f" "ELF") && !head.starts_with("#!"))
        return fail(fmt::format("{} is not a program", installer.string()));
    struct stat st {};
    if (::stat(installer.c_str(), &st) != 0)
        return fail(Failure::from_errno(errno).context("failed to inspect " + installer.string()));
    if (!(st.st_mode & S_IXUSR)) return fail(fmt::format("{} is not executable", installer.string()));
    struct statvfs fs {};
    // On a noexec mount the executable bit is not enough and exec is still refused, so the mount
    // flags of the containing folder are checked too.
    if (::statvfs(installer.parent_path().c_str(), &fs) != 0)
        return fail(Failure::from_errno(errno).context("failed to inspect " + installer.parent_path().string()));
    if (fs.f_flag & ST_NOEXEC)
        return fail(fmt::format("{} lies on a file system mounted noexec", installer.parent_path().string()));
    return {};
}

}  // namespace

// Builds the message by hand, which needs no escaping because only integers are inserted between
// fixed text. A chunk of 4096 bytes gives {"event":"Progress","data":{"chunkLength":4096}}; an
// unknown content length becomes null, and Finished carries no data member.
std::string download_event_json(const DownloadEvent& event) {
    std::string out;
    out.reserve(128);
    switch (event.kind) {
        case DownloadEvent::Kind::Started:
            out += "{\"event\":\"Started\",\"data\":{\"contentLength\":";
            out += event.content_length ? std::to_string(*event.content_length) : "null";
            out += "}}";
            break;
        case DownloadEvent::Kind::Progress:
            out += "{\"event\":\"Progress\",\"data\":{\"chunkLength\":" + std::to_string(event.chunk_length) +
                   "}}";
            break;
        case DownloadEvent::Kind::Finished:
            out += "{\"event\":\"Finished\"}";
            break;
    }
    return out;
}

void PendingUpdateState::register_token(const CancelToken& token) {
    std::lock_guard guard(lock);
    download_token = token;
}

void PendingUpdateState::cancel() {
    // The token is taken out under the lock but cancelled after its release, so whatever the
    // cancellation wakes can take the same lock, as download_and_install_update does. A second
    // call finds no token and does nothing.
    std::optional<CancelToken> token;
    {
        std::lock_guard guard(lock);
        token.swap(download_token);
    }
    if (token) token->cancel();
}

// Fills in the four hooks that are called without a check. The clean-up and notice hooks may stay
// empty and are tested before use.
Updater::Updater(UpdaterSettings settings, UpdaterHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {
    if (!hooks_.settings) {
        hooks_.settings = []() -> runtime::Task<UpdateSettingsView> {
            const config::Config* store = co_await config::global_config();
            auto latest = store->pallow_draft().latest();
            co_return UpdateSettingsView{latest->auto_check_update, latest->language};
        };
    }
    if (!hooks_.lock_config_update) hooks_.lock_config_update = [] { return config::lock_config_update(); };
    if (!hooks_.preferred_languages) {
        hooks_.preferred_languages = [] {
            auto tag = i18n::system_locale_tag();
            return tag ? std::vector<std::string>{*tag} : std::vector<std::string>{};
        };
    }
    if (!hooks_.exit_process) {
        hooks_.exit_process = [] {
            // _Exit runs no destructors or atexit handlers, so buffered log lines have to be
            // flushed by hand first.
            logging::flush_logger();
            std::_Exit(0);
        };
    }
}

Updater::~Updater() = default;

runtime::Task<UpdateSettingsView> Updater::read_settings() const {
    co_return co_await hooks_.settings();
}

// Runs the whole installation as one blocking job: verify, write, check, clean up, start the
// installer, end the process. The order matters, since a failure before the clean-up leaves the
// running program untouched and a later one has to be undone.
runtime::Task<Status> Updater::install_update_blocking(UpdateOffer offer, std::string bytes) {
    auto key = updater_public_key(settings_);
    if (!key) co_return fail(std::move(key.error()));
    // The hooks are copied here and only the copies are moved into the job, so hooks_ stays intact
    // for another attempt and the job does not refer back to this object.
    auto parent = hooks_.installer_parent;
    auto exit_cleanup = hooks_.exit_cleanup;
    auto undo_exit_cleanup = hooks_.undo_exit_cleanup;
    auto exit_process = hooks_.exit_process;
    // Everything the job uses is moved into it: a caller that stops waiting
    // (the start-up offer's time limit) leaves it to end on its own.
    auto started = co_await runtime::run_blocking_abandonable([key = std::move(*key), parent = std::move(parent),
                                                   exit_cleanup = std::move(exit_cleanup),
                                                   undo_exit_cleanup = std::move(undo_exit_cleanup),
                                                   exit_process = std::move(exit_process),
                                                   offer = std::move(offer),
                                                   bytes = std::move(bytes)]() mutable -> Status {
        // Verified in memory before anything reaches the disk.
        auto comment = verify_minisign_signature(key, offer.signature, bytes);
        if (!comment) return fail(std::move(comment.error()));
        auto folder = make_installer_folder(parent);
        if (!folder) return fail(std::move(folder.error()));
        // The folder goes again on every path that does not end the process.
        struct FolderGuard {
            std::filesystem::path path;
            ~FolderGuard() {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } guard{*folder};
        std::filesystem::path installer = *folder / "norvane-installer";
        if (auto written = write_new_file(installer, bytes, 0700); !written) return written;
        // Kept because bytes is emptied next, while installer_can_start still needs the leading
        // characters to recognise a program.
        const std::string head = bytes.substr(0, 4);
        bytes.clear();
        // What can be known before the clean-up is checked before it.
        if (auto ok = installer_can_start(installer, head); !ok)
            return fail(std::move(ok.error()).context("failed to start the installer"));
        NV_LOG_INFO(System, "Installer written to {}", installer.string());
        if (exit_cleanup) exit_cleanup();
        platform::ProcessCommand command{installer.string(), {}, {}};
        command.args.push_back(std::string(kInstallMode));
        for (auto& a : offer.installer_args) command.args.push_back(a);
        auto spawned = platform::spawn_detached(command);
        if (!spawned) {
            // The program goes on: the core and the system proxy come back.
            if (undo_exit_cleanup) undo_exit_cleanup();
            return fail(std::move(spawned.error()).context("failed to start the installer"));
        }
        // With an empty path the guard's remove_all deletes nothing. The started installer still
        // needs its file if exit_process returns, as a replaced hook may.
        guard.path.clear();
        exit_process();
        return {};
    });
    if (!started) {
        NV_LOG_ERROR(System, "Update installation failed: {}", started.error().render());
        if (hooks_.notify_info) hooks_.notify_info(started.error().render());
    }
    co_return started;
}

// Yields true once the installation has succeeded, false when it was cancelled, and a failure
// otherwise. Only the check and the download can be cancelled, not the installation.
runtime::Task<Result<bool>> Updater::download_and_install_update(
    std::string version, std::function<void(const DownloadEvent&)> on_event) {
    CancelToken token;
    // Registered before the first wait, so that a cancel arriving during the update check already
    // takes effect.
    pending_.register_token(token);
    struct Work {
        UpdateOffer offer;
        std::string bytes;
    };
    // A coroutine lambda reads its captures from the closure object, so it is kept in a named
    // local that outlives the await below.
    auto work = [&]() -> runtime::Task<Result<Work>> {
        auto offer = co_await check_update_for_updater();
        if (!offer) co_return fail(std::move(offer.error()));
        // The offer is fetched anew and must still match the requested version: if 2.5.11 was
        // asked for and 2.6.0 is now offered, the command fails rather than install something
        // else.
        if (!*offer || (*offer)->version != version) co_return fail("v" + version + " is no longer offered");
        // A cached package skips the download, so on_event is not passed on in that case.
        if (auto cached = load_pending_update(**offer))
            co_return Work{std::move(**offer), std::move(*cached)};
        auto bytes = co_await download_update_package(**offer, on_event);
        if (!bytes) co_return fail(std::move(bytes.error()));
        co_return Work{std::move(**offer), std::move(*bytes)};
    };
    // The operator waits for whichever side finishes first and cancels the other. Index 0 holds
    // the work's result, index 1 means the token fired.
    auto raced = co_await (work() || token.wait());
    {
        std::lock_guard guard(pending_.lock);
        pending_.download_token.reset();
    }
    // The second test catches a cancel that came just as the work ended: the work may have won the
    // race, yet its result or error is dropped and nothing is installed.
    if (raced.index() == 1 || token.cancelled()) {
        NV_LOG_INFO(System, "Update v{} cancelled", version);
        co_return false;
    }
    auto& outcome = std::get<0>(raced);
    if (!outcome) co_return fail(std::move(outcome.error()));
    NV_LOG_INFO(System, "Installing update v{}...", version);
    // A failed start reaches the page as the command's failure and the notice.
    if (auto installed =
            co_await install_update_blocking(std::move(outcome->offer), std::move(outcome->bytes));
        !installed)
        co_return fail(std::move(installed.error()));
    // A failed installation has returned above, which leaves a cached package in place for the
    // next attempt.
    clear_update_cache();
    co_return true;
}

namespace {

std::mutex g_global_mutex;
std::unique_ptr<Updater> g_global;

}  // namespace

// Creates the updater with default hooks on first use. The lock is held while it is built, so
// concurrent first callers get the same object.
Updater& global_updater() {
    std::lock_guard lock(g_global_mutex);
    if (!g_global) g_global = std::make_unique<Updater>(build_updater_settings());
    return *g_global;
}

// Destroys any earlier updater, which ends the references global_updater() handed out, so it
// belongs before their first use.
void install_global_updater(UpdaterSettings settings, UpdaterHooks hooks) {
    std::lock_guard lock(g_global_mutex);
    g_global = std::make_unique<Updater>(std::move(settings), std::move(hooks));
}

}  // namespace norvane::updater
