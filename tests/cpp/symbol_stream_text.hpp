// Test helper: turns UTF-8 text into a symbol stream the way the corpus
// loader does. TAB, LF, CR and SPACE (by the low 16 bits of the code point)
// become a separator and the space marker, every other code point its low
// 16 bits, and one separator ends the stream.
#pragma once

#include <string_view>
#include <vector>

#include <utf8.h>

#include "model/types.hpp"

inline std::vector<varnok::symbol_value> text_to_stream(std::string_view text) {
    std::vector<varnok::symbol_value> stream;
    for (auto it = text.begin(); it != text.end();) {
        const auto value = static_cast<varnok::symbol_value>(utf8::next(it, text.end()));
        if (value == '\t' || value == '\n' || value == '\r' || value == ' ') {
            stream.push_back(0);
            stream.push_back(varnok::space_marker);
        } else {
            stream.push_back(value);
        }
    }
    stream.push_back(0);
    return stream;
}
