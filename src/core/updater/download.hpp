#pragma once
// One attempt of a package download and the file it streams into.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "libs/runtime/failure.hpp"
#include "libs/runtime/runtime.hpp"
#include "src/core/updater/signature.hpp"
#include "src/core/updater/updater.hpp"
#include "src/utils/net/http_client.hpp"

namespace norvane::updater {

// The download file of one package, held open and locked for the whole
// download. The bytes are written to the file as they stream in, on a thread
// of the file's own that follows close behind and hashes them on the way
// (SHA-256 and the signature's BLAKE2b prehash); at most about 1 MiB waits
// for it at any time. Because no other download can write the file while this one
// holds it, the bytes read back at the end are the bytes hashed.
class PackageFile {
public:
    // Opens (or creates) `path` without following links and takes its lock;
    // what an earlier run left in it is read once to resume the hashes. A file
    // longer than `size` starts again from nothing.
    static Result<PackageFile> open(const std::filesystem::path& path, std::uint64_t size);

    // Not open; what `open` gives is.
    PackageFile();
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&& other) noexcept;
    // Waits until every byte received is in the file.
    ~PackageFile();

    std::uint64_t length() const;
    // Takes the piece (the length stays within `size`); a failed write of an
    // earlier piece is reported here. Waits for the writer while about 1 MiB
    // is still unwritten.
    Status append(std::string_view piece);
    // Cuts the file to nothing and starts the hashes again.
    Status restart();
    // Waits until every byte received is written and hashed; then the digests
    // can be taken.
    Status finish();

    std::string sha256_hex();
    const Prehash& blake2b();
    // The whole file, once every byte received is written.
    Result<std::string> read_all();

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct AttemptPlan {
    PackageFile* file = nullptr;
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

// "30s", "200ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace norvane::updater
