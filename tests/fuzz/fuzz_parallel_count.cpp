// Fuzz target: the threaded trainer's counting path on arbitrary bytes, read
// in steps of any size down to one byte, cut into pieces of any size, with
// up to two separators, on one to three threads. It either gives the words
// that the stream rule makes of the bytes with each separator written as a
// line break, with their counts, or fails with the error that utfcpp's
// validating decoder gives for the first malformed sequence of those bytes;
// and where it counts, the model it trains at a small vocabulary size, with
// its stages built in parts and merges of a few places and more split over
// the threads, is the one train_fromstream learns from the same stream.
#include <utf8.h>

#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

#include "batch/corpus_pieces.hpp"
#include "batch/parallel_count.hpp"
#include "batch/parallel_train.hpp"
#include "fuzz_support.hpp"
#include "symbol_stream.hpp"

namespace {

// The bytes with each separator written as a line break: at each place the
// longest separator that starts there, scanning from the left.
std::string replaced(const std::string& bytes, std::vector<std::string> separators) {
    std::sort(separators.begin(), separators.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto found = std::find_if(separators.begin(), separators.end(),
                                        [&](const std::string& s) { return bytes.compare(at, s.size(), s) == 0; });
        if (found != separators.end()) {
            out += '\n';
            at += found->size();
        } else {
            out += bytes[at++];
        }
    }
    return out;
}

varnok::corpus_pieces pieces_of(const std::string& bytes, std::size_t step, const std::vector<std::string>& separators,
                                std::size_t piece_bytes) {
    varnok::corpus_source source = [&bytes, step, at = std::size_t{0}](char* data, std::size_t size) mutable {
        const std::size_t n = std::min({size, step, bytes.size() - at});
        std::copy_n(bytes.data() + at, n, data);
        at += n;
        return n;
    };
    return varnok::corpus_pieces({source}, separators, piece_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto step = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const auto piece_bytes = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const auto threads = in.ConsumeIntegralInRange<unsigned>(1, 3);
    const auto extra_tokens = in.ConsumeIntegralInRange<int>(0, 24);
    // Merges of this many places and more are split over the threads.
    const auto min_merge_places = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    std::vector<std::string> separators;
    for (int n = in.ConsumeIntegralInRange<int>(0, 2); n > 0; --n) {
        std::string separator = in.ConsumeRandomLengthString(4);
        if (!separator.empty()) separators.push_back(std::move(separator));
    }
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    const std::string joined = replaced(bytes, separators);
    oracle::stream stream;
    const std::type_info* expected_failure = nullptr;
    try {
        stream = oracle::text_to_stream(joined);
    } catch (const utf8::exception& error) {
        expected_failure = &typeid(error);
    }

    oracle::word_counts counted;
    const std::type_info* failure = nullptr;
    try {
        auto pieces = pieces_of(bytes, step, separators, piece_bytes);
        const varnok::word_table table = varnok::join_tables(varnok::count_in_parallel(pieces, threads, {}), threads);
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto word = table.word(i);
            counted[oracle::stream(word.begin(), word.end())] += table.count(i);
        }
    } catch (const utf8::exception& error) {
        failure = &typeid(error);
    }
    FUZZ_CHECK((failure == nullptr) == (expected_failure == nullptr));
    if (expected_failure != nullptr) {
        FUZZ_CHECK(*failure == *expected_failure);
        return 0;
    }
    FUZZ_CHECK(counted == oracle::words_of(stream));

    // The model, where the stream's characters all have a symbol.
    std::vector<varnok::symbol_value> alphabet(stream.begin(), stream.end());
    std::sort(alphabet.begin(), alphabet.end());
    const auto vocab_size =
        static_cast<std::int32_t>(std::unique(alphabet.begin(), alphabet.end()) - alphabet.begin()) + extra_tokens;
    BPE expected(vocab_size);
    std::string expected_error;
    try {
        std::vector<varnok::symbol_value> consumed = stream;
        expected.train_fromstream(consumed);
    } catch (const std::exception& error) {
        expected_error = typeid(error).name();
    }
    std::string error;
    BPE trained(0);
    try {
        auto pieces = pieces_of(bytes, step, separators, piece_bytes);
        // The stages are built in parts from as few items, so that even
        // short inputs split them.
        trained = varnok::train_in_parallel(vocab_size, pieces, threads, {}, min_merge_places, min_merge_places);
    } catch (const std::exception& e) {
        error = typeid(e).name();
    }
    FUZZ_CHECK(error == expected_error);
    if (error.empty()) {
        FUZZ_CHECK(trained.vocab() == expected.vocab());
        FUZZ_CHECK(trained.merge_rank() == expected.merge_rank());
        FUZZ_CHECK(trained.token_to_id() == expected.token_to_id());
    }
    return 0;
}
