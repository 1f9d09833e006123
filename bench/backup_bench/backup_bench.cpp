// A backup archive of 200 profile files (100 MB in all) against libzip
// storing the same files with nothing else to do, in the same run. The
// archive may cost at most 1.3 times the plain store; the peak memory of the
// archive runs is reported too, since profile files are never held whole.
// Then a restore of an archive whose dns_config.yaml is 50 MiB, refused as
// it is unpacked, against the restore of the same archive without it: the
// refusal may cost what a restore costs, not what the file would.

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

#include "libs/runtime/runtime.hpp"
#include "src/core/backup/archive.hpp"
#include "src/core/backup/restore.hpp"
#include "src/core/backup/testing/zip_reader.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kProfiles = 200;
// 100 MiB over 200 files is 104,857,600 / 200 = 524,288 bytes each, exactly 512 KiB, so the
// division in write_profiles loses nothing.
constexpr std::size_t kTotalBytes = 100u * 1024 * 1024;
constexpr int kRounds = 3;

// Builds one chunk of text and writes it to each profile, so the files differ only in name. The
// resize cuts the last entry wherever the size falls, so a file can end in the middle of a line.
void write_profiles(const fs::path& home) {
    fs::create_directories(home / "profiles");
    std::string chunk;
    std::size_t per_file = kTotalBytes / kProfiles;
    // Runs past per_file by less than one entry; the resize below then trims the chunk to the
    // exact size.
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
    // The clock covers opening, listing the folder and closing, since libzip leaves most of the
    // work to the close.
    auto start = Clock::now();
    int error = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    zip_dir_add(z, "profiles", ZIP_FL_ENC_UTF_8);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(home / "profiles")) files.push_back(e.path());
    for (const auto& f : files) {
        // A start of 0 and a length of -1 mean the whole file up to its end. The source is only
        // registered here; its bytes are read in zip_close.
        zip_int64_t i = zip_file_add(z, ("profiles/" + f.filename().string()).c_str(),
                                     zip_source_file(z, f.c_str(), 0, -1), ZIP_FL_ENC_UTF_8);
        // Without this libzip would deflate the entry, and the baseline would measure compression
        // instead of a plain copy.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    for (const char* name : {"config.yaml", "pallow.yaml", "profiles.yaml"}) {
        zip_int64_t i =
            zip_file_add(z, name, zip_source_file(z, (home / name).c_str(), 0, -1), ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    // The archive is really written here: the sources are read and their bytes and checksums go to
    // the output file. It has to stay ahead of the last clock reading.
    if (zip_close(z) != 0) std::fprintf(stderr, "baseline failed: %s\n", zip_strerror(z));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times the writing of one archive. The time is taken before the result is checked and before the
// archive is discarded, so neither counts; a failure ends the bench, as its time would mean
// nothing.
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

// Linux gives ru_maxrss in KiB, so 204,800 becomes 200.0 MiB. It is the highest mark of the whole
// process so far and reset_peak() is not used for it, so it also covers the baseline runs and the
// generation of the files.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The peak resident memory since the last reset_peak(), in MiB.
double peak_since_reset_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line has the form "VmHWM:   2048 kB". Dropping the six characters of the label leaves a
    // number that stod reads past the blanks and up to the unit, here 2.0 MiB. If no such line is
    // found the result is 0.
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
// Writing 5 to clear_refs makes Linux lower VmHWM to the present resident size. The temporary
// stream closes at the end of the statement, so the value has been handed over before the function
// returns.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// One timed restore. grown_mib is the peak during the run less the resident size just before it,
// so memory held from earlier work is not charged to the restore.
struct RestoreRun {
    double ms = 0;
    double grown_mib = 0;
    bool restored = false;
};

// Takes the bare file name of an archive and reports success or refusal alike; the caller decides
// which one it expected. The reset must come first, because the level read after it is what the
// growth is counted from.
RestoreRun restore(const std::string& archive) {
    reset_peak();
    double before = peak_since_reset_mib();
    auto start = Clock::now();
    auto restored =
        norvane::runtime::global().block_on(norvane::backup::restore_local_backup_archive(archive));
    RestoreRun run;
    // The clock is read before /proc is, so reading the peak adds nothing to the time.
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.grown_mib = peak_since_reset_mib() - before;
    run.restored = static_cast<bool>(restored);
    return run;
}

// Restores from a home of its own (the environment points the program there).
void restore_bench(const fs::path& root) {
    namespace bt = norvane::backup::testing;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::path home = root / "data" / "com.norvane.pallow";
    fs::create_directories(home / "profiles");
    std::ofstream(home / "config.yaml") << "mixed-port: 7897\n";
    std::ofstream(home / "pallow.yaml") << "# Norvane Config\n\nlanguage: en\n";
    std::ofstream(home / "profiles.yaml")
        << "current: rA\nitems:\n- uid: rA\n  type: local\n  file: rA.yaml\n";
    std::ofstream(home / "profiles" / "rA.yaml") << "proxies: []\n";
    // The mode 040755 is octal for a directory with rwxr-xr-x, which makes the first entry a
    // folder and not an empty file.
    std::vector<bt::ZipEntry> entries = {
        {"profiles/", "", 040755},
        {"profiles/rA.yaml", "proxies: []\n"},
        {"config.yaml", "mixed-port: 7897\n"},
        {"pallow.yaml", "language: en\n"},
        {"profiles.yaml", "current: rA\nitems:\n- uid: rA\n  type: local\n  file: rA.yaml\n"},
    };
    // Written before the DNS entry is added, so the two archives differ in that one entry only.
    bt::write_zip(home / "norvane-backup" / "plain.zip", entries);
    std::string dns = "dns:\n  nameserver:\n";
    while (dns.size() < (50u << 20)) dns += "  - 10.0.0.1\n";
    // The size has to be taken before the text is moved into the entries, after which its length
    // is unspecified.
    double dns_mib = static_cast<double>(dns.size()) / (1 << 20);
    entries.push_back({"dns_config.yaml", std::move(dns)});
    bt::write_zip(home / "norvane-backup" / "huge-dns.zip", entries);
    // Destroys the 50 MiB text, so the bench no longer holds it while the restores are measured.
    entries.clear();

    // 1e300 is larger than any real figure, so the first round always replaces it in std::min.
    RestoreRun plain{1e300, 1e300, true}, refused{1e300, 1e300, false};
    (void)restore("plain.zip");  // loads the documents once
    for (int round = 0; round < kRounds; ++round) {
        RestoreRun p = restore("plain.zip");
        RestoreRun r = restore("huge-dns.zip");
        // A refused plain archive or an accepted huge one would make the figures compare the wrong
        // things, so the bench stops.
        if (!p.restored || r.restored) {
            std::fprintf(stderr, "restore bench: the plain archive must restore, the huge one not\n");
            std::exit(1);
        }
        // Time and growth are minimised apart and may come from different rounds: 40 ms with 3 MiB
        // and 35 ms with 4 MiB give 35 ms and 3 MiB.
        plain = {std::min(plain.ms, p.ms), std::min(plain.grown_mib, p.grown_mib), true};
        refused = {std::min(refused.ms, r.ms), std::min(refused.grown_mib, r.grown_mib), false};
    }
    std::printf("bench restore dns_file_size %.1f MiB\n", dns_mib);
    std::printf("bench restore plain_restore %.1f ms\n", plain.ms);
    std::printf("bench restore plain_restore_peak_growth %.1f MiB\n", plain.grown_mib);
    std::printf("bench restore huge_dns_refusal %.1f ms\n", refused.ms);
    std::printf("bench restore huge_dns_refusal_peak_growth %.1f MiB\n", refused.grown_mib);
    // Growth below 1 MiB counts as 1 MiB, which keeps noise and a zero divisor out of the ratio:
    // 0.4 against 0.1 gives 1.00 and not 4.00, while 3.0 against 0.5 gives 3.00.
    std::printf("ratio restore_huge_dns_memory %.2f target 2.0\n",
                std::max(refused.grown_mib, 1.0) / std::max(plain.grown_mib, 1.0));
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "norvane-backup-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so root can be built from pattern only
    // after this call.
    if (!::mkdtemp(pattern.data())) return 1;
    fs::path root(pattern);
    fs::path home = root / "home";
    write_profiles(home);

    double ours = 1e300, baseline = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        baseline = std::min(baseline, plain_store(home, root / "baseline.zip"));
        // Each round then creates the baseline archive afresh instead of truncating the last one.
        fs::remove(root / "baseline.zip");
        ours = std::min(ours, backup_archive(home));
    }
    // Read before restore_bench, whose 50 MiB text would otherwise raise this lifetime peak.
    double peak = peak_rss_mib();

    std::printf("bench archive libzip_store %.1f ms\n", baseline);
    std::printf("bench archive backup_archive %.1f ms\n", ours);
    std::printf("bench archive peak_rss %.1f MiB\n", peak);
    std::printf("ratio archive %.2f target 1.3\n", ours / baseline);

    restore_bench(root);
    fs::remove_all(root);
    return 0;
}
