// The symbol stream: the 16-bit values in which a corpus reaches the trainer.
// Every code point contributes its low 16 bits, except that TAB, LF, CR and
// SPACE (tested on those low bits) contribute the word separator followed by
// the space marker, so that the word after a whitespace character starts
// with the marker. The separator ends a word; a word is a maximal run of
// other values, so runs of separators make no empty words.
#pragma once

#include <cstdint>

#include <utf8.h>

#include "model/types.hpp"

namespace varnok {

inline constexpr symbol_value word_separator = 0;

constexpr bool is_whitespace(symbol_value value) {
    return value == 0x0009 || value == 0x000A || value == 0x000D || value == 0x0020;
}

// The number of stream values that one code point with this value gives.
constexpr std::uint64_t stream_length_of(symbol_value value) { return is_whitespace(value) ? 2 : 1; }

// Decodes the code point at p as utfcpp's validating decoder does, which
// reads no further than limit and throws on malformed input, advances p past
// it and gives its value. ASCII, and the two- and three-byte sequences whose
// lead byte alone rules out an overlong form and a surrogate, are decoded
// here; the decoder sees the rest.
inline symbol_value next_value(const char*& p, const char* limit) {
    const auto* const u = reinterpret_cast<const unsigned char*>(p);
    const auto byte = [u](int i) { return static_cast<unsigned>(u[i]); };
    const unsigned lead = byte(0);
    if (lead < 0x80) {
        ++p;
        return static_cast<symbol_value>(lead);
    }
    const auto room = limit - p;
    if (lead >= 0xC2 && lead <= 0xDF && room >= 2 && (byte(1) & 0xC0) == 0x80) {
        p += 2;
        return static_cast<symbol_value>(((lead & 0x1F) << 6) | (byte(1) & 0x3F));
    }
    if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && room >= 3 && (byte(1) & 0xC0) == 0x80 &&
        (byte(2) & 0xC0) == 0x80) {
        p += 3;
        return static_cast<symbol_value>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
    }
    return static_cast<symbol_value>(utf8::next(p, limit) & 0xFFFF);
}

}  // namespace varnok
