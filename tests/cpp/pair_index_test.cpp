#include "trainer/pair_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "trainer/alphabet.hpp"

using namespace varnok;

namespace {

// Chains of a stream's words with ids in ascending value order ('a' 0,
// 'b' 1, ... when those letters occur).
symbol_chains chains_of(const std::vector<symbol_value>& stream) {
    const word_table words = count_words(stream);
    return build_chains(words, number_alphabet(collect_alphabet(words.symbols())));
}

std::vector<std::int32_t> listed(const pair_index& index, pair_key key) {
    const auto span = positions_of(index, *index.pairs.find(key));
    return {span.begin(), span.end()};
}

std::uint64_t count_of(const pair_index& index, pair_key key) { return index.pairs.find(key)->count; }

struct index_case {
    const char* name;
    std::vector<symbol_value> stream;
    std::map<pair_key, std::uint64_t> counts;
    std::map<pair_key, std::vector<std::int32_t>> places;  // left nodes in the chains of the distinct words
};

TEST(PairIndex, CountsEveryNeighbourPairWithItsPlaces) {
    const pair_key ab = make_pair_key(0, 1);
    const std::vector<index_case> cases = {
        {"a repeated word is one place of weight 2", {'a', 'b', 0, 'a', 'b', 0}, {{ab, 2}}, {{ab, {0}}}},
        {"xxxx overlaps", {'x', 'x', 'x', 'x', 0}, {{make_pair_key(0, 0), 3}}, {{make_pair_key(0, 0), {0, 1, 2}}}},
        // Words by falling count: ba (twice) at nodes 0-1, then aba at 2-4.
        {"ab and ba differ", {'a', 'b', 'a', 0, 'b', 'a', 0, 'b', 'a', 0},
         {{ab, 1}, {make_pair_key(1, 0), 3}}, {{ab, {2}}, {make_pair_key(1, 0), {0, 3}}}},
        {"no pair spans a separator", {'a', 0, 'b', 0, 'c', 'a', 0, 0, 'b'}, {{make_pair_key(2, 0), 1}},
         {{make_pair_key(2, 0), {2}}}},
        {"one-symbol words", {'a', 0, 'b', 0}, {}, {}},
        {"only separators", {0, 0}, {}, {}},
    };
    for (const index_case& c : cases) {
        const pair_index index = build_pair_index(chains_of(c.stream));
        std::map<pair_key, std::uint64_t> counts;
        std::map<pair_key, std::vector<std::int32_t>> places;
        std::vector<std::pair<std::size_t, std::size_t>> segments;
        index.pairs.for_each([&](const pair_entry& entry) {
            counts[entry.key] = entry.count;
            places[entry.key] = listed(index, entry.key);
            segments.emplace_back(entry.begin, entry.end);
        });
        EXPECT_EQ(counts, c.counts) << c.name;
        EXPECT_EQ(places, c.places) << c.name;

        // The segments lie back to back and cover the shared array exactly.
        std::sort(segments.begin(), segments.end());
        std::size_t covered = 0;
        for (const auto& [begin, end] : segments) {
            EXPECT_EQ(begin, covered) << c.name;
            covered = end;
        }
        EXPECT_EQ(covered, index.pair_positions.size()) << c.name;
        EXPECT_TRUE(index.raised.empty()) << c.name;
    }
}

TEST(PairIndex, RaiseAddsAPlaceAndReturnsTheWeightedCount) {
    // cc (twice) at nodes 0-1, then ab at 2-3.
    pair_index index = build_pair_index(chains_of({'a', 'b', 0, 'c', 'c', 0, 'c', 'c'}));
    const pair_key ab = make_pair_key(0, 1);
    const pair_key cc = make_pair_key(2, 2);
    const pair_key fresh = make_pair_key(7, 8);
    const pair_key other = make_pair_key(8, 7);

    EXPECT_EQ(raise_pair(index, fresh, 20, 5), 5u);
    EXPECT_EQ(raise_pair(index, other, 11, 1), 1u);
    EXPECT_EQ(raise_pair(index, cc, 9, 3), 5u);
    EXPECT_EQ(raise_pair(index, fresh, 12, 2), 7u);
    EXPECT_EQ(settle_positions(index), (std::vector<pair_key>{fresh, other, cc}));

    EXPECT_EQ(listed(index, fresh), (std::vector<std::int32_t>{20, 12}));
    EXPECT_EQ(listed(index, other), (std::vector<std::int32_t>{11}));
    EXPECT_EQ(listed(index, cc), (std::vector<std::int32_t>{0, 9}));
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(count_of(index, cc), 5u);
    EXPECT_TRUE(index.raised.empty());
    EXPECT_TRUE(settle_positions(index).empty());
}

TEST(PairIndex, RaiseOnACountOfZeroStartsTheListAfresh) {
    pair_index index = build_pair_index(chains_of({'a', 'b', 0, 'a', 'b', 0}));
    const pair_key ab = make_pair_key(0, 1);
    lower_pair(index, ab, 2);
    EXPECT_EQ(count_of(index, ab), 0u);
    EXPECT_EQ(raise_pair(index, ab, 7, 4), 4u);
    EXPECT_EQ(settle_positions(index), (std::vector<pair_key>{ab}));
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{7}));
}

TEST(PairIndex, LowerStopsAtZeroAndCreatesNothing) {
    pair_index index = build_pair_index(chains_of({'a', 'b', 0, 'a', 'b', 0, 'a', 'b', 0}));
    const pair_key ab = make_pair_key(0, 1);
    lower_pair(index, ab, 1);
    EXPECT_EQ(count_of(index, ab), 2u);
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{0}));
    lower_pair(index, ab, 5);
    EXPECT_EQ(count_of(index, ab), 0u);

    lower_pair(index, make_pair_key(1, 0), 1);
    EXPECT_EQ(index.pairs.find(make_pair_key(1, 0)), nullptr);
    EXPECT_EQ(index.pairs.size(), 1u);
}

TEST(PairIndex, CompactionDropsAbsentPairsAndClosesGaps) {
    // abc (3 times) at nodes 0-2, then cab at 3-5: (a,b) at 0 and 4.
    pair_index index = build_pair_index(chains_of({'a', 'b', 'c', 0, 'a', 'b', 'c', 0, 'a', 'b', 'c', 0, 'c', 'a', 'b'}));
    const pair_key ab = make_pair_key(0, 1);
    const pair_key bc = make_pair_key(1, 2);
    const pair_key ca = make_pair_key(2, 0);
    lower_pair(index, bc, 3);
    EXPECT_EQ(raise_pair(index, ab, 9, 1), 5u);
    EXPECT_EQ(raise_pair(index, make_pair_key(5, 5), 8, 1), 1u);
    settle_positions(index);
    lower_pair(index, make_pair_key(5, 5), 1);

    compact_pair_index(index);
    EXPECT_EQ(index.pairs.size(), 2u);
    EXPECT_EQ(index.pairs.find(bc), nullptr);
    EXPECT_EQ(index.pairs.find(make_pair_key(5, 5)), nullptr);
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{0, 4, 9}));
    EXPECT_EQ(listed(index, ca), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(count_of(index, ab), 5u);
    EXPECT_EQ(index.pair_positions.size(), 4u);

    // A dropped pair comes back as a new one.
    EXPECT_EQ(raise_pair(index, bc, 1, 3), 3u);
    settle_positions(index);
    EXPECT_EQ(listed(index, bc), (std::vector<std::int32_t>{1}));
}

// Builds that check assertions (sanitizers, fuzzing) stop a compaction or a
// shortened array while raised places wait for their settle.
#ifndef NDEBUG
TEST(PairIndexDeathTest, UnsettledPlacesForbidMovingEntries) {
    pair_index index = build_pair_index(chains_of({'a', 'b', 0, 'b', 'a', 0}));
    raise_pair(index, make_pair_key(1, 1), 0, 1);
    EXPECT_DEATH(compact_pair_index(index), "raised.empty");
    index.pair_positions.clear();
    EXPECT_DEATH(settle_positions(index), "positions.size");
}
#endif

}  // namespace
