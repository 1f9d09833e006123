/*
 * Computes a 64-bit SipHash with one round per eight-byte word and three at the end. Input of any
 * length goes through write, which compresses full little-endian words and keeps up to seven bytes
 * in tail_ for the next call. The result therefore depends on the byte sequence, not on how it was
 * cut into pieces. finish works on copies of the state, so more input may follow it.
 */
#include "src/core/validate/siphash.hpp"

namespace norvane::validate {

namespace {

// `b` must lie between 1 and 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

void SipHasher13::compress(std::uint64_t m) {
    v3_ ^= m;
    round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void SipHasher13::write(std::string_view bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    // Tops up a partial word first: with 3 bytes waiting, the next goes in at bit 24 and the fifth
    // new one completes the word.
    while (ntail_ != 0 && i < bytes.size()) {
        tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i++])) << (8 * ntail_);
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k)
            m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
        compress(m);
    }
    for (; i < bytes.size(); ++i) {
        tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * ntail_);
        ++ntail_;
    }
}

void SipHasher13::write_u8(std::uint8_t v) {
    char c = static_cast<char>(v);
    write(std::string_view(&c, 1));
}

void SipHasher13::write_u64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    write(std::string_view(b, 8));
}

std::uint64_t SipHasher13::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The top byte holds the length modulo 256. The tail has at most seven bytes, so the two never
    // overlap.
    std::uint64_t b = ((length_ & 0xFF) << 56) | tail_;
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace norvane::validate
