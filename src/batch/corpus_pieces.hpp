// Corpus pieces: a corpus read from its sources one after the other, joined
// by a line break, each occurrence of a separator text written as a line
// break, and handed out in pieces that each end right after a byte that ends
// a word (or at the corpus's end), so that no word spans two pieces and
// pieces can be counted apart. Only the bytes in flight are held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace varnok {

// About how many bytes a piece holds: small enough that every thread takes
// many and the pieces in flight take little memory, large enough that
// handing one over costs nothing beside counting it.
inline constexpr std::size_t corpus_piece_bytes = std::size_t{1} << 20;

// A source of corpus bytes: fills at most size bytes at data and returns how
// many it filled, 0 at its end. Whatever it throws ends the reading.
using corpus_source = std::function<std::size_t(char* data, std::size_t size)>;

struct corpus_piece {
    // The piece's bytes, then word_read_slack readable bytes.
    std::vector<char> bytes;
    std::size_t size = 0;
    // Whether a whitespace byte (not NUL) stands before the piece's first
    // byte, so that its first word starts with the space marker.
    bool marked = false;
    // Whether the piece ends the corpus. Every other piece ends with a byte
    // that ends a word; the last one may be empty.
    bool last = false;
};

class corpus_pieces {
public:
    // The separators must be non-empty (std::invalid_argument). Where
    // several occurrences overlap, the one that starts first is taken, the
    // longest of those that start there. piece_bytes, at least 1, is about
    // how many bytes a piece holds: more when a word is longer.
    corpus_pieces(std::vector<corpus_source> sources, std::vector<std::string> separators, std::size_t piece_bytes);

    // Fills piece with the next piece, reusing its storage; false once the
    // last piece is handed out (piece is then left alone).
    bool next(corpus_piece& piece);

private:
    // Fills at most size bytes of the joined corpus at data; 0 at its end.
    std::size_t read_joined(char* data, std::size_t size);
    // Reads one block onto out_, through raw_ when there are separators.
    void fill();
    // Moves raw_'s bytes that are decided onto out_, separators written as
    // line breaks, keeping an undecided tail unless the corpus has ended.
    void replace_separators();

    std::vector<corpus_source> sources_;
    std::size_t source_ = 0;
    bool joined_ = false;  // whether the line break before source_ is out
    std::vector<std::string> separators_;  // longest first
    bool starts_separator_[256] = {};
    std::size_t longest_ = 0;
    std::size_t piece_bytes_;
    // Read but not yet through replace_separators (with separators only).
    std::vector<char> raw_;
    // Corpus bytes for the next pieces, not yet handed out.
    std::vector<char> out_;
    bool ended_ = false;     // every source is read
    bool handed_out_ = false;  // the last piece too
    bool marked_ = false;
};

}  // namespace varnok
