// Corpus loading: checks the corpus path, then reads the file in chunks and
// decodes it as UTF-8 into the words of its symbol stream, counted as they
// go; neither the whole file nor the whole stream is ever held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "trainer/word_table.hpp"

namespace varnok {

// Success (nullopt) or the line to show: "File does not exist!" or
// "Not a regular file!". Symbolic links are followed. Throws
// std::filesystem::filesystem_error when the query fails for another reason.
std::optional<std::string_view> check_corpus_path(const std::string& path);

inline constexpr std::size_t corpus_chunk_bytes = 4u << 20;
inline constexpr std::uint64_t progress_step_bytes = 1u << 20;

// Reads the open file from its start up to the size that seeking to its end
// gave (or to an earlier end of file), chunk_bytes at a time, and returns the
// words of its symbol stream. Draws the pre-tokenizing line at the end of
// the first code point that ends progress_bytes or more after the previous
// drawing (or the start), and once at the end, then a line feed; "Tokens" is
// the number of stream values so far. Throws std::ios_base::failure when the
// size cannot be taken, std::invalid_argument when chunk_bytes or
// progress_bytes is 0, and utfcpp's invalid_utf8, not_enough_room or
// invalid_code_point on malformed input, exactly where decoding the whole
// file one code point at a time would, after the same lines.
word_table load_word_table(std::istream& file, std::size_t chunk_bytes = corpus_chunk_bytes,
                           std::uint64_t progress_bytes = progress_step_bytes);

}  // namespace varnok
