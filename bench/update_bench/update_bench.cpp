// bench/update_bench: prints
//   bench update_download ours <ms> ms
//   bench update_download baseline <ms> ms
//   ratio download <ours/baseline> target 1.2
// The figures are medians of alternating rounds in one run.

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libs/codec/ascii.hpp"
#include "src/core/updater/signature.hpp"
#include "src/core/updater/tests/update_fixture.hpp"
#include "src/utils/files/files.hpp"

namespace {

using namespace norvane;
using Clock = std::chrono::steady_clock;

// The published package, the baseline's read-back buffer and the size check on our download all
// use this figure, 8,388,608 bytes, so the three agree when it is changed.
constexpr std::size_t kPackageBytes = 8u << 20;
// Odd, so that the sorted figures have one true middle: of 21 it is index 10. Our download goes
// first in 11 of the rounds and the baseline in 10.
constexpr int kRounds = 21;

// Ends the process, so code after a check that calls this may rely on the condition it tested.
[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

// The download file of the baseline and the hashes taken as bytes arrive.
struct Sink {
    int fd = -1;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha256{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    crypto_generichash_state blake2b{};
    bool failed = false;
};

// libcurl may call this many times for one transfer, with pieces of sizes it chooses. A returned
// count other than the one handed in makes it abort the transfer, so returning 0 after a failed
// write stops the download at once, and `failed` keeps the cause apart from a network error.
std::size_t write_and_hash(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::string_view piece(data, size * count);
    if (!files::write_all(sink->fd, piece)) {
        sink->failed = true;
        return 0;
    }
    EVP_DigestUpdate(sink->sha256.get(), piece.data(), piece.size());
    crypto_generichash_update(&sink->blake2b, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
    return piece.size();
}

// What the download must do, done plainly: libcurl writes the file as the
// bytes arrive and they are hashed on the way (SHA-256 and the signature's
// BLAKE2b prehash); the checksum is compared, the file read back whole and
// the signature checked over the prehash; the file is removed.
void baseline(const std::string& url, const std::string& roots, const std::filesystem::path& path,
              const std::string& sha256, const std::string& pubkey, const updater::UpdateOffer& offer) {
    Sink sink;
    sink.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The context is tested before it is initialised, because EVP_MD_CTX_new gives null when it
    // cannot allocate. OpenSSL reports success here as 1.
    if (sink.fd < 0 || !sink.sha256 || EVP_DigestInit_ex(sink.sha256.get(), EVP_sha256(), nullptr) != 1)
        give_up("baseline: no download file or no SHA-256");
    // No key, and the longest output, 64 bytes. BLAKE2b mixes the output length into its starting
    // state, so a digest of another length would be a different hash and not a shortened one.
    crypto_generichash_init(&sink.blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, roots.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_and_hash);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    // Blocks until the transfer ends. By then each callback has run, so both hash states cover
    // whatever arrived and can be finished below.
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    // An HTTP error status still counts as CURLE_OK here; the body of such an answer would be
    // stopped by the checksum comparison.
    if (rc != CURLE_OK || sink.failed)
        give_up(fmt::format("baseline download failed: {}", curl_easy_strerror(rc)));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Writes 32 bytes for SHA-256 and sets `length` to that, so the hex text compared next has 64
    // characters.
    EVP_DigestFinal_ex(sink.sha256.get(), digest, &length);
    if (codec::hex_lower(std::span<const std::uint8_t>(digest, length)) != sha256)
        give_up("baseline: checksum differs");
    updater::Prehash prehash{};
    crypto_generichash_final(&sink.blake2b, prehash.data(), prehash.size());

    std::string bytes(kPackageBytes, '\0');
    std::size_t done = 0;
    // pread is given its offset each time, so it does not matter that writing left the file
    // position at the end. It may return fewer bytes than asked, hence the loop.
    while (done < bytes.size()) {
        ssize_t n = ::pread(sink.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        // Covers both an early end of file (0) and a read error (-1).
        if (n <= 0) give_up("baseline: the file ended early");
        done += static_cast<std::size_t>(n);
    }
    if (!updater::verify_artifact_signature(pubkey, offer.signature, offer.version, bytes, &prehash))
        give_up("baseline: signature refused");
    ::close(sink.fd);
    ::unlink(path.c_str());
}

// Sorts its own copy, leaving the caller's figures in round order. The list must not be empty, and
// an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    updater::testing::UpdateServer server;
    std::string package(kPackageBytes, '\0');
    // Fills the package with a repeatable, varied pattern, bits 24 to 31 of the product: i = 0
    // gives 0x00, i = 1 gives 0x9e, i = 2 gives 0x3c.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 2654435761u) >> 24);
    server.publish({.package = package});
    updater::Updater updater(
        server.settings(),
        updater::UpdaterHooks{.settings = []() -> runtime::Task<updater::UpdateSettingsView> {
            co_return updater::UpdateSettingsView{true, "en"};
        }});
    auto found = runtime::global().block_on(updater.run_update_check());
    // Two layers are tested: the check itself can fail, or it can succeed and offer nothing.
    if (!found || !*found) {
        std::fprintf(stderr, "no update offered: %s\n", found ? "none" : found.error().render().c_str());
        return 1;
    }
    auto offer = (*found)->offer;
    std::string url = server.base("smart") + "/pkg/norvane-2.6.0.bin";
    const std::string sha256 = updater::testing::UpdateServer::sha256_hex(package);
    const std::string pubkey = server.key().public_text();
    // Gives 1 when the library is already initialised, so only a negative result is a failure. It
    // comes before the first round because the baseline calls libsodium directly.
    if (sodium_init() < 0) give_up("libsodium could not be initialised");

    std::vector<double> ours, base;
    for (int round = 0; round < kRounds; ++round) {
        auto run_ours = [&] {
            auto start = Clock::now();
            auto bytes = runtime::global().block_on(updater.download_update_package(offer));
            if (!bytes || bytes->size() != kPackageBytes) {
                std::fprintf(stderr, "download failed: %s\n",
                             bytes ? "size" : bytes.error().render().c_str());
                std::exit(1);
            }
            // Reached only after the size check, so a failed or short download never enters the
            // figures.
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        };
        auto run_base = [&] {
            // The timed stretch takes in the whole of baseline(), from creating the file to
            // removing it. The curl handle is new each time, so a connection is set up in each
            // round too.
            auto start = Clock::now();
            baseline(url, server.roots_file().string(), server.home() / "baseline.part", sha256, pubkey,
                     offer);
            base.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        };
        // Which goes first alternates, so neither always meets a warm cache.
        if (round % 2 == 0) {
            run_ours();
            run_base();
        } else {
            run_base();
            run_ours();
        }
    }
    double o = median(ours), b = median(base);
    fmt::print("bench update_download ours {:.2f} ms\n", o);
    fmt::print("bench update_download baseline {:.2f} ms\n", b);
    // The quotient of the two medians, not the median of per-round quotients. The target is only
    // printed: the exit status does not depend on it.
    fmt::print("ratio download {:.3f} target 1.2\n", o / b);
    return 0;
}
