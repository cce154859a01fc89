// The text of a single-character token: the UTF-8 encoding of one symbol
// value (one to three bytes).
#pragma once

#include <iterator>
#include <string>

#include <utf8.h>

#include "model/types.hpp"

namespace varnok {

// Values from 0xD800 to 0xDFFF have no encoding: utf8::append refuses them
// with utf8::invalid_code_point ("Invalid code point").
inline std::string symbol_text(symbol_value value) {
    std::string text;
    utf8::append(value, std::back_inserter(text));
    return text;
}

}  // namespace varnok
