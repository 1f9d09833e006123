#pragma once
// SipHash-1-3 with both keys zero, fed piece by piece: the fingerprint of a
// checked configuration. Stable within one run of the program, which is all
// the fingerprint needs.

#include <cstdint>
#include <string_view>

namespace norvane::validate {

class SipHasher13 {
public:
    void write(std::string_view bytes);
    void write_u8(std::uint8_t v);
    // Eight bytes, little-endian.
    void write_u64(std::uint64_t v);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);

    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
    unsigned ntail_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace norvane::validate
