// Training entry and corpus loading: checks the corpus path, reads the file
// whole and decodes it as UTF-8 into the symbol stream the trainer consumes.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/types.hpp"

namespace varnok {

// Success (nullopt) or the line to show: "File does not exist!" or
// "Not a regular file!". Symbolic links are followed. Throws
// std::filesystem::filesystem_error when the query fails for another reason.
std::optional<std::string_view> check_corpus_path(const std::string& path);

// Appends the symbols of UTF-8 `bytes` to `stream`: TAB, LF, CR and SPACE
// (tested on the low 16 bits) give the separator 0 followed by the space
// marker, every other code point its low 16 bits. Draws the pre-tokenizing
// line once per MiB consumed and once at the end, then a line feed. Throws
// utfcpp's invalid_utf8, not_enough_room or invalid_code_point on malformed
// input. Does not append the terminator.
void append_symbols(std::string_view bytes, std::vector<symbol_value>& stream);

// Reads the open `file` whole, appends its symbols and the terminating 0.
void load_symbol_stream(std::istream& file, std::vector<symbol_value>& stream);

}  // namespace varnok
