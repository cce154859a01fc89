// Shared id and value types of the tokenizer: symbol ids, pair keys,
// symbol values, the symbol space, the space marker and the model's two
// maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace varnok {

// A token id: the token's index in BPE::vocab. 0xFFFF never names a token.
using symbol_id = std::uint16_t;
// An ordered pair of adjacent token ids: (left << 16) | right.
using pair_key = std::uint32_t;
// One character as the low 16 bits of its code point.
using symbol_value = std::uint16_t;

// The symbol space: the 65,536 values that a symbol id or a symbol value can
// take; tables indexed by either have this many entries.
inline constexpr std::size_t symbol_space = std::size_t{1} << 16;

// Stands for a whitespace character before a word (U+0120, UTF-8 C4 A0).
inline constexpr symbol_value space_marker = 0x0120;
// The id that marks a node merged away; no token has it.
inline constexpr symbol_id no_symbol = 0xFFFF;

// Pair key of each learnt merge to its rank (0 = learnt first).
using merge_table = std::unordered_map<pair_key, std::uint32_t>;
// Token text (UTF-8) to symbol id.
using token_table = std::unordered_map<std::string, std::uint32_t>;

constexpr pair_key make_pair_key(symbol_id left, symbol_id right) noexcept {
    return (static_cast<pair_key>(left) << 16) | right;
}
constexpr symbol_id left_of(pair_key key) noexcept { return static_cast<symbol_id>(key >> 16); }
constexpr symbol_id right_of(pair_key key) noexcept { return static_cast<symbol_id>(key & 0xFFFF); }

}  // namespace varnok
