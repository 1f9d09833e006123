#pragma once
// One attempt of a package download and the helpers it shares with the bench.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/updater/updater.hpp"
#include "src/utils/net/http_client.hpp"

namespace norvane::updater {

struct AttemptPlan {
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::uint64_t minimum_per_window = 1;
    std::chrono::milliseconds stall_limit{30000};
    std::chrono::milliseconds window{30000};
    std::function<void(const DownloadEvent&)> on_event;
};

// Resumes `plan.file` from `url` until it holds `plan.size` bytes.
runtime::Task<Status> download_attempt(net::HttpClient& client, std::string url, const AttemptPlan& plan);

// The file's SHA-256 as 64 lower-case hexadecimal digits.
Result<std::string> sha256_file(const std::filesystem::path& path);

struct FileDigest {
    std::string bytes;
    std::string sha256;
};
// The file's content and its SHA-256, read in one pass.
Result<FileDigest> read_file_with_sha256(const std::filesystem::path& path);

// "30s", "200ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace norvane::updater
