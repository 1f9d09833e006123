#pragma once
// Staging a downloaded core beside the managed one and swapping it in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "libs/runtime/failure.hpp"

namespace norvane::app_update {

// The unpacked, verified staging file; removed when dropped unless swapped in.
class StagedCore {
public:
    StagedCore() = default;
    explicit StagedCore(std::filesystem::path path) : path_(std::move(path)) {}
    StagedCore(StagedCore&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagedCore& operator=(StagedCore&&) = delete;
    ~StagedCore();
    const std::filesystem::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// Unpacks the first entry of the zip package into ".{name}.{pid}.{n}.tmp"
// beside the managed core (created exclusively, 0755, close-on-exec), runs it
// with "-v" and requires it to report `latest`. A core larger than
// `size_limit` bytes is refused while it is unpacked.
Result<StagedCore> unpack_core_package(const std::filesystem::path& managed, std::string_view package,
                                       std::string_view latest, std::chrono::milliseconds run_limit,
                                       std::uint64_t size_limit);

// Renames the staged core onto the managed path; a core that cannot be
// replaced in place is moved to "<name>.old" first and put back on failure.
Status move_running_core_aside(StagedCore staged, const std::filesystem::path& managed);

// "<managed>.old" (the extension replaced).
std::filesystem::path aside_path(const std::filesystem::path& managed);

}  // namespace norvane::app_update
