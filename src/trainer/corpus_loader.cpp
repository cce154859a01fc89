// Corpus loading: the path check, and one streaming pass over the file that
// splits it into words and counts them. The bytes TAB, LF, CR, SPACE and NUL
// end a word wherever they stand, as no byte of a longer UTF-8 sequence is
// below 0x80, so words are found eight bytes at a time and counted by their
// bytes; only a word met for the first time is decoded. A word whose end is
// not yet in the buffer is carried, with the bytes after it, to the front of
// the next chunk; a word is counted only once at least three bytes follow its
// separator (or the file ends), so the decoder meets every sequence with the
// same bytes after it as in the whole file, and reports the same error.
// Where a progress line falls due inside a word, that word is decoded code
// point by code point, so the line is drawn at the same character, with the
// same count, as decoding the whole file one code point at a time draws it,
// and an error before that character comes before the line.
#include "trainer/corpus_loader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "trainer/byte_words.hpp"
#include "trainer/progress_bar.hpp"
#include "trainer/symbol_stream.hpp"
#include "trainer/word_ends.hpp"

namespace varnok {
namespace {

// The most bytes of one UTF-8 sequence, less one: what a chunk may carry over.
constexpr std::size_t carry_bytes = 3;

}  // namespace

std::optional<std::string_view> check_corpus_path(const std::string& path) {
    // The operating system would cut a path at a NUL and open another file.
    if (path.find('\0') != std::string::npos) return "File does not exist!";
    const auto status = std::filesystem::status(path);
    if (!std::filesystem::exists(status)) return "File does not exist!";
    if (!std::filesystem::is_regular_file(status)) return "Not a regular file!";
    return std::nullopt;
}

word_table load_word_table(std::istream& file, std::size_t chunk_bytes, std::uint64_t progress_bytes) {
    if (chunk_bytes == 0 || progress_bytes == 0)
        throw std::invalid_argument("the corpus is read, and its progress drawn, at least one byte at a time");
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size < 0 || !file) throw std::ios_base::failure("cannot determine the size of the corpus file");
    const auto total = static_cast<std::uint64_t>(size);

    byte_word_counter words;
    // The carried bytes, then a chunk, then room for reading past the end.
    std::vector<char> buffer;
    std::size_t held = 0;     // bytes at the buffer's front, not yet counted
    std::size_t scanned = 0;  // of those, the first ones known to hold no separator
    std::uint64_t read = 0;   // bytes read from the file
    std::uint64_t base = 0;   // the file offset of the buffer's front
    std::uint64_t tokens = 0; // stream values so far
    std::uint64_t next_draw = progress_bytes;
    bool marked = false;      // whether whitespace stands before the open word
    const auto due = [&](std::uint64_t consumed) {
        if (consumed < next_draw) return;
        draw_pretokenize_bar(consumed, total, tokens);
        next_draw = consumed + progress_bytes;
    };
    for (bool last = false; !last;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, total - read));
        if (buffer.size() < held + wanted + word_read_slack) buffer.resize(held + wanted + word_read_slack);
        file.read(buffer.data() + held, static_cast<std::streamsize>(wanted));
        // Only the bytes actually read are decoded: a file that ends early
        // is trained on what it held.
        const auto got = static_cast<std::size_t>(file.gcount());
        read += got;
        last = got < wanted || read == total;
        held += got;

        const char* const begin = buffer.data();
        const char* const end = begin + held;
        const char* const stop = last ? end : end - std::min(held, carry_bytes);
        const char* word = begin;
        for (const char* from = begin + scanned;;) {
            const char* const separator = find_word_end(from, stop);
            if (separator == stop && !last) break;
            const bool separated = separator != end;
            const std::uint64_t word_end = base + static_cast<std::uint64_t>(separator - begin) + (separated ? 1 : 0);
            const bool counted = word != separator || marked;
            if (word_end < next_draw) {
                if (counted) tokens += words.add(word, separator, marked, end);
                if (separated) tokens += *separator == 0 ? 1 : 2;
            } else {
                tokens += words.flush(end);
                for (const char* p = word; p < separator;) {
                    tokens += stream_length_of(next_value(p, end));
                    due(base + static_cast<std::uint64_t>(p - begin));
                }
                if (counted) {
                    words.add(word, separator, marked, end);
                    words.flush(end);
                }
                if (separated) {
                    tokens += *separator == 0 ? 1 : 2;
                    due(word_end);
                }
            }
            if (!separated) {
                word = end;
                break;
            }
            marked = *separator != 0;
            word = from = separator + 1;
        }
        // The waiting words' bytes are about to move.
        tokens += words.flush(end);
        scanned = static_cast<std::size_t>(std::max(stop, word) - word);
        held = static_cast<std::size_t>(end - word);
        base += static_cast<std::uint64_t>(word - begin);
        std::memmove(buffer.data(), word, held);
    }
    draw_pretokenize_bar(read, read, tokens);
    std::fputc('\n', stdout);
    return std::move(words).finish();
}

}  // namespace varnok
