// bench/update_bench: prints
//   bench update_download ours <ms> ms
//   bench update_download baseline <ms> ms
//   ratio download <ours/baseline> target 1.2
// The figures are medians of alternating rounds in one run.

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "src/core/updater/tests/update_fixture.hpp"

namespace {

using namespace norvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPackageBytes = 8u << 20;
constexpr int kRounds = 7;

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A plain libcurl download of the URL into memory and a SHA-256 of the bytes.
std::string baseline(const std::string& url, const std::string& roots) {
    std::string body;
    body.reserve(kPackageBytes);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, roots.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK || body.size() != kPackageBytes) {
        std::fprintf(stderr, "baseline download failed: %s\n", curl_easy_strerror(rc));
        std::exit(1);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    updater::testing::UpdateServer server;
    std::string package(kPackageBytes, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 2654435761u) >> 24);
    server.publish({.package = package});
    updater::Updater updater(
        server.settings(),
        updater::UpdaterHooks{.settings = []() -> runtime::Task<updater::UpdateSettingsView> {
            co_return updater::UpdateSettingsView{true, "en"};
        }});
    auto found = runtime::global().block_on(updater.run_update_check());
    if (!found || !*found) {
        std::fprintf(stderr, "no update offered: %s\n", found ? "none" : found.error().render().c_str());
        return 1;
    }
    auto offer = (*found)->offer;
    std::string url = server.base("smart") + "/pkg/norvane-2.6.0.bin";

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
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        };
        auto run_base = [&] {
            auto start = Clock::now();
            (void)baseline(url, server.roots_file().string());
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
    fmt::print("ratio download {:.3f} target 1.2\n", o / b);
    return 0;
}
