// Training entry and corpus loading: path check, one whole read of the file,
// UTF-8 decoding into the symbol stream, then the hand-over to the trainer.
#include "trainer/corpus_loader.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <utf8.h>

#include "model/bpe.hpp"
#include "trainer/progress_bar.hpp"

namespace varnok {
namespace {

constexpr std::uint64_t progress_step = 1u << 20;

constexpr bool is_whitespace(symbol_value u) {
    return u == 0x0009 || u == 0x000A || u == 0x000D || u == 0x0020;
}

}  // namespace

std::optional<std::string_view> check_corpus_path(const std::string& path) {
    // The operating system would cut a path at a NUL and open another file.
    if (path.find('\0') != std::string::npos) return "File does not exist!";
    const auto status = std::filesystem::status(path);
    if (!std::filesystem::exists(status)) return "File does not exist!";
    if (!std::filesystem::is_regular_file(status)) return "Not a regular file!";
    return std::nullopt;
}

void append_symbols(std::string_view bytes, std::vector<symbol_value>& stream) {
    const auto total = static_cast<std::uint64_t>(bytes.size());
    // The longest possible output: every byte a whitespace character.
    stream.reserve(stream.size() + 2 * bytes.size() + 1);
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* p = begin;
    std::uint64_t last_drawn = 0;
    while (p != end) {
        // ASCII needs no decoding; everything else goes through the
        // validating decoder, which also advances p.
        const auto lead = static_cast<unsigned char>(*p);
        const std::uint32_t code_point = lead < 0x80 ? (++p, lead) : utf8::next(p, end);
        const auto u = static_cast<symbol_value>(code_point & 0xFFFF);
        if (is_whitespace(u)) {
            stream.push_back(0);
            stream.push_back(space_marker);
        } else {
            stream.push_back(u);
        }
        const auto consumed = static_cast<std::uint64_t>(p - begin);
        if (consumed - last_drawn >= progress_step) {
            draw_pretokenize_bar(consumed, total, stream.size());
            last_drawn = consumed;
        }
    }
    draw_pretokenize_bar(total, total, stream.size());
    std::fputc('\n', stdout);
}

void load_symbol_stream(std::istream& file, std::vector<symbol_value>& stream) {
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size < 0 || !file) throw std::ios_base::failure("cannot determine the size of the corpus file");
    // Only the bytes actually read are decoded: a short read must not turn
    // into NUL separators that are not in the file.
    std::size_t read = 0;
    std::unique_ptr<char[]> buffer;
    if (size > 0) {
        buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
        file.read(buffer.get(), size);
        read = static_cast<std::size_t>(file.gcount());
    }
    append_symbols(std::string_view(buffer.get(), read), stream);
    stream.push_back(0);
}

}  // namespace varnok

void BPE::train_fromfile(const std::string& filepath, std::uint64_t /*buffer_size*/) {
    if (const auto problem = varnok::check_corpus_path(filepath)) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(problem->size()), problem->data());
        return;
    }
    std::vector<varnok::symbol_value> stream;
    {
        std::ifstream file(filepath, std::ios::binary);
        if (!file) {
            std::fputs("[tokenizer trainer] : cant read the file !! \n", stderr);
            return;
        }
        varnok::load_symbol_stream(file, stream);
    }
    stream.shrink_to_fit();
    train_fromstream(stream);
}
