// Corpus loading: the path check, and one streaming pass over the file that
// decodes it and counts its words. A chunk is decoded only while at least
// four bytes remain in it, as many as the longest UTF-8 sequence, and the
// rest is carried to the front of the next chunk: so the decoder meets every
// sequence with the same bytes after it as in the whole file, and reports
// the same error at the same place. A word cut by a chunk boundary simply
// stays open in the counter.
#include "trainer/corpus_loader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <utf8.h>

#include "trainer/progress_bar.hpp"
#include "trainer/symbol_stream.hpp"

namespace varnok {
namespace {

constexpr std::uint64_t progress_step = 1u << 20;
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

word_table load_word_table(std::istream& file, std::size_t chunk_bytes) {
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size < 0 || !file) throw std::ios_base::failure("cannot determine the size of the corpus file");
    const auto total = static_cast<std::uint64_t>(size);

    word_counter words;
    const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(total, chunk_bytes)) + carry_bytes;
    const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::uint64_t read = 0;        // bytes read from the file
    std::uint64_t decoded = 0;     // bytes decoded before the buffer's start
    std::uint64_t tokens = 0;      // stream values so far
    std::uint64_t next_draw = progress_step;
    std::size_t carried = 0;
    for (bool last = false; !last;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, total - read));
        file.read(buffer.get() + carried, static_cast<std::streamsize>(wanted));
        // Only the bytes actually read are decoded: a file that ends early
        // is trained on what it held.
        const auto got = static_cast<std::size_t>(file.gcount());
        read += got;
        last = got < wanted || read == total;

        const std::size_t available = carried + got;
        const std::size_t decodable = last ? available : available - std::min(available, carry_bytes);
        const char* const begin = buffer.get();
        const char* const end = begin + available;
        const char* const stop = begin + decodable;
        const char* p = begin;
        while (p < stop) {
            // ASCII needs no decoding; everything else goes through the
            // validating decoder, which also advances p.
            const auto lead = static_cast<unsigned char>(*p);
            const std::uint32_t code_point = lead < 0x80 ? (++p, lead) : utf8::next(p, end);
            const auto value = static_cast<symbol_value>(code_point & 0xFFFF);
            if (is_whitespace(value)) {
                words.end_word();
                words.add(space_marker);
                tokens += 2;
            } else {
                if (value == word_separator)
                    words.end_word();
                else
                    words.add(value);
                ++tokens;
            }
            const std::uint64_t consumed = decoded + static_cast<std::uint64_t>(p - begin);
            if (consumed >= next_draw) {
                draw_pretokenize_bar(consumed, total, tokens);
                next_draw = consumed + progress_step;
            }
        }
        carried = static_cast<std::size_t>(end - p);
        decoded += static_cast<std::uint64_t>(p - begin);
        std::memmove(buffer.get(), p, carried);
    }
    draw_pretokenize_bar(read, read, tokens);
    std::fputc('\n', stdout);
    return std::move(words).finish();
}

}  // namespace varnok
