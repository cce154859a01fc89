// Word ends in corpus bytes: the bytes TAB, LF, CR, SPACE and NUL end a word
// wherever they stand, as no byte of a longer UTF-8 sequence is below 0x80,
// so words are found eight bytes at a time without decoding.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace varnok {

// The bytes that end a word: NUL, TAB, LF, CR, SPACE, as bits of a mask.
inline constexpr std::uint64_t word_end_bits = (1ULL << 0) | (1ULL << 9) | (1ULL << 10) | (1ULL << 13) | (1ULL << 32);

constexpr bool is_word_end(unsigned char byte) { return byte <= 32 && ((word_end_bits >> byte) & 1) != 0; }

// The first byte that ends a word in [p, stop), or stop. Reads up to seven
// bytes past stop. A block's bytes below 0x21 are found at once; the rare
// ones among them that end no word (control characters) are passed over.
inline const char* find_word_end(const char* p, const char* stop) {
    static_assert(std::endian::native == std::endian::little, "blocks are read as little-endian 64-bit values");
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    for (; p < stop; p += 8) {
        std::uint64_t block;
        std::memcpy(&block, p, sizeof block);
        // Bit 7 of each byte below 0x21: adding 0x5F to the low seven bits
        // carries into bit 7 exactly from 0x21 on, and never across bytes.
        std::uint64_t low = ~((block & 0x7F * ones) + 0x5F * ones) & ~block & 0x80 * ones;
        for (; low != 0; low &= low - 1) {
            const char* at = p + std::countr_zero(low) / 8;
            if (at >= stop) return stop;
            if (is_word_end(static_cast<unsigned char>(*at))) return at;
        }
    }
    return stop;
}

}  // namespace varnok
