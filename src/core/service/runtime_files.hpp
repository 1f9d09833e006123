#pragma once
// Files copied back from the service's runtime folder into the data folder:
// a private temporary file beside the target, filled chunk by chunk and
// installed only when the service's copy stayed the same while it was read.
// Targets are reached folder by folder without following links, so a
// destination can never lead outside the data folder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "libs/service-ipc/operations.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::service {

// The geo databases refreshed from the service before a check of the configuration.
inline constexpr std::string_view kGeoDatabaseFiles[] = {"Country.mmdb", "ASN.mmdb",     "geoip.dat",
                                                         "geosite.dat",  "geoip.metadb", "GeoSite.dat"};

class SyncTempFile {
public:
    SyncTempFile(SyncTempFile&&) = default;
    SyncTempFile& operator=(SyncTempFile&&) = default;
    ~SyncTempFile();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& target() const { return target_; }

    Status write(std::span<const std::uint8_t> bytes);
    Status flush();
    // Sets the last-write time only.
    Status set_modified_ns(std::uint64_t ns);
    // Renames the temporary file over the target.
    Status install();
    // Removes the temporary file; failures are ignored.
    void remove_quietly();

private:
    friend Result<SyncTempFile> create_sync_temp_file(const std::filesystem::path& root,
                                                      std::string_view destination);
    SyncTempFile() = default;
    files::UniqueFd dir_;
    files::UniqueFd file_;
    std::string temp_name_;
    std::string target_name_;
    std::filesystem::path path_;
    std::filesystem::path target_;
    bool installed_ = false;
};

// The relative `destination` below `root`: refused when absolute, empty or
// holding an empty or ".." part; missing folders are created.
Result<SyncTempFile> create_sync_temp_file(const std::filesystem::path& root, std::string_view destination);

// Pairs of hexadecimal digits, either case.
Result<std::vector<std::uint8_t>> decode_hex_payload(std::string_view text);

struct CopyComplete {
    std::uint64_t len = 0;
    std::optional<std::uint64_t> modified_ns;
};
struct CopyNotReady {};
struct CopySessionEnded {};
struct CopyFailed {
    Failure failure;
};
using RuntimeFileCopy = std::variant<CopyComplete, CopyNotReady, CopySessionEnded, CopyFailed>;

// One request for the piece of the file at an offset.
using ChunkReader = std::function<runtime::Task<Result<service_ipc::RuntimeFileRead>>(std::uint64_t offset)>;

// Nanoseconds since the Unix epoch now (0 before 1970).
std::uint64_t system_now_ns();

// Fills `file` from offset 0. Complete only when every chunk carried the
// same length and time, all at least 2 s old; never removes the file.
runtime::Task<RuntimeFileCopy> read_runtime_file_into(const ChunkReader& read, SyncTempFile& file,
                                                      std::function<std::uint64_t()> now_ns = &system_now_ns);

}  // namespace norvane::service
