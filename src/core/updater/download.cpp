// The package download: every line in three passes, resumed with range
// requests into one partial file per package, abandoned when it stalls or is
// too slow, and accepted only after the size, checksum and signature checks.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <cerrno>
#include <system_error>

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

struct Pass {
    bool direct;
    bool strict;  // the first pass's minimum throughput
};
constexpr Pass kPasses[] = {{true, true}, {true, false}, {false, false}};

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

std::uint64_t file_length(const std::filesystem::path& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

struct AttemptState {
    std::atomic<Clock::rep> last_piece{0};
};

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

namespace {

// Reads the file in 1 MiB pieces, feeding each to a SHA-256 digest; the
// pieces are kept when `keep` is set.
Result<FileDigest> digest_file(const std::filesystem::path& path, bool keep) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail(Failure::from_errno(errno));
    Fd fd(raw);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 is not available");
    FileDigest out;
    if (keep) {
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        if (!ec) out.bytes.reserve(size);
    }
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        if (keep) out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    out.sha256 = codec::hex_lower(std::span<const std::uint8_t>(digest, len));
    return out;
}

}  // namespace

Result<std::string> sha256_file(const std::filesystem::path& path) {
    auto d = digest_file(path, false);
    if (!d) return fail(std::move(d.error()));
    return std::move(d->sha256);
}

Result<FileDigest> read_file_with_sha256(const std::filesystem::path& path) {
    auto d = digest_file(path, true);
    if (!d) return fail(std::move(d.error()).context("failed to read the download file"));
    return d;
}

runtime::Task<Status> download_attempt(net::HttpClient& client, std::string url, const AttemptPlan& plan) {
    std::uint64_t offset = file_length(plan.file);
    if (offset > plan.size) {
        std::error_code ec;
        std::filesystem::remove(plan.file, ec);
        if (ec)
            co_return fail(
                Failure::from_error_code(ec).context("failed to remove the oversized download file"));
        offset = 0;
    }
    if (offset == plan.size) co_return Status{};

    int raw = ::open(plan.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (raw < 0) co_return fail(Failure::from_errno(errno).context("failed to open the download file"));
    Fd fd(raw);

    std::vector<std::string> headers;
    if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));

    auto state = std::make_shared<AttemptState>();
    state->last_piece = Clock::now().time_since_epoch().count();
    std::uint64_t window_bytes = 0;
    auto window_start = Clock::now();
    const std::uint64_t minimum = plan.minimum_per_window;
    const std::uint64_t requested_from = offset;

    net::HttpClient::StreamHandlers handlers;
    handlers.on_status = [&](std::uint16_t status, const net::HeaderMap& fields) -> Status {
        bool restart = false;
        if (status == 206) {
            // A partial answer must continue exactly where the file ends.
            std::string expected = fmt::format("bytes {}-{}/{}", requested_from, plan.size - 1, plan.size);
            auto range = fields.get("content-range").value_or("");
            if (requested_from == 0 || range != expected) {
                if (::ftruncate(fd.get(), 0) != 0)
                    return fail(Failure::from_errno(errno).context("failed to truncate the download file"));
                offset = 0;
                return fail(fmt::format("server answered the range {} instead of {}",
                                        range.empty() ? std::string("(none)") : range, expected));
            }
        } else if (status == 200) {
            restart = offset > 0;
        } else {
            return fail("HTTP " + net::status_text(status));
        }
        if (restart) {
            if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0)
                return fail(Failure::from_errno(errno).context("failed to truncate the download file"));
            offset = 0;
            if (plan.on_event) plan.on_event(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, 0});
        }
        window_start = Clock::now();
        return {};
    };
    handlers.on_piece = [&](std::string_view piece) -> Status {
        state->last_piece = Clock::now().time_since_epoch().count();
        if (offset + piece.size() > plan.size)
            return fail(fmt::format("server sent more than {} bytes", plan.size));
        if (auto ok = files::write_all(fd.get(), piece); !ok)
            return fail(std::move(ok.error()).context("failed to write the download file"));
        offset += piece.size();
        window_bytes += piece.size();
        if (plan.on_event)
            plan.on_event(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, piece.size()});
        auto now = Clock::now();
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
        auto tick = std::max<std::chrono::milliseconds>(stall / 8, std::chrono::milliseconds(5));
        while (true) {
            co_await runtime::sleep_for(tick);
            auto last = Clock::time_point(Clock::duration(state->last_piece.load()));
            if (Clock::now() - last >= stall) co_return;
        }
    };
    auto outcome = co_await (client.get_stream(url, headers, std::move(handlers)) || watchdog());
    if (outcome.index() == 1) co_return fail(fmt::format("stalled for {}", duration_text(stall)));
    auto& status = std::get<0>(outcome);
    if (!status) co_return fail(std::move(status.error()));
    if (offset != plan.size)
        co_return fail(fmt::format("incomplete download ({} of {} bytes)", offset, plan.size));
    co_return Status{};
}

runtime::Task<Result<std::string>> Updater::download_update_package(
    const UpdateOffer& offer, std::function<void(const DownloadEvent&)> on_event) {
    auto payload = validate_update_manifest(settings_, *offer.manifest, offer.version);
    if (!payload) co_return fail(std::move(payload.error()));
    auto entry = payload->files.find(platform_build_key());
    if (entry == payload->files.end()) co_return fail("no build for this platform");
    const FileRef& ref = entry->second;
    auto file = update_download_path(ref.sha256);
    if (!file) co_return fail(std::move(file.error()));
    auto lines = co_await order_update_lines();
    if (lines.empty()) co_return fail("no update line configured");

    if (on_event) {
        on_event(DownloadEvent{DownloadEvent::Kind::Started, ref.size, 0});
        auto present = std::min(file_length(*file), ref.size);
        if (present != 0) on_event(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, present});
    }

    std::optional<Failure> last_error;
    bool done = false;
    for (const auto& pass : kPasses) {
        auto client = co_await build_update_http_client(pass.direct, settings_.timings.download_timeout);
        if (!client) co_return fail(std::move(client.error()));
        AttemptPlan plan{*file,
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
            if (state.cancelled() != boost::asio::cancellation_type::none)
                co_return fail("download cancelled");
            NV_LOG_WARN(System, "Update download from line {} failed: {}", line.id, attempt.error().render());
            last_error = std::move(attempt.error());
        }
        if (done) break;
    }

    if (file_length(*file) != ref.size) {
        if (last_error) co_return fail(std::move(*last_error));
        co_return fail("download incomplete");
    }
    // One pass over the file gives both the bytes and their digest.
    auto read = co_await runtime::run_blocking([path = *file] { return read_file_with_sha256(path); });
    if (!read) co_return fail(std::move(read.error()));
    if (!codec::ascii_iequals(read->sha256, ref.sha256)) {
        std::error_code ec;
        std::filesystem::remove(*file, ec);
        co_return fail("downloaded file does not match the signed checksum");
    }
    auto bytes = std::make_optional(std::move(read->bytes));
    auto key = updater_public_key(settings_);
    if (!key) co_return fail(std::move(key.error()));
    if (auto ok = verify_artifact_signature(*key, offer.signature, offer.version, *bytes); !ok)
        co_return fail(std::move(ok.error()));
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    if (on_event) on_event(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
    co_return std::move(*bytes);
}

}  // namespace norvane::updater
