// The symbol stream: the 16-bit values in which a corpus reaches the trainer.
// Every code point contributes its low 16 bits, except that TAB, LF, CR and
// SPACE (tested on those low bits) contribute the word separator followed by
// the space marker, so that the word after a whitespace character starts
// with the marker. The separator ends a word; a word is a maximal run of
// other values, so runs of separators make no empty words.
#pragma once

#include "model/types.hpp"

namespace varnok {

inline constexpr symbol_value word_separator = 0;

constexpr bool is_whitespace(symbol_value value) {
    return value == 0x0009 || value == 0x000A || value == 0x000D || value == 0x0020;
}

}  // namespace varnok
