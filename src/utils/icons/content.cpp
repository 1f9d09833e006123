/*
 * Decides from the bytes alone whether they hold a PNG, a BMP or an ICO whose structure fits
 * inside the data. The three format checks share the byte readers, and the icon check hands each
 * embedded image to the PNG or bitmap check. Sizes and offsets read from the input are compared
 * with the bytes at hand before they are used to slice it. Pixel data is not decoded, so a pass
 * speaks for headers, bounds and PNG checksums, not for the picture.
 */
#include <array>
#include <cstdint>

#include "src/utils/icons/icons.hpp"

namespace norvane::icons {

namespace {

// The caller must ensure that four bytes exist from `at` on. The casts to unsigned char stop a
// byte of 0x80 or more from being sign-extended over the others. Bytes 00 00 00 0D give 13 here
// and 0x0D000000 in le32.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    return std::uint32_t(static_cast<unsigned char>(b[at])) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 3])) << 24);
}

std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The checksum PNG uses, taken a byte at a time through a table built on the first call. The text
// `123456789` gives 0xCBF43926.
std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1A\n", 8);

// A PNG whose chunks are whole and intact: IHDR first with a valid image
// description, image data, and the end chunk.
bool is_png(std::string_view b) {
    if (!b.starts_with(kPngSignature)) return false;
    std::size_t at = kPngSignature.size();
    bool first = true, data = false;
    // 12 is what a chunk takes besides its body: length, type and checksum, four bytes each. The
    // condition also keeps the subtraction in the next check from wrapping below zero.
    while (at + 12 <= b.size()) {
        std::uint32_t length = be32(b, at);
        if (length > b.size() - at - 12) return false;
        std::string_view type = b.substr(at + 4, 4);
        std::string_view body = b.substr(at + 8, length);
        // The checksum covers type and body but not the length, hence the start at `at + 4` and
        // the `4 + length` bytes.
        if (crc32(b.substr(at + 4, 4 + length)) != be32(b, at + 8 + length)) return false;
        if (first) {
            if (type != "IHDR" || length != 13) return false;
            std::uint32_t width = be32(body, 0), height = be32(body, 4);
            auto depth = static_cast<unsigned char>(body[8]);
            auto colour = static_cast<unsigned char>(body[9]);
            if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
            bool depth_ok = false;
            // The bit depths PNG allows depend on the colour type: palette images (3) stop at 8
            // bits, and those with several channels (2, 4, 6) start there.
            switch (colour) {
                case 0:
                    depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
                    break;
                case 3:
                    depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8;
                    break;
                case 2:
                case 4:
                case 6:
                    depth_ok = depth == 8 || depth == 16;
                    break;
                default:
                    return false;
            }
            if (!depth_ok || body[10] != 0 || body[11] != 0 || static_cast<unsigned char>(body[12]) > 1) {
                return false;
            }
            first = false;
        } else if (type == "IDAT") {
            data = true;
        } else if (type == "IEND") {
            // Bytes after the end chunk are not looked at. Running out of chunks without reaching
            // it fails below.
            return data;
        }
        // With IHDR at 8 and its 13-byte body, the next chunk starts at 33.
        at += 12 + length;
    }
    return false;
}

// A device-independent bitmap header and its pixels, with `available` bytes
// from the header on (`pixels_at` counted from the same place, or 0 when
// the pixels follow the header and palette).
bool is_dib(std::string_view b, std::size_t pixels_at, bool in_icon) {
    if (b.size() < 12) return false;
    std::uint32_t header = le32(b, 0);
    std::int64_t width, height;
    std::uint16_t planes, bits;
    std::uint32_t compression = 0;
    // The 12-byte header has unsigned 16-bit sizes and no compression field; the longer ones have
    // signed 32-bit sizes.
    if (header == 12) {
        width = le16(b, 4);
        height = le16(b, 6);
        planes = le16(b, 8);
        bits = le16(b, 10);
    } else if (header == 40 || header == 52 || header == 56 || header == 64 || header == 108 ||
               header == 124) {
        if (b.size() < header) return false;
        width = static_cast<std::int32_t>(le32(b, 4));
        height = static_cast<std::int32_t>(le32(b, 8));
        planes = le16(b, 12);
        bits = le16(b, 14);
        compression = le32(b, 16);
    } else {
        return false;
    }
    if (width <= 0 || height == 0 || planes != 1) return false;
    // A negative height marks rows stored from the top down. The 64-bit type lets even the lowest
    // 32-bit value be negated.
    if (height < 0) height = -height;
    // An icon's bitmap stores the image and its mask: twice the height.
    if (in_icon) height /= 2;
    if (height == 0) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    if (compression == 1 || compression == 2) return !in_icon;  // run-length pixels: sizes vary
    if (compression != 0 && compression != 3 && compression != 6) return false;
    // Rows are padded to four bytes: 10 pixels of 24 bits are 240 bits, which become 32 bytes. A
    // row stays below 2^33 bytes and the height is at most 2^31, so the product fits in 64 bits.
    std::uint64_t row = ((static_cast<std::uint64_t>(width) * bits + 31) / 32) * 4;
    std::uint64_t pixels = row * static_cast<std::uint64_t>(height);
    std::uint64_t start = pixels_at;
    if (start == 0) {
        // A full palette has 2^bits entries, of three bytes under the 12-byte header and four
        // otherwise; a non-zero colour count in the header replaces that number. A 32x32 icon
        // image of 4 bits with a 40-byte header and full palette starts its pixels at 40 + 64 =
        // 104 and needs 512 more bytes.
        std::uint64_t palette = bits <= 8 ? (std::uint64_t{1} << bits) * (header == 12 ? 3 : 4) : 0;
        if (header >= 40 && bits <= 8 && le32(b, 32) != 0) palette = std::uint64_t{le32(b, 32)} * 4;
        start = header + palette + (compression == 3 && header == 40 ? 12 : 0);
    }
    return start + pixels <= b.size();
}

bool is_bmp(std::string_view b) {
    if (b.size() < 14 + 12 || !b.starts_with("BM")) return false;
    std::uint32_t offset = le32(b, 10);
    // The pixel offset counts from the file's start, so it must clear the 14-byte file header and
    // the shortest bitmap header. After 14 is taken off it is at least 12, never the 0 that makes
    // is_dib work out the start itself.
    if (offset < 14 + 12 || offset > b.size()) return false;
    return is_dib(b.substr(14), offset - 14, false);
}

// An icon directory whose every image lies inside the file and is a PNG or
// a bitmap.
bool is_ico(std::string_view b) {
    if (b.size() < 6 || le16(b, 0) != 0 || le16(b, 2) != 1) return false;
    std::size_t count = le16(b, 4);
    if (count == 0 || b.size() < 6 + 16 * count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * i;
        std::uint32_t size = le32(b, entry + 8);
        std::uint32_t offset = le32(b, entry + 12);
        // An image may not begin inside the directory: with two entries the lowest offset is 38.
        // Testing `offset` against the size first keeps the subtraction from wrapping.
        if (size == 0 || offset < 6 + 16 * count || offset > b.size() || size > b.size() - offset)
            return false;
        std::string_view image = b.substr(offset, size);
        if (!(image.starts_with(kPngSignature) ? is_png(image) : is_dib(image, 0, true))) return false;
    }
    return true;
}

}  // namespace

// The formats differ in their first byte (0x89, `B`, 0), so the order of the checks does not
// affect the answer. Empty input fails all three.
bool is_valid_icon_content(std::string_view bytes) {
    return is_png(bytes) || is_bmp(bytes) || is_ico(bytes);
}

}  // namespace norvane::icons
