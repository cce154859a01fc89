// Corpus pieces: blocks of about a piece's size are read from the sources in
// turn (a line break between two sources, as one joined file has it), pass
// through the separators' replacement when there are separators, and gather
// until a piece's worth holds a byte that ends a word; the piece ends after
// the last such byte, and the bytes after it start the next piece.
#include "batch/corpus_pieces.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "trainer/byte_words.hpp"
#include "trainer/word_ends.hpp"

namespace varnok {

corpus_pieces::corpus_pieces(std::vector<corpus_source> sources, std::vector<std::string> separators,
                             std::size_t piece_bytes)
    : sources_(std::move(sources)), separators_(std::move(separators)), piece_bytes_(piece_bytes) {
    if (piece_bytes_ == 0) throw std::invalid_argument("a corpus piece holds at least one byte");
    for (const std::string& separator : separators_) {
        if (separator.empty()) throw std::invalid_argument("a separator must not be empty");
        starts_separator_[static_cast<unsigned char>(separator[0])] = true;
        longest_ = std::max(longest_, separator.size());
    }
    // Among the separators that start at one place, the longest is tried first.
    std::stable_sort(separators_.begin(), separators_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::size_t corpus_pieces::read_joined(char* data, std::size_t size) {
    while (source_ < sources_.size()) {
        if (source_ > 0 && !joined_) {
            *data = '\n';
            joined_ = true;
            return 1;
        }
        const std::size_t got = sources_[source_](data, size);
        if (got > size) throw std::length_error("a corpus source gave more bytes than asked for");
        if (got > 0) return got;
        ++source_;
        joined_ = false;
    }
    return 0;
}

void corpus_pieces::fill() {
    std::vector<char>& into = separators_.empty() ? out_ : raw_;
    const std::size_t held = into.size();
    into.resize(held + piece_bytes_);
    const std::size_t got = read_joined(into.data() + held, piece_bytes_);
    into.resize(held + got);
    ended_ = got == 0;
    if (!separators_.empty()) replace_separators();
}

void corpus_pieces::replace_separators() {
    const char* const raw = raw_.data();
    const std::size_t size = raw_.size();
    // A place is decided once the longest separator would fit from it.
    const std::size_t decided = ended_ ? size : size - std::min(size, longest_ - 1);
    std::size_t at = 0;
    std::size_t copied = 0;  // raw_'s bytes before this are on out_
    while (at < decided) {
        if (!starts_separator_[static_cast<unsigned char>(raw[at])]) {
            ++at;
            continue;
        }
        const auto found = std::find_if(separators_.begin(), separators_.end(), [&](const std::string& separator) {
            return separator.size() <= size - at && std::memcmp(raw + at, separator.data(), separator.size()) == 0;
        });
        if (found == separators_.end()) {
            ++at;
            continue;
        }
        out_.insert(out_.end(), raw + copied, raw + at);
        out_.push_back('\n');
        at += found->size();
        copied = at;
    }
    out_.insert(out_.end(), raw + copied, raw + at);
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(at));
}

bool corpus_pieces::next(corpus_piece& piece) {
    if (handed_out_) return false;
    // The piece ends after the last word end among out_'s bytes, once they
    // are a piece's worth; the bytes before scanned hold none.
    std::size_t cut = 0;
    for (std::size_t scanned = 0; cut == 0 && !ended_;) {
        if (out_.size() >= piece_bytes_) {
            for (std::size_t i = out_.size(); i > scanned; --i)
                if (is_word_end(static_cast<unsigned char>(out_[i - 1]))) {
                    cut = i;
                    break;
                }
            scanned = out_.size();
        }
        if (cut == 0) fill();
    }
    if (ended_) {
        cut = out_.size();
        handed_out_ = true;
    }
    // The piece takes out_'s storage, and the bytes after the cut move to
    // the piece's former storage.
    piece.bytes.swap(out_);
    out_.assign(piece.bytes.begin() + static_cast<std::ptrdiff_t>(cut), piece.bytes.end());
    piece.bytes.resize(cut + word_read_slack);
    piece.size = cut;
    piece.marked = marked_;
    piece.last = handed_out_;
    if (cut > 0) marked_ = piece.bytes[cut - 1] != '\0';
    return true;
}

}  // namespace varnok
