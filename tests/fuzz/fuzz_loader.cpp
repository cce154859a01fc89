// Fuzz target: the corpus loader on arbitrary bytes, read in chunks of any
// size. It either gives the words of the symbol stream that the stream rule
// makes of the bytes (each code point's low 16 bits; TAB, LF, CR and SPACE as
// a separator and the space marker), with their counts, or fails with
// exactly the error that utfcpp's validating decoder gives for the first
// malformed sequence of the whole file.
#include <utf8.h>

#include <sstream>
#include <typeinfo>

#include "fuzz_support.hpp"
#include "symbol_stream.hpp"
#include "trainer/corpus_loader.hpp"

namespace {

// The word counts, or the type of the error that ended the decoding.
struct outcome {
    oracle::word_counts words;
    const std::type_info* failure = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto chunk_bytes = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    outcome expected;
    try {
        expected.words = oracle::words_of(oracle::text_to_stream(bytes));
    } catch (const utf8::exception& error) {
        expected.failure = &typeid(error);
    }
    outcome loaded;
    std::istringstream file(bytes, std::ios::binary);
    try {
        const varnok::word_table table = varnok::load_word_table(file, chunk_bytes);
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto word = table.word(i);
            loaded.words[oracle::stream(word.begin(), word.end())] += table.count(i);
        }
    } catch (const utf8::exception& error) {
        loaded.failure = &typeid(error);
    }
    FUZZ_CHECK((loaded.failure == nullptr) == (expected.failure == nullptr));
    if (expected.failure != nullptr)
        FUZZ_CHECK(*loaded.failure == *expected.failure);
    else
        FUZZ_CHECK(loaded.words == expected.words);
    return 0;
}
