#pragma once
// The page's files as the build embedded them: gzip-compressed bytes.

#include <cstddef>
#include <span>
#include <string_view>

namespace norvane::frontend {

struct EmbeddedFile {
    std::string_view path;  // URL path, "/index.html"
    std::string_view mime_type;
    const unsigned char* gzip;
    std::size_t gzip_size;
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace norvane::frontend
