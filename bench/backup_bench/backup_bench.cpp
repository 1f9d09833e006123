// A backup archive of 200 profile files (100 MB in all) against libzip
// storing the same files with nothing else to do, in the same run. The
// archive may cost at most 1.3 times the plain store; the peak memory of the
// archive runs is reported too, since profile files are never held whole.

#include <stdlib.h>
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/core/backup/archive.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kProfiles = 200;
constexpr std::size_t kTotalBytes = 100u * 1024 * 1024;
constexpr int kRounds = 3;

void write_profiles(const fs::path& home) {
    fs::create_directories(home / "profiles");
    std::string chunk;
    std::size_t per_file = kTotalBytes / kProfiles;
    for (std::size_t i = 0; chunk.size() < per_file; ++i)
        chunk += "  - {name: node-" + std::to_string(i) + ", type: ss, server: 10.0.0.1, port: 8388}\n";
    chunk.resize(per_file);
    for (int i = 0; i < kProfiles; ++i)
        std::ofstream(home / "profiles" / ("p" + std::to_string(i) + ".yaml")) << chunk;
    std::ofstream(home / "config.yaml") << "mixed-port: 7897\n";
    std::ofstream(home / "pallow.yaml")
        << "# Norvane Config\n\nlanguage: en\nwebdav_url: https://dav.example\n";
    std::ofstream(home / "profiles.yaml") << "current: p0\nitems: []\n";
}

// libzip storing the same files, nothing else.
double plain_store(const fs::path& home, const fs::path& out) {
    auto start = Clock::now();
    int error = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    zip_dir_add(z, "profiles", ZIP_FL_ENC_UTF_8);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(home / "profiles")) files.push_back(e.path());
    for (const auto& f : files) {
        zip_int64_t i = zip_file_add(z, ("profiles/" + f.filename().string()).c_str(),
                                     zip_source_file(z, f.c_str(), 0, -1), ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    for (const char* name : {"config.yaml", "pallow.yaml", "profiles.yaml"}) {
        zip_int64_t i =
            zip_file_add(z, name, zip_source_file(z, (home / name).c_str(), 0, -1), ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) std::fprintf(stderr, "baseline failed: %s\n", zip_strerror(z));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double backup_archive(const fs::path& home) {
    auto start = Clock::now();
    auto archive = norvane::backup::write_backup_archive(home, "bench-backup.zip");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!archive) {
        std::fprintf(stderr, "archive failed: %s\n", archive.error().render().c_str());
        std::exit(1);
    }
    (void)norvane::backup::discard_backup_archive(*archive);
    return ms;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "norvane-backup-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    fs::path root(pattern);
    fs::path home = root / "home";
    write_profiles(home);

    double ours = 1e300, baseline = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        baseline = std::min(baseline, plain_store(home, root / "baseline.zip"));
        fs::remove(root / "baseline.zip");
        ours = std::min(ours, backup_archive(home));
    }
    double peak = peak_rss_mib();
    fs::remove_all(root);

    std::printf("bench archive libzip_store %.1f ms\n", baseline);
    std::printf("bench archive backup_archive %.1f ms\n", ours);
    std::printf("bench archive peak_rss %.1f MiB\n", peak);
    std::printf("ratio archive %.2f target 1.3\n", ours / baseline);
    return 0;
}
