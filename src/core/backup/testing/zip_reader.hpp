#pragma once
// Reads back what an archive holds, and builds archives with arbitrary
// entries (links, climbing names) for the restore tests.

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvane::backup::testing {

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned mode = 0;    // full Unix mode with the type bits
    bool stored = false;  // method 0
};

inline std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
    std::vector<ZipEntry> out;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) return out;
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        ZipEntry e;
        e.name = st.name;
        e.stored = st.comp_method == ZIP_CM_STORE;
        zip_uint8_t os = 0;
        zip_uint32_t attr = 0;
        zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &os, &attr);
        e.mode = attr >> 16;
        if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
            e.data.resize(st.size);
            zip_fread(f, e.data.data(), st.size);
            zip_fclose(f);
        }
        out.push_back(std::move(e));
    }
    zip_discard(z);
    return out;
}

// Writes a zip with the given entries as they are: `mode` decides whether an
// entry is a file, a folder or a link (the data is the link's target).
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    std::filesystem::create_directories(path.parent_path());
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_format_option(a, "zip", "compression", "store");
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(a);
        throw std::runtime_error("cannot write " + path.string());
    }
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        unsigned type = e.mode & 0170000;
        archive_entry_set_filetype(entry, type ? type : AE_IFREG);
        archive_entry_set_perm(entry, e.mode & 07777 ? e.mode & 07777 : 0644);
        if (type == AE_IFLNK) {
            archive_entry_set_symlink(entry, e.data.c_str());
            archive_entry_set_size(entry, 0);
        } else {
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        }
        archive_write_header(a, entry);
        if (type != AE_IFLNK && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace norvane::backup::testing
