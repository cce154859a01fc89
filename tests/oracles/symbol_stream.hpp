// Oracle: the symbol stream of a text, and the words of a stream, written
// plainly from their rules. TAB, LF, CR and SPACE (by the low 16 bits of the
// code point) become a separator (0) followed by the space marker, every
// other code point its low 16 bits, and one separator ends the stream. A word
// is a maximal run of non-zero values. Malformed UTF-8 raises utfcpp's error
// for the first bad sequence.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include <utf8.h>

#include "model/types.hpp"

namespace oracle {

using stream = std::vector<varnok::symbol_value>;
// Each distinct word with its number of occurrences.
using word_counts = std::map<stream, std::uint64_t>;

// after(bytes decoded, values so far) is called after each code point.
template <class After>
stream text_to_stream(std::string_view text, After&& after) {
    stream values;
    for (auto it = text.begin(); it != text.end();) {
        const auto value = static_cast<varnok::symbol_value>(utf8::next(it, text.end()));
        if (value == '\t' || value == '\n' || value == '\r' || value == ' ') {
            values.push_back(0);
            values.push_back(varnok::space_marker);
        } else {
            values.push_back(value);
        }
        after(static_cast<std::uint64_t>(it - text.begin()), values.size());
    }
    values.push_back(0);
    return values;
}

inline stream text_to_stream(std::string_view text) {
    return text_to_stream(text, [](std::uint64_t, std::size_t) {});
}

inline word_counts words_of(const stream& values) {
    word_counts words;
    stream word;
    for (const varnok::symbol_value value : values) {
        if (value != 0) {
            word.push_back(value);
        } else if (!word.empty()) {
            ++words[word];
            word.clear();
        }
    }
    if (!word.empty()) ++words[word];
    return words;
}

}  // namespace oracle
