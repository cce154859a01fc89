/*
 * Trains small models on symbol streams written by hand and checks the vocabulary, merge ranks,
 * token index and console output against results worked out on paper. Runs go through
 * capture_console, so that progress on standard output and refusals on standard error can be
 * compared exactly. Tests of runs that must change nothing start from trained_model and compare
 * with a second, untouched one.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <utf8.h>

#include "console_capture.hpp"
#include "model/bpe.hpp"
#include "symbol_stream.hpp"
#include "trainer/merge_loop.hpp"
#include "trainer/progress_bar.hpp"

using namespace varnok;

namespace {

using rank_map = std::unordered_map<std::uint32_t, std::uint32_t>;
using id_map = std::unordered_map<std::string, std::uint32_t>;

// The "BPE Trainer" lines for token counts first..last, then the line feed.
std::string trainer_output(std::int32_t first, std::int32_t last, std::int32_t total) {
    // The expected text comes from draw_progress_bar itself, so the tests check which token counts
    // are drawn, not how the bar looks. With first above last nothing is drawn and only the line
    // feed is left.
    return capture_console([&] {
               for (std::int32_t done = first; done <= last; ++done) draw_progress_bar(done, total, "BPE Trainer");
           }).out +
           "\n";
}

// A model that looks trained, to show what a run leaves alone.
BPE trained_model(std::int32_t vocab_size) {
    BPE model(vocab_size);
    model.set_vocab({"x", "y", "xy"});
    model.set_merge_rank({{make_pair_key(0, 1), 0}});
    model.set_token_to_id({{"x", 0}, {"y", 1}, {"xy", 2}});
    return model;
}

void expect_same_model(const BPE& actual, const BPE& expected) {
    EXPECT_EQ(actual.vocab_size, expected.vocab_size);
    EXPECT_EQ(actual.vocab(), expected.vocab());
    EXPECT_EQ(actual.merge_rank(), expected.merge_rank());
    EXPECT_EQ(actual.token_to_id(), expected.token_to_id());
}

// Takes the stream by value because train_fromstream empties the vector it is given; a test that
// looks at the stream afterwards calls the model directly.
console_text train(BPE& model, std::vector<symbol_value> stream) {
    return capture_console([&] { model.train_fromstream(stream); });
}

// The pair (0, 0) occurs first and becomes id 1, which leaves "aa" "aa"; that pair (1, 1) has key
// 65536 + 1 = 65537 and becomes id 2. No pair is left then, so the run ends at 3 tokens while
// vocab_size stays 100.
TEST(Train, FourEqualSymbolsMergeInTwoSteps) {
    BPE model(100);
    std::vector<symbol_value> stream = {'a', 'a', 'a', 'a', 0};
    const console_text text = capture_console([&] { model.train_fromstream(stream); });
    EXPECT_EQ(model.vocab(), (std::vector<std::string>{"a", "aa", "aaaa"}));
    EXPECT_EQ(model.merge_rank(), (rank_map{{0, 0}, {65537, 1}}));
    EXPECT_EQ(model.token_to_id(), (id_map{{"a", 0}, {"aa", 1}, {"aaaa", 2}}));
    EXPECT_EQ(model.vocab_size, 100);
    EXPECT_EQ(text.out, trainer_output(2, 3, 100));
    EXPECT_EQ(text.err, "");
    EXPECT_TRUE(stream.empty());
}

// Merging from the left leaves "aa" "a", so the second pair is (1, 0); from the right it would be
// (0, 1).
TEST(Train, ThreeEqualSymbolsMergeLeftToRight) {
    BPE model(100);
    const console_text text = train(model, {'a', 'a', 'a', 0});
    EXPECT_EQ(model.vocab(), (std::vector<std::string>{"a", "aa", "aaa"}));
    EXPECT_EQ(model.merge_rank(), (rank_map{{make_pair_key(0, 0), 0}, {make_pair_key(1, 0), 1}}));
    EXPECT_EQ(text.out, trainer_output(2, 3, 100));
}

struct merge_case {
    const char* name;
    std::vector<symbol_value> stream;
    std::int32_t vocab_size;
    std::vector<std::string> vocab;
    rank_map merge_rank;
};

TEST(Train, MergeOrderAndStop) {
    const pair_key ab = make_pair_key(0, 1);
    // In "larger count before smaller key" the last word has no separator after it and still
    // counts: without it, (c,d) would only tie with (a,b), and the smaller key would win.
    const std::vector<merge_case> cases = {
        {"stops at vocab_size", {'a', 'a', 'a', 'a', 0}, 2, {"a", "aa"}, {{0, 0}}},
        {"vocab_size equal to the alphabet makes no merge", oracle::text_to_stream("ab ab"), 3, {"a", "b", "\xC4\xA0"}, {}},
        {"no pair left", {'a', 0, 'b', 0, 'a'}, 100, {"a", "b"}, {}},
        {"equal counts: smallest key first", {'c', 'd', 0, 'a', 'b', 0}, 5, {"a", "b", "c", "d", "ab"}, {{ab, 0}}},
        {"larger count before smaller key", {'a', 'b', 0, 'c', 'd', 0, 'c', 'd'}, 5, {"a", "b", "c", "d", "cd"},
         {{make_pair_key(2, 3), 0}}},
        // Merging (a,b) lowers (b,c) from 3 to 2; it is still the largest count.
        {"a lowered pair is taken at its new count",
         {'a', 'b', 'c', 0, 'a', 'b', 0, 'a', 'b', 0, 'b', 'c', 0, 'b', 'c', 0},
         100,
         {"a", "b", "c", "ab", "bc", "abc"},
         {{ab, 0}, {make_pair_key(1, 2), 1}, {make_pair_key(3, 2), 2}}},
    };
    for (const merge_case& c : cases) {
        BPE model(c.vocab_size);
        // A leftover rank that the run must drop, even in the cases that make no merge.
        model.set_merge_rank({{123, 4}});
        const console_text text = train(model, c.stream);
        EXPECT_EQ(model.vocab(), c.vocab) << c.name;
        EXPECT_EQ(model.merge_rank(), c.merge_rank) << c.name;
        // The alphabet's size is the vocabulary less the merges, and the first bar drawn is one
        // above it. With 3 symbols and no merge the range is 4 to 3, so just the line feed is
        // expected.
        EXPECT_EQ(text.out, trainer_output(static_cast<std::int32_t>(c.vocab.size() - c.merge_rank.size() + 1),
                                           static_cast<std::int32_t>(c.vocab.size()), c.vocab_size))
            << c.name;
        EXPECT_EQ(model.token_to_id().size(), model.vocab().size()) << c.name;
        for (std::size_t id = 0; id < model.vocab().size(); ++id)
            EXPECT_EQ(model.token_to_id().at(model.vocab()[id]), id) << c.name;
    }
}

// Unlike an empty stream, which leaves the model as it was and prints nothing, separators alone
// clear the three tables and print the line feed.
TEST(Train, StreamOfSeparatorsLeavesAnUntrainedModel) {
    BPE model = trained_model(50);
    const console_text text = train(model, {0, 0, 0});
    EXPECT_TRUE(model.vocab().empty());
    EXPECT_TRUE(model.merge_rank().empty());
    EXPECT_TRUE(model.token_to_id().empty());
    EXPECT_EQ(model.vocab_size, 50);
    EXPECT_EQ(text.out, "\n");
    EXPECT_EQ(text.err, "");
}

TEST(Train, EmptyStreamChangesNothing) {
    BPE model = trained_model(50);
    const console_text text = train(model, {});
    expect_same_model(model, trained_model(50));
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "");
}

struct refusal_case {
    const char* name;
    std::vector<symbol_value> stream;
    std::int32_t vocab_size;
    std::string message;
};

// Also fixes the order of the checks: the range is tested before an empty stream is let through,
// and the alphabet's size before a surrogate can raise.
TEST(Train, RefusedRunChangesNothing) {
    const std::string range = "[trainer] : vocab_size exceeds ui16 range (65535).\n";
    const std::vector<refusal_case> cases = {
        {"fewer tokens than symbols", oracle::text_to_stream("ab"), 1,
         "[trainer] : inital symbols are filled requried (1) size.\n so you should increase the vocab size !!\n"},
        {"zero tokens", oracle::text_to_stream("a"), 0,
         "[trainer] : inital symbols are filled requried (0) size.\n so you should increase the vocab size !!\n"},
        {"above 65535", oracle::text_to_stream("ab"), 65536, range},
        {"negative", oracle::text_to_stream("ab"), -1, range},
        {"negative, empty stream", {}, -1, range},
        {"a surrogate does not matter when a limit is not met", {'a', 0xD800, 0}, 1,
         "[trainer] : inital symbols are filled requried (1) size.\n so you should increase the vocab size !!\n"},
    };
    for (const refusal_case& c : cases) {
        BPE model = trained_model(c.vocab_size);
        const console_text text = train(model, c.stream);
        expect_same_model(model, trained_model(c.vocab_size));
        EXPECT_EQ(text.err, c.message) << c.name;
        EXPECT_EQ(text.out, "") << c.name;
    }
}

// Surrogates have no UTF-8 form, so the conversion to text throws; it must do so before a table is
// replaced or a bar drawn. EXPECT_THROW sits inside the capture so that the output can still be
// read.
TEST(Train, SurrogateSymbolRaisesAndChangesNothing) {
    BPE model = trained_model(100);
    std::vector<symbol_value> stream = {'a', 0xDC00, 'b', 0};
    const console_text text = capture_console([&] {
        EXPECT_THROW(model.train_fromstream(stream), utf8::invalid_code_point);
    });
    expect_same_model(model, trained_model(100));
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "");
}

TEST(Train, SecondRunReplacesTheFirst) {
    BPE model(100);
    train(model, oracle::text_to_stream("ab ab"));
    ASSERT_EQ(model.vocab().size(), 5u);  // a b Ġ ab Ġab
    train(model, {'c', 'd', 0});
    EXPECT_EQ(model.vocab(), (std::vector<std::string>{"c", "d", "cd"}));
    EXPECT_EQ(model.merge_rank(), (rank_map{{make_pair_key(0, 1), 0}}));
    EXPECT_EQ(model.token_to_id(), (id_map{{"c", 0}, {"d", 1}, {"cd", 2}}));
}

// Different merges can spell the same text, as "a" + "bc" and "ab" + "c" do, so the index may hold
// fewer entries than the vocabulary.
TEST(Train, IndexMapsASharedTextToTheLargestId) {
    EXPECT_EQ(index_tokens({"a", "bc", "ab", "c", "abc", "abc"}),
              (id_map{{"a", 0}, {"bc", 1}, {"ab", 2}, {"c", 3}, {"abc", 5}}));
    EXPECT_TRUE(index_tokens({}).empty());
}

// Each word occurrence weighs in: a pair inside a word seen three times
// outweighs two pairs seen twice each, whatever the order of the words.
TEST(Train, RepeatedWordsWeighTheirCount) {
    // Three symbols and a limit of 4 leave room for one merge: "ab" with 3 against "ca" and "bc"
    // with 2 each.
    BPE model(4);
    train(model, {'c', 'a', 0, 'c', 'a', 0, 'a', 'b', 0, 'a', 'b', 0, 'a', 'b', 0, 'b', 'c', 0, 'b', 'c', 0});
    EXPECT_EQ(model.vocab(), (std::vector<std::string>{"a", "b", "c", "ab"}));
}

}  // namespace
