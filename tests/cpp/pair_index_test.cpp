#include "trainer/pair_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "trainer/alphabet.hpp"

using namespace varnok;

namespace {

// Chains of a stream with ids in ascending value order ('a' 0, 'b' 1, ...
// when those letters occur).
symbol_chains chains_of(std::vector<symbol_value> stream) {
    const std::vector<symbol_id> ids = number_alphabet(collect_alphabet(stream));
    return build_chains(stream, ids);
}

std::vector<std::int32_t> listed(const pair_index& index, pair_key key) {
    const auto span = positions_of(index, index.pair_table.at(key));
    return {span.begin(), span.end()};
}

std::int32_t count_of(const pair_index& index, pair_key key) { return index.pair_table.at(key).count; }

struct index_case {
    const char* name;
    std::vector<symbol_value> stream;
    std::map<pair_key, std::vector<std::int32_t>> pairs;  // every pair with its places
};

TEST(PairIndex, CountsEveryNeighbourPairWithItsPlaces) {
    const std::vector<index_case> cases = {
        {"ab ab", {'a', 'b', 0, 'a', 'b', 0}, {{make_pair_key(0, 1), {0, 2}}}},
        {"xxxx overlaps", {'x', 'x', 'x', 'x', 0}, {{make_pair_key(0, 0), {0, 1, 2}}}},
        {"ab and ba differ", {'a', 'b', 'a', 0, 'b', 'a', 0},
         {{make_pair_key(0, 1), {0}}, {make_pair_key(1, 0), {1, 3}}}},
        {"no pair spans a separator", {'a', 0, 'b', 0, 'c', 'a', 0, 0, 'b'}, {{make_pair_key(2, 0), {2}}}},
        {"one-symbol words", {'a', 0, 'b', 0}, {}},
        {"only separators", {0, 0}, {}},
    };
    for (const index_case& c : cases) {
        const pair_index index = build_pair_index(chains_of(c.stream));
        std::map<pair_key, std::vector<std::int32_t>> found;
        std::vector<std::pair<std::size_t, std::size_t>> segments;
        for (const auto& [key, entry] : index.pair_table) {
            found[key] = listed(index, key);
            EXPECT_EQ(static_cast<std::size_t>(entry.count), entry.end - entry.begin) << c.name;
            segments.emplace_back(entry.begin, entry.end);
        }
        EXPECT_EQ(found, c.pairs) << c.name;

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

TEST(PairIndex, RaiseAddsAPlaceAndReturnsTheCount) {
    // ab ab cc: (a,b) at 0 and 2, then (c,c) at 4, segments in table order.
    pair_index index = build_pair_index(chains_of({'a', 'b', 0, 'a', 'b', 0, 'c', 'c'}));
    const pair_key ab = make_pair_key(0, 1);
    const pair_key cc = make_pair_key(2, 2);
    const pair_key fresh = make_pair_key(7, 8);
    const pair_key other = make_pair_key(8, 7);

    EXPECT_EQ(raise_pair(index, fresh, 20), 1);
    EXPECT_EQ(raise_pair(index, other, 11), 1);
    EXPECT_EQ(raise_pair(index, ab, 9), 3);
    EXPECT_EQ(raise_pair(index, fresh, 12), 2);
    EXPECT_EQ(settle_positions(index), (std::vector<pair_key>{fresh, other, ab}));

    EXPECT_EQ(listed(index, fresh), (std::vector<std::int32_t>{20, 12}));
    EXPECT_EQ(listed(index, other), (std::vector<std::int32_t>{11}));
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{0, 2, 9}));
    EXPECT_EQ(listed(index, cc), (std::vector<std::int32_t>{4}));
    EXPECT_EQ(count_of(index, ab), 3);
    EXPECT_TRUE(index.raised.empty());
    EXPECT_TRUE(settle_positions(index).empty());
}

TEST(PairIndex, RaiseOnACountOfZeroStartsTheListAfresh) {
    pair_index index = build_pair_index(chains_of({'a', 'b', 0, 'a', 'b', 0}));
    const pair_key ab = make_pair_key(0, 1);
    lower_pair(index, ab);
    lower_pair(index, ab);
    EXPECT_EQ(count_of(index, ab), 0);
    EXPECT_EQ(raise_pair(index, ab, 7), 1);
    EXPECT_EQ(settle_positions(index), (std::vector<pair_key>{ab}));
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{7}));
}

TEST(PairIndex, LowerStopsAtZeroAndCreatesNothing) {
    pair_index index = build_pair_index(chains_of({'a', 'b', 0, 'a', 'b', 0}));
    const pair_key ab = make_pair_key(0, 1);
    lower_pair(index, ab);
    EXPECT_EQ(count_of(index, ab), 1);
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{0, 2}));
    lower_pair(index, ab);
    lower_pair(index, ab);
    EXPECT_EQ(count_of(index, ab), 0);

    lower_pair(index, make_pair_key(1, 0));
    EXPECT_EQ(index.pair_table.count(make_pair_key(1, 0)), 0u);
    EXPECT_EQ(index.pair_table.size(), 1u);
}

}  // namespace
