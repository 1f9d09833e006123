/*
 * Answers a URL path with a page file held in the program: the path is looked up in the embedded
 * table and the match is inflated anew on each request, with nothing cached.
 */
#include "frontend/assets.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include "frontend/embedded.hpp"
#include "libs/logging/log.hpp"

namespace norvane::frontend {

Result<std::string> gunzip(std::span<const unsigned char> packed) {
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail("failed to start decompression");
    stream.next_in = const_cast<unsigned char*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    int rc = Z_OK;
    // Any code but Z_OK ends the loop; cut-off input gets there through Z_BUF_ERROR, when inflate
    // can make no more progress.
    while (rc == Z_OK) {
        char chunk[16384];
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    // zlib sets no message for input that merely stops early, hence the fallback.
    std::string reason = stream.msg ? stream.msg : "truncated data";
    inflateEnd(&stream);
    // Only Z_STREAM_END means that the trailer's checksum and length matched, so partial output is
    // dropped.
    if (rc != Z_STREAM_END) return fail(fmt::format("failed to decompress: {}", reason));
    return out;
}

std::optional<shell::Asset> find_asset(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (const EmbeddedFile& file : embedded_files()) {
        if (file.path != path) continue;
        auto bytes = gunzip({file.gzip, file.gzip_size});
        if (!bytes) {
            NV_LOG_ERROR(Window, "front-end file {} is damaged: {}", path, bytes.error().render());
            return std::nullopt;
        }
        return shell::Asset{std::string(file.mime_type), std::move(*bytes)};
    }
    return std::nullopt;
}

shell::AssetResolver asset_resolver() {
    return [](std::string_view path) { return find_asset(path); };
}

}  // namespace norvane::frontend
