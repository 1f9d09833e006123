// The package download: every line in three passes, resumed with range
// requests into one partial file per package, abandoned when it stalls or is
// too slow, and accepted only after the size, checksum and signature checks.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <system_error>
#include <utility>

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"
#include "libs/logging/log.hpp"
#include "src/core/updater/cache.hpp"
#include "src/core/updater/download.hpp"
#include "src/core/updater/signature.hpp"
#include "src/core/updater/updater.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::updater {

namespace {

using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

// One round over the configured lines: direct goes to the client builder, strict chooses which
// throughput floor the attempts of that round get.
struct Pass {
    bool direct;
    bool strict;  // the first pass's minimum throughput
};
// The order is the fallback order, and the first attempt to succeed ends it. With two lines
// configured, at most six attempts are made: both lines strictly, both again with a floor of one
// byte per window, then both through the system proxy.
constexpr Pass kPasses[] = {{true, true}, {true, false}, {false, false}};

// Closes the descriptor on every return path of its scope. Copying is deleted because two owners
// would close the same number twice, perhaps after it had been reused for another file.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct AttemptState {
    // Arrival time of the latest piece as raw steady-clock ticks, since an atomic holds a plain
    // number; the watchdog turns it back into a time point.
    std::atomic<Clock::rep> last_piece{0};
};

using Sha256Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A failed allocation and a failed initialisation both come back as null, so callers need one
// test.
Sha256Context new_sha256() {
    Sha256Context ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

// Finalising uses the context up: it can take no more data and cannot be finalised again until it
// is initialised anew.
std::string finish_sha256(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    return codec::hex_lower(std::span<const std::uint8_t>(digest, len));
}

}  // namespace

// Whole seconds lose their milliseconds, anything else keeps them: 30000 gives "30s", 1500 gives
// "1500ms", 0 gives "0s".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Bytes received but not yet written are held here, at most this many: the
// task that receives them waits for the writer beyond it, so a download's
// memory stays bounded whatever the package size.
constexpr std::size_t kQueuedLimit = 1u << 20;
// Pieces are gathered into blocks of up to this size before they are written.
constexpr std::size_t kBlockSize = 256u << 10;

// Lives on the heap so that the writer thread's pointer to it survives a move of the PackageFile.
// The mutex guards queue, spare, queued, writing, closing and error. The length belongs to the
// calling side alone. The descriptor and hashes are used without the mutex, so the caller may
// touch them only before the writer starts or after a drain.
struct PackageFile::State {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t length = 0;  // bytes taken, written or queued
    Sha256Context sha256{nullptr, EVP_MD_CTX_free};
    crypto_generichash_state blake2b{};
    // Both digests are kept once taken, because their contexts can be finalised only once while
    // callers may ask repeatedly.
    std::optional<std::string> sha256_hex;
    std::optional<Prehash> blake2b_digest;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;  // blocks for the writer, oldest first
    std::vector<std::string> spare;  // written blocks, kept for reuse
    // Reduced only after a block has been dealt with, so the block in the writer's hands still
    // counts towards the limit.
    std::size_t queued = 0;          // bytes in the queue
    // Without this flag an empty queue would look like a finished file while the last block was
    // still on its way to disk.
    bool writing = false;           // the writer holds a block taken from the queue
    bool closing = false;
    // The first write failure. It is not cleared again, so later calls to append, restart, finish
    // and read_all all report it.
    std::optional<Failure> error;
    std::thread writer;

    // The writer must be joined before the descriptor closes, as it may still be writing queued
    // blocks to it. Closing the descriptor also gives up the file lock. If open failed before the
    // thread started, there is nothing to join.
    ~State() {
        if (writer.joinable()) {
            {
                // Set under the mutex so the change cannot fall between the writer's test of its
                // condition and its going to sleep, which would lose the wake-up and hang the
                // join.
                std::lock_guard lock(mutex);
                closing = true;
            }
            changed.notify_all();
            writer.join();
        }
        if (fd >= 0) ::close(fd);
    }

    // Feeds both digests the same bytes, so calls must follow file order. It takes no lock: open
    // calls it before the writer exists, afterwards the writer alone does.
    void hash(std::string_view piece) {
        EVP_DigestUpdate(sha256.get(), piece.data(), piece.size());
        crypto_generichash_update(&blake2b, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    }

    // The cached digests have to go as well, or sha256_hex and blake2b would go on answering for
    // the discarded bytes.
    void reset_hashes() {
        sha256 = new_sha256();
        crypto_generichash_init(&blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
        sha256_hex.reset();
        blake2b_digest.reset();
    }

    // The caller must hold the mutex, since both values change together under it.
    bool idle() const { return queue.empty() && !writing; }

    // The writer: writes and hashes the queued blocks in order; what is queued
    // before the file closes is still written.
    void write_queued() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return closing || !queue.empty(); });
            // The wait ends for a queued block or for closing, so an empty queue here means
            // closing, with everything before it already handled.
            if (queue.empty()) return;
            std::string block = std::move(queue.front());
            queue.pop_front();
            // Set under the same lock that removed the block, so a drain can't catch a moment when
            // the block is in neither place.
            writing = true;
            bool failed = error.has_value();
            // The slow disk write runs unlocked, which lets append go on filling the queue
            // meanwhile.
            lock.unlock();
            // After a failed write nothing more reaches the file, so it never
            // holds a gap.
            Status written = failed ? Status{} : files::write_all(fd, block);
            // Hashing follows a successful write, so the digests cover bytes that reached the
            // file.
            if (!failed && written) hash(block);
            lock.lock();
            if (!written && !error)
                error = std::move(written.error()).context("failed to write the download file");
            writing = false;
            // Done after a failure too: otherwise the count would stay high and a waiting caller
            // would not see room or an idle writer.
            queued -= block.size();
            // Keeps at most 1 MiB / 256 KiB = 4 written blocks, whose storage append can take over
            // instead of allocating again.
            if (spare.size() < kQueuedLimit / kBlockSize) {
                block.clear();
                spare.push_back(std::move(block));
            }
            // Wakes both kinds of waiter: an append waiting for room and a drain waiting for the
            // writer to be idle.
            changed.notify_all();
        }
    }

    // Waits until the writer has caught up; then it touches nothing until
    // more is queued.
    Status drain() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return idle(); });
        // Copied rather than moved out, so the next call still finds the failure.
        if (error) return fail(*error);
        return {};
    }
};

PackageFile::PackageFile() = default;
PackageFile::PackageFile(PackageFile&& other) noexcept = default;
PackageFile& PackageFile::operator=(PackageFile&& other) noexcept = default;
PackageFile::~PackageFile() = default;

// The steps depend on their order: the lock comes before anything reads or cuts the file, and the
// old bytes are hashed before the writer can add new ones. On any failure the local object is
// destroyed, which closes the descriptor and releases the lock.
Result<PackageFile> PackageFile::open(const std::filesystem::path& path, std::uint64_t size) {
    PackageFile file;
    file.state_ = std::make_unique<State>();
    State& st = *file.state_;
    st.size = size;
    // O_APPEND puts each write at the current end, so resuming needs no seek and the first write
    // after a truncation lands at byte 0.
    st.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (st.fd < 0) return fail(Failure::from_errno(errno).context("failed to open the download file"));
    // Two downloads of one package (the background task and the install
    // command) would interleave their bytes in the one file.
    if (::flock(st.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail("the update package is already being downloaded");
        return fail(Failure::from_errno(errno).context("failed to lock the download file"));
    }
    struct stat info {};
    if (::fstat(st.fd, &info) != 0)
        return fail(Failure::from_errno(errno).context("failed to read the download file"));
    if (!S_ISREG(info.st_mode)) return fail("the download file is not a regular file");
    // The mode passed to open applies only to a file it creates; one that already existed would
    // keep its wider permissions.
    if (::fchmod(st.fd, 0600) != 0)
        return fail(Failure::from_errno(errno).context("failed to protect the download file"));
    // Also picks libsodium's fastest BLAKE2b for this processor.
    if (sodium_init() < 0) return fail("libsodium could not be initialised");
    st.reset_hashes();
    if (!st.sha256) return fail("SHA-256 is not available");
    // A file longer than the package cannot be the beginning of it. One of exactly the right size
    // is kept and hashed whole, and the attempt then returns without a request.
    if (static_cast<std::uint64_t>(info.st_size) > size) {
        if (::ftruncate(st.fd, 0) != 0)
            return fail(Failure::from_errno(errno).context("failed to truncate the download file"));
    } else {
        // What an earlier run wrote is read once, to resume the hashes from it.
        std::vector<char> buffer(kBlockSize);
        // With 600 KiB on disk of a 1 MiB package, full reads bring 256, 256 and 88 KiB; the next
        // read returns 0 and the length stands at 600 KiB.
        while (st.length < size) {
            std::size_t want = std::min<std::uint64_t>(buffer.size(), size - st.length);
            ssize_t n = ::pread(st.fd, buffer.data(), want, static_cast<off_t>(st.length));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(Failure::from_errno(errno).context("failed to read the download file"));
            }
            if (n == 0) break;
            st.hash(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            st.length += static_cast<std::size_t>(n);
        }
    }
    try {
        // Started last, because from here on the writer owns the hashes whenever blocks are
        // queued. It gets the address of the heap state, which stays the same when the file object
        // is moved out.
        st.writer = std::thread([state = &st] { state->write_queued(); });
    } catch (const std::system_error& e) {
        return fail(Failure(e.what()).context("failed to start the download file's writer"));
    }
    return file;
}

std::uint64_t PackageFile::length() const {
    return state_->length;
}

// The size is checked before anything is queued, so a refused piece leaves length and file as they
// were. Reaching exactly the announced size is allowed.
Status PackageFile::append(std::string_view piece) {
    State& st = *state_;
    if (st.length + piece.size() > st.size) return fail("the package is longer than announced");
    {
        std::unique_lock lock(st.mutex);
        // The disk is slower than the line: wait for room instead of holding more.
        st.changed.wait(lock, [&] { return st.error || st.queued < kQueuedLimit; });
        if (st.error) return fail(*st.error);
        // A block holding 200 KiB takes a 50 KiB piece but not a 60 KiB one, which opens a new
        // block. Pieces are not split: one larger than a block gets a block of its own, reserved
        // to its size. The writer removes blocks under this mutex, so the last one in the queue is
        // not one being written.
        if (st.queue.empty() || st.queue.back().size() + piece.size() > kBlockSize) {
            if (!st.spare.empty()) {
                st.queue.push_back(std::move(st.spare.back()));
                st.spare.pop_back();
            } else {
                st.queue.emplace_back();
            }
            st.queue.back().reserve(std::max(kBlockSize, piece.size()));
        }
        st.queue.back().append(piece);
        st.queued += piece.size();
    }
    st.length += piece.size();
    st.changed.notify_all();
    return {};
}

// Draining comes first: a block still queued would otherwise be written after the cut and put old
// bytes at the start of the new file.
Status PackageFile::restart() {
    State& st = *state_;
    if (auto ok = st.drain(); !ok) return ok;
    if (::ftruncate(st.fd, 0) != 0)
        return fail(Failure::from_errno(errno).context("failed to truncate the download file"));
    st.length = 0;
    st.reset_hashes();
    return {};
}

Status PackageFile::finish() {
    return state_->drain();
}

// Call finish first. The writer updates this context without the mutex, and after finalising it no
// further bytes can be hashed until a restart.
std::string PackageFile::sha256_hex() {
    State& st = *state_;
    if (!st.sha256_hex) st.sha256_hex = finish_sha256(st.sha256.get());
    return *st.sha256_hex;
}

// Needs finish first, like the SHA-256. The reference points into the file's state, so it ends
// with a restart or with the file object.
const Prehash& PackageFile::blake2b() {
    State& st = *state_;
    if (!st.blake2b_digest) {
        Prehash digest{};
        crypto_generichash_final(&st.blake2b, digest.data(), digest.size());
        st.blake2b_digest = digest;
    }
    return *st.blake2b_digest;
}

Result<std::string> PackageFile::read_all() {
    State& st = *state_;
    if (auto ok = st.drain(); !ok) return fail(std::move(ok.error()));
    std::string bytes;
    try {
        // The package size decides this allocation, so running out of memory is turned into an
        // ordinary failure instead of an exception.
        bytes.resize(st.length);
    } catch (const std::exception&) {
        return fail(fmt::format("a package of {} bytes does not fit in memory", st.length));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(st.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Failure::from_errno(errno).context("failed to read the download file"));
        // The file is shorter than the bytes counted. Without this return the loop would spin, as
        // each further read would also give 0.
        if (n == 0) return fail("the download file ended early");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// Reads through a fixed 1 MiB buffer, so memory use does not grow with the file. It takes no lock.
Result<std::string> sha256_file(const std::filesystem::path& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail(Failure::from_errno(errno));
    Fd fd(raw);
    auto ctx = new_sha256();
    if (!ctx) return fail("SHA-256 is not available");
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    return finish_sha256(ctx.get());
}

// The partial file outlives a failed attempt, so the next one, even from another line, continues
// where this one stopped. The client and plan are held by reference and must outlive the awaited
// task; the URL is the coroutine's own copy.
runtime::Task<Status> download_attempt(net::HttpClient& client, std::string url, const AttemptPlan& plan) {
    PackageFile& file = *plan.file;
    if (file.length() > plan.size) {
        if (auto ok = file.restart(); !ok) co_return ok;
    }
    // A range starting at the very end would ask for no bytes, which HTTP servers answer with an
    // error.
    if (file.length() == plan.size) co_return Status{};

    // Fixed before the request, because the file's length grows as pieces arrive while the answer
    // has to be judged by what was asked.
    const std::uint64_t requested_from = file.length();
    std::vector<std::string> headers;
    if (requested_from > 0) headers.push_back(fmt::format("Range: bytes={}-", requested_from));

    auto state = std::make_shared<AttemptState>();
    // Starts at now, so a server that never sends a first piece runs into the stall limit as well.
    state->last_piece = Clock::now().time_since_epoch().count();
    std::uint64_t window_bytes = 0;
    auto window_start = Clock::now();
    const std::uint64_t minimum = plan.minimum_per_window;
    // Starting over from byte 0 tells the page so, before any new bytes.
    auto start_over = [&]() -> Status {
        if (auto ok = file.restart(); !ok) return ok;
        if (plan.on_event) plan.on_event(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, 0});
        return {};
    };

    net::HttpClient::StreamHandlers handlers;
    // Decides whether the body fits behind the bytes already held. With 1000 of 5000 bytes on
    // disk, a 206 must carry exactly "bytes 1000-4999/5000"; a missing header fails the comparison
    // too.
    handlers.on_status = [&](std::uint16_t status, const net::HeaderMap& fields) -> Status {
        if (status == 206) {
            // A partial answer must continue exactly where the file ends; to a
            // request without a range only the whole file will do.
            std::string expected = fmt::format("bytes {}-{}/{}", requested_from, plan.size - 1, plan.size);
            auto range = fields.get("content-range");
            if (range.value_or("") != expected) {
                // The partial file is dropped before the attempt fails, so the next attempt asks
                // for the whole package. Without a requested range the file is still empty and
                // nothing needs dropping.
                if (requested_from > 0) {
                    if (auto ok = start_over(); !ok) return ok;
                }
                std::string asked = requested_from > 0 ? fmt::format("bytes={}-", requested_from)
                                                       : std::string("the whole file");
                return fail(fmt::format("asked for {} but the server sent the range {}", asked,
                                        range ? *range : std::string("(none)")));
            }
        } else if (status == 200) {
            // A 200 sends the package from byte 0 even if a range was asked for; appending it to
            // the old bytes would corrupt the file.
            if (file.length() > 0) {
                if (auto ok = start_over(); !ok) return ok;
            }
        } else {
            return fail("HTTP " + net::status_text(status));
        }
        // The time spent connecting and waiting for the answer does not count against the
        // throughput.
        window_start = Clock::now();
        return {};
    };
    handlers.on_piece = [&](std::string_view piece) -> Status {
        state->last_piece = Clock::now().time_since_epoch().count();
        if (file.length() + piece.size() > plan.size)
            return fail(fmt::format("server sent more than {} bytes", plan.size));
        if (auto ok = file.append(piece); !ok) return ok;
        window_bytes += piece.size();
        if (plan.on_event)
            plan.on_event(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, piece.size()});
        auto now = Clock::now();
        // Judged only when a piece arrives, that piece included; silence is the watchdog's
        // concern. With a 30 s window and pieces at 29 s and 41 s, the check falls at 41 s and
        // counts everything since the start.
        if (now - window_start >= plan.window) {
            if (window_bytes < minimum)
                return fail(fmt::format("only {} bytes in {}", window_bytes, duration_text(plan.window)));
            window_start = now;
            window_bytes = 0;
        }
        return {};
    };

    auto stall = plan.stall_limit;
    auto watchdog = [state, stall]() -> runtime::Task<void> {
        // A 30 s limit is checked every 3.75 s, so a stall is noticed up to about that much late.
        // The 5 ms floor keeps a very small limit from turning this into a busy loop.
        auto tick = std::max<std::chrono::milliseconds>(stall / 8, std::chrono::milliseconds(5));
        while (true) {
            co_await runtime::sleep_for(tick);
            auto last = Clock::time_point(Clock::duration(state->last_piece.load()));
            if (Clock::now() - last >= stall) co_return;
        }
    };
    // Whichever side finishes first cancels the other, and both have ended before this resumes, so
    // the handlers may refer to locals of this coroutine. Index 0 is the stream's result, index 1
    // the watchdog's.
    auto outcome = co_await (client.get_stream(url, headers, std::move(handlers)) || watchdog());
    if (outcome.index() == 1) co_return fail(fmt::format("stalled for {}", duration_text(stall)));
    auto& status = std::get<0>(outcome);
    if (!status) co_return fail(std::move(status.error()));
    // A stream can end without an error and still be short. The bytes received stay in the file
    // for the next attempt.
    if (file.length() != plan.size)
        co_return fail(fmt::format("incomplete download ({} of {} bytes)", file.length(), plan.size));
    co_return Status{};
}

runtime::Task<Result<std::string>> Updater::download_update_package(
    const UpdateOffer& offer, std::function<void(const DownloadEvent&)> on_event) {
    auto payload = validate_update_manifest(settings_, *offer.manifest, offer.version);
    if (!payload) co_return fail(std::move(payload.error()));
    auto entry = payload->files.find(platform_build_key());
    if (entry == payload->files.end()) co_return fail("no build for this platform");
    const FileRef& ref = entry->second;
    // The path is derived from the checksum, which ties a partial file to the contents it is meant
    // to become.
    auto file = update_download_path(ref.sha256);
    if (!file) co_return fail(std::move(file.error()));
    auto lines = co_await order_update_lines();
    if (lines.empty()) co_return fail("no update line configured");

    // Opened on this task, as every later write to it is done: a blocking-pool
    // job awaited here would turn a dropped download into a runtime fault.
    auto opened = PackageFile::open(*file, ref.size);
    if (!opened) co_return fail(std::move(opened.error()));
    PackageFile package = std::move(*opened);

    if (on_event) {
        on_event(DownloadEvent{DownloadEvent::Kind::Started, ref.size, 0});
        // Bytes from an earlier run are reported as progress at once, so a listener that adds up
        // the pieces arrives at the full size.
        if (package.length() != 0)
            on_event(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, package.length()});
    }

    std::optional<Failure> last_error;
    bool done = false;
    for (const auto& pass : kPasses) {
        // Built anew for each pass, because direct or proxied is a property of the client. A
        // client that cannot be built ends the whole download, not just this pass.
        auto client = co_await build_update_http_client(pass.direct, settings_.timings.download_timeout);
        if (!client) co_return fail(std::move(client.error()));
        AttemptPlan plan{&package,
                         ref.size,
                         pass.strict ? settings_.timings.first_pass_minimum : 1,
                         settings_.timings.stall_limit,
                         settings_.timings.window,
                         on_event};
        for (const auto& line : lines) {
            std::string url = resolve_line_base_url(line) + "/" + ref.path;
            NV_LOG_INFO(System, "Downloading update v{} from line {} ({})", payload->version, line.id,
                        pass.direct ? "direct" : "system proxy");
            auto attempt = co_await download_attempt(*client, url, plan);
            if (attempt) {
                done = true;
                break;
            }
            // A download given up by its caller is no failure of the line.
            auto state = co_await boost::asio::this_coro::cancellation_state;
            // Tested before the next line is tried; otherwise a cancelled download would carry on
            // with the remaining lines.
            if (state.cancelled() != boost::asio::cancellation_type::none)
                co_return fail("download cancelled");
            NV_LOG_WARN(System, "Update download from line {} failed: {}", line.id, attempt.error().render());
            // Only the latest failure is returned to the caller; the earlier ones remain in the
            // log.
            last_error = std::move(attempt.error());
        }
        if (done) break;
    }

    // The partial file is left in place here, so a later call can resume it.
    if (package.length() != ref.size) {
        if (last_error) co_return fail(std::move(*last_error));
        co_return fail("download incomplete");
    }
    // The digests were taken as the bytes streamed in.
    if (auto written = package.finish(); !written) co_return fail(std::move(written.error()));
    if (!codec::ascii_iequals(package.sha256_hex(), ref.sha256)) {
        std::error_code ec;
        // A file of full size with wrong contents would count as complete on the next run and fail
        // the same check again, so it has to go.
        std::filesystem::remove(*file, ec);
        co_return fail("downloaded file does not match the signed checksum");
    }
    auto key = updater_public_key(settings_);
    if (!key) co_return fail(std::move(key.error()));
    // Only the verified whole is read back, for the signature and the installer:
    // the download file stays locked by this download until then.
    auto read = package.read_all();
    if (!read) co_return fail(std::move(read.error()));
    std::string bytes = std::move(*read);
    if (auto ok = verify_artifact_signature(*key, offer.signature, offer.version, bytes, &package.blake2b()); !ok)
        co_return fail(std::move(ok.error()));
    std::error_code ec;
    // The package is in memory by now, so a failed removal is ignored and does not fail the
    // download.
    std::filesystem::remove(*file, ec);
    if (on_event) on_event(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
    co_return bytes;
}

}  // namespace norvane::updater
