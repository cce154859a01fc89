// Fuzz target: the corpus loader on arbitrary bytes, read in chunks of any
// size down to one byte, with progress lines due every few bytes. It either
// gives the words of the symbol stream that the stream rule makes of the
// bytes (each code point's low 16 bits; TAB, LF, CR and SPACE as a separator
// and the space marker), with their counts, or fails with exactly the error
// that utfcpp's validating decoder gives for the first malformed sequence of
// the whole file; either way it draws the lines that decoding the file one
// code point at a time draws, at the same places with the same counts.
#include <sys/mman.h>
#include <unistd.h>

#include <utf8.h>

#include <cstdio>
#include <sstream>
#include <typeinfo>

#include "fuzz_support.hpp"
#include "symbol_stream.hpp"
#include "trainer/corpus_loader.hpp"
#include "trainer/progress_bar.hpp"

namespace {

// The word counts, or the type of the error that ended the decoding, and the
// bytes written to standard output.
struct outcome {
    oracle::word_counts words;
    const std::type_info* failure = nullptr;
    std::string out;
};

// Runs load with standard output sent to a memory file, and returns what it
// wrote there.
template <class Load>
std::string output_of(Load&& load) {
    static const int memory = memfd_create("fuzz_loader_out", 0);
    FUZZ_CHECK(memory >= 0);
    std::fflush(stdout);
    const int saved = dup(1);
    FUZZ_CHECK(ftruncate(memory, 0) == 0 && lseek(memory, 0, SEEK_SET) == 0 && dup2(memory, 1) == 1);
    load();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out(static_cast<std::size_t>(lseek(memory, 0, SEEK_END)), '\0');
    FUZZ_CHECK(pread(memory, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
    return out;
}

// The plain pass: the stream rule one code point at a time, drawing a line
// when progress_bytes or more were decoded since the last one.
void decode_plainly(const std::string& bytes, std::uint64_t progress_bytes, outcome& result) {
    std::uint64_t last_drawn = 0;
    const oracle::stream values = oracle::text_to_stream(bytes, [&](std::uint64_t consumed, std::size_t tokens) {
        if (consumed - last_drawn < progress_bytes) return;
        varnok::draw_pretokenize_bar(consumed, bytes.size(), tokens);
        last_drawn = consumed;
    });
    varnok::draw_pretokenize_bar(bytes.size(), bytes.size(), values.size() - 1);
    std::fputc('\n', stdout);
    result.words = oracle::words_of(values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto chunk_bytes = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const auto progress_bytes = in.ConsumeIntegralInRange<std::uint64_t>(1, 64);
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    outcome expected;
    expected.out = output_of([&] {
        try {
            decode_plainly(bytes, progress_bytes, expected);
        } catch (const utf8::exception& error) {
            expected.failure = &typeid(error);
        }
    });
    outcome loaded;
    loaded.out = output_of([&] {
        std::istringstream file(bytes, std::ios::binary);
        try {
            const varnok::word_table table = varnok::load_word_table(file, chunk_bytes, progress_bytes);
            for (std::size_t i = 0; i < table.size(); ++i) {
                const auto word = table.word(i);
                loaded.words[oracle::stream(word.begin(), word.end())] += table.count(i);
            }
        } catch (const utf8::exception& error) {
            loaded.failure = &typeid(error);
        }
    });
    FUZZ_CHECK((loaded.failure == nullptr) == (expected.failure == nullptr));
    if (expected.failure != nullptr)
        FUZZ_CHECK(*loaded.failure == *expected.failure);
    else
        FUZZ_CHECK(loaded.words == expected.words);
    FUZZ_CHECK(loaded.out == expected.out);
    return 0;
}
