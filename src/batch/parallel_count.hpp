// Counting on several threads: the pieces of a corpus, read on the calling
// thread, are counted by threads started for the run, each into a table of
// its own, and joined before the call returns. No Python here: the caller's
// interruption check is a callback.
#pragma once

#include <functional>
#include <vector>

#include "batch/corpus_pieces.hpp"
#include "trainer/byte_words.hpp"
#include "trainer/word_table.hpp"

namespace varnok {

// Counts the words of a piece by their bytes. Throws what decoding the piece
// one code point at a time would, at the first bad word.
void count_piece(byte_word_counter& words, const corpus_piece& piece);

// The words of the corpus's pieces, counted on threads threads (at least one
// is started; the calling thread reads the pieces), one table per thread,
// each holding the distinct words of the pieces it counted. interrupted is
// called on the calling thread every few milliseconds; when it answers true
// every thread stops and varnok::interrupted is thrown. A piece that fails
// to count, or the reading, throws its exception: the one first in corpus
// order, whatever the threads (reading fails after every piece read before).
std::vector<word_table> count_in_parallel(corpus_pieces& pieces, unsigned threads,
                                          const std::function<bool()>& interrupted);

}  // namespace varnok
