// Initial alphabet of a training run: the distinct characters of the
// corpus, the two limits a run must meet, their ids and their UTF-8 spelling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/types.hpp"
#include "trainer/work_split.hpp"

namespace varnok {

// The distinct values of the symbols other than the word separator, in
// ascending order; a member's index in the result is its symbol id. With a
// split, runs of the symbols are looked through in parts.
std::vector<symbol_value> collect_alphabet(std::span<const symbol_value> symbols, const work_split& split = {});

// Checks the run's limits against the alphabet size. On a refusal, writes the
// message to standard error and returns false.
bool alphabet_within_limits(std::size_t alphabet_size, std::int32_t vocab_size);

// Symbol value to symbol id, indexed by value (65536 entries); values that
// are not members map to no_symbol.
std::vector<symbol_id> number_alphabet(const std::vector<symbol_value>& alphabet);

// UTF-8 text of every member, by symbol id. Throws utf8::invalid_code_point
// for a member in U+D800..U+DFFF, which has no UTF-8 form.
std::vector<std::string> spell_alphabet(const std::vector<symbol_value>& alphabet);

}  // namespace varnok
