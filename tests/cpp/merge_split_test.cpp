// The merge loop with its large merges split into parts: the same merges
// as the loop that joins every merge on the calling thread and as the plain
// recounting trainer, on streams full of ties and of runs (aaaa, abab) that
// a merge both wins and loses pairs in, with every merge split, into 2 or 3
// parts run in reverse order or on threads. Also where the places are cut,
// the question whether to stop, and the threads that run the parts.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/part_threads.hpp"
#include "console_capture.hpp"
#include "model/encoder.hpp"
#include "plain_trainer.hpp"
#include "reversed_parts.hpp"
#include "symbol_stream.hpp"
#include "trainer/alphabet.hpp"
#include "trainer/merge_loop.hpp"
#include "trainer/pair_index.hpp"
#include "trainer/symbol_chains.hpp"
#include "trainer/word_table.hpp"

using namespace varnok;

namespace {

struct learnt {
    std::vector<std::string> vocab;
    merge_table merge_rank;
};

// Learns into result, whose merge_rank holds the merges made so far if the
// loop throws.
void learn_into(const std::vector<symbol_value>& stream, std::int32_t vocab_size, const work_split& split,
                learnt& result) {
    const word_table words = count_words(stream);
    const std::vector<symbol_value> alphabet = collect_alphabet(words.symbols());
    symbol_chains chains = build_chains(words, number_alphabet(alphabet));
    pair_index index = build_pair_index(chains);
    capture_console([&] {
        result.vocab = learn_merges(vocab_size, spell_alphabet(alphabet), std::move(chains), std::move(index),
                                    result.merge_rank, split);
    });
}

learnt learn(const std::vector<symbol_value>& stream, std::int32_t vocab_size, const work_split& split) {
    learnt result;
    learn_into(stream, vocab_size, split, result);
    return result;
}

// Words drawn from a few symbols, many repeated: ties everywhere, and runs
// that overlap themselves.
std::vector<symbol_value> random_stream(std::mt19937& random, int symbols, int words, int max_length) {
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::vector<symbol_value> stream;
    for (int w = 0; w < words; ++w) {
        const int length = pick(1, max_length);
        const int shape = pick(0, 2);
        const auto first = static_cast<symbol_value>('a' + pick(0, symbols - 1));
        const auto second = static_cast<symbol_value>('a' + pick(0, symbols - 1));
        for (int i = 0; i < length; ++i) {
            if (shape == 0) stream.push_back(first);                        // aaaa
            else if (shape == 1) stream.push_back(i % 2 ? second : first);  // abab
            else stream.push_back(static_cast<symbol_value>('a' + pick(0, symbols - 1)));
        }
        stream.push_back(0);
    }
    return stream;
}

TEST(MergeSplit, SameMergesAsWhole) {
    part_threads two(2);
    part_threads three(3);
    std::vector<std::pair<std::string, work_split>> splits = {
        {"2 parts reversed", reversed_parts(2)},
        {"3 parts reversed", reversed_parts(3)},
        {"2 threads", two.split({})},
        {"3 threads", three.split({})},
    };
    for (auto& [name, split] : splits) split.min_merge_places = 1;
    // Only merges of at least 3 places split: smaller merges collect their
    // changes on the calling thread among split ones.
    work_split from_three = reversed_parts(2);
    from_three.min_merge_places = 3;
    splits.emplace_back("2 parts from 3 places", from_three);
    work_split threads_from_three = two.split({});
    threads_from_three.min_merge_places = 3;
    splits.emplace_back("2 threads from 3 places", threads_from_three);

    std::mt19937 random(3601);
    struct shape {
        int symbols, words, max_length;
    };
    const std::vector<shape> shapes = {{1, 30, 12}, {2, 60, 10}, {3, 80, 8}, {5, 120, 14}, {12, 200, 10}};
    for (int round = 0; round < 60; ++round) {
        const shape& s = shapes[static_cast<std::size_t>(round) % shapes.size()];
        const std::vector<symbol_value> stream = random_stream(random, s.symbols, s.words, s.max_length);
        const std::int32_t vocab_size = 200;  // every merge there is
        const oracle::plain_model expected = oracle::plain_train(stream, vocab_size);
        const learnt whole = learn(stream, vocab_size, {});
        ASSERT_EQ(whole.merge_rank, expected.merge_rank) << round;
        for (const auto& [name, split] : splits) {
            const learnt parts = learn(stream, vocab_size, split);
            EXPECT_EQ(parts.merge_rank, expected.merge_rank) << name << ", round " << round;
            EXPECT_EQ(parts.vocab, expected.vocab) << name << ", round " << round;
        }
    }
}

TEST(MergeSplit, PlacesCutBetweenWords) {
    // Words of 3, 1, 4 and 2 nodes: starting at nodes 0, 3, 4 and 8.
    symbol_chains chains;
    chains.word_starts = {0, 3, 4, 8};
    struct cut_case {
        std::vector<std::int32_t> places;
        unsigned parts;
        std::vector<std::size_t> bounds;
    };
    const std::vector<cut_case> cases = {
        {{0, 1, 4, 5, 6, 8}, 2, {0, 5, 6}},     // the middle falls inside word 4..7: moved past it
        {{0, 1, 4, 5, 6, 8}, 3, {0, 2, 5, 6}},
        {{4, 5, 6}, 2, {0, 3, 3}},              // one word: one part takes it all
        {{8}, 3, {0, 0, 0, 1}},                 // the last word
        {{}, 2, {0, 0, 0}},
        {{0, 3, 4, 8}, 4, {0, 1, 2, 3, 4}},     // a word each
        {{0, 1, 8}, 2, {0, 2, 3}},
    };
    for (const cut_case& c : cases)
        EXPECT_EQ(cut_places(c.places, c.parts, chains), c.bounds)
            << c.places.size() << " places in " << c.parts << " parts";
}

TEST(MergeSplit, AsksWhetherToStop) {
    std::mt19937 random(3602);
    const std::vector<symbol_value> stream = random_stream(random, 4, 100, 10);
    const learnt whole = learn(stream, 60, {});
    for (const int answer_at : {1, 2, 7}) {
        int asked = 0;
        work_split split = reversed_parts(2);
        split.min_merge_places = 1;
        split.stop_check_every = {};
        split.should_stop = [&] { return ++asked == answer_at; };
        learnt stopped;
        EXPECT_THROW(learn_into(stream, 60, split, stopped), varnok::interrupted);
        // Asked before each merge: the merges before the answer were made,
        // and are the first ones of the whole run.
        EXPECT_EQ(stopped.merge_rank.size(), static_cast<std::size_t>(answer_at - 1));
        for (const auto& [key, rank] : stopped.merge_rank) EXPECT_EQ(whole.merge_rank.at(key), rank);
    }
}

TEST(PartThreads, RunsEveryPartOnceAndRethrowsTheFirstFailure) {
    for (const unsigned threads : {1u, 2u, 3u}) {
        part_threads pool(threads);
        ASSERT_EQ(pool.threads(), threads);
        for (unsigned parts = 0; parts <= threads; ++parts) {
            std::vector<std::atomic<int>> runs(parts);
            for (int round = 0; round < 50; ++round) pool.run(parts, [&](unsigned part) { ++runs[part]; });
            for (unsigned part = 0; part < parts; ++part) EXPECT_EQ(runs[part], 50) << threads << " " << part;
        }
        if (threads > 1) {
            EXPECT_THROW(pool.run(threads, [](unsigned part) { throw std::runtime_error(std::to_string(part)); }),
                         std::runtime_error);
            try {
                pool.run(threads, [](unsigned part) {
                    if (part > 0) throw std::runtime_error(std::to_string(part));
                });
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "1");
            }
            // The pool still runs after a failure.
            std::atomic<int> ran = 0;
            pool.run(threads, [&](unsigned) { ++ran; });
            EXPECT_EQ(ran, static_cast<int>(threads));
        }
        EXPECT_THROW(pool.run(threads + 1, [](unsigned) {}), std::invalid_argument);
    }
}

}  // namespace
