// Compares the trainer with the plain one that recounts every pair before
// each merge, on random streams (many short words, few long ones, heavy
// repeats) and on slices of real text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <utf8.h>

#include "console_capture.hpp"
#include "corpus_slices.hpp"
#include "model/bpe.hpp"
#include "plain_trainer.hpp"
#include "symbol_stream.hpp"

using namespace varnok;

namespace {

void expect_same_training(const std::vector<symbol_value>& stream, std::int32_t vocab_size, const std::string& what) {
    const oracle::plain_model expected = oracle::plain_train(stream, vocab_size);
    BPE model(vocab_size);
    std::vector<symbol_value> consumed = stream;
    const console_text text = capture_console([&] { model.train_fromstream(consumed); });
    EXPECT_EQ(model.vocab(), expected.vocab) << what;
    EXPECT_EQ(model.merge_rank(), expected.merge_rank) << what;
    EXPECT_EQ(model.token_to_id(), expected.token_to_id) << what;
    EXPECT_EQ(text.err, "") << what;
}

// Random streams of one shape: words drawn from a pool of distinct words,
// each word a run of symbols from a small set.
struct stream_shape {
    const char* name;
    int symbols;          // distinct symbol values
    int pool;             // distinct words to draw from
    int min_length;
    int max_length;
    int occurrences;      // words in the stream
};

std::vector<symbol_value> random_stream(const stream_shape& shape, std::mt19937& random) {
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::vector<std::vector<symbol_value>> pool(static_cast<std::size_t>(shape.pool));
    for (auto& word : pool)
        for (int length = pick(shape.min_length, shape.max_length); length > 0; --length)
            word.push_back(static_cast<symbol_value>(0x100 + pick(0, shape.symbols - 1) * 37));
    std::vector<symbol_value> stream;
    for (int n = 0; n < shape.occurrences; ++n) {
        // Squaring skews the draw towards the first words of the pool.
        const int u = pick(0, shape.pool * shape.pool - 1);
        const auto& word = pool[static_cast<std::size_t>(shape.pool - 1 - static_cast<int>(std::sqrt(u)))];
        stream.insert(stream.end(), word.begin(), word.end());
        stream.push_back(0);
    }
    if (pick(0, 3) == 0 && !stream.empty()) stream.pop_back();  // last word left open
    return stream;
}

TEST(TrainOracle, RandomStreams) {
    // Few symbols give long runs of equal pairs and many ties.
    const std::vector<stream_shape> shapes = {
        {"one symbol", 1, 12, 0, 14, 60},        {"two symbols", 2, 40, 0, 14, 80},
        {"three symbols", 3, 40, 1, 8, 80},      {"five symbols", 5, 60, 0, 14, 80},
        {"twelve symbols", 12, 60, 1, 10, 80},   {"forty symbols", 40, 80, 1, 14, 80},
        {"many repeats", 6, 8, 2, 6, 2000},      {"a few long words", 4, 3, 60, 300, 12},
        {"long words repeated", 3, 4, 40, 120, 400},
    };
    std::mt19937 random(20240611);
    for (int round = 0; round < 450; ++round) {
        const stream_shape& shape = shapes[static_cast<std::size_t>(round) % shapes.size()];
        const std::vector<symbol_value> stream = random_stream(shape, random);
        std::map<symbol_value, int> distinct;
        for (const symbol_value v : stream)
            if (v != 0) distinct[v] = 0;
        const auto vocab_size =
            static_cast<std::int32_t>(distinct.size()) + std::uniform_int_distribution<int>(0, 150)(random);
        expect_same_training(stream, vocab_size, std::string(shape.name) + ", round " + std::to_string(round));
    }
}

struct slice_case {
    const char* corpus;
    std::size_t offset;
    std::size_t length;
    std::int32_t vocab_size;
};

TEST(TrainOracle, RealTextSlices) {
    const std::filesystem::path corpora = corpora_folder();
    const std::vector<slice_case> cases = {
        {"en.txt.xz", 0, 60000, 1500},
        {"en.txt.xz", 10000000, 60000, 1500},
        {"multi.txt.xz", 30000000, 40000, 1200},
    };
    int compared = 0;
    for (const slice_case& c : cases) {
        const std::filesystem::path file = corpora / c.corpus;
        if (!std::filesystem::exists(file)) continue;
        const std::string text = corpus_slice(file, c.offset, c.length);
        if (text.size() < c.length / 2) GTEST_SKIP() << "could not decompress " << file << " with xz";
        expect_same_training(oracle::text_to_stream(text), c.vocab_size,
                             std::string(c.corpus) + " at " + std::to_string(c.offset));
        ++compared;
    }
    if (compared == 0)
        GTEST_SKIP() << "no corpus in " << corpora << " (set VARNOK_CORPORA to its folder): real-text comparison not run";
}

}  // namespace
