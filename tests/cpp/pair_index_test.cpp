/*
 * Checks the index of neighbouring symbol pairs, which holds a weighted count and a list of left
 * nodes for each pair. Streams are cut at zeros into words, the distinct words become chains of
 * nodes, and build_pair_index turns those chains into entries whose begin and end mark a segment
 * of one shared array, pair_positions. Changes then go through raise_pair and lower_pair; raised
 * places wait in raised until settle_positions moves them into the array, and only after that may
 * compact_pair_index run. Small hand-written streams pin down exact counts and places, and large
 * random ones compare a build in parts with the whole build.
 */
#include "trainer/pair_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "batch/part_threads.hpp"
#include "reversed_parts.hpp"
#include "trainer/alphabet.hpp"

using namespace varnok;

namespace {

// Chains of a stream's words with ids in ascending value order ('a' 0,
// 'b' 1, ... when those letters occur).
symbol_chains chains_of(const std::vector<symbol_value>& stream) {
    // Ids come from the whole stream's alphabet, so a test can write its keys by hand: with 'a',
    // 'b' and 'c' present, (c,a) is make_pair_key(2, 0).
    const word_table words = count_words(stream);
    return build_chains(words, number_alphabet(collect_alphabet(words.symbols())));
}

// The key must be in the index, since find gives null for an absent pair and the result is
// dereferenced unchecked. The span is copied into a vector so that it can be compared with a
// literal list.
std::vector<std::int32_t> listed(const pair_index& index, pair_key key) {
    const auto span = positions_of(index, *index.pairs.find(key));
    return {span.begin(), span.end()};
}

std::uint64_t count_of(const pair_index& index, pair_key key) { return index.pairs.find(key)->count; }

// Counts and places differ in size: a count adds up the weights of the words, while places has one
// node per occurrence in the distinct words. The maps also make the comparison independent of the
// order of the index's entries.
struct index_case {
    const char* name;
    std::vector<symbol_value> stream;
    std::map<pair_key, std::uint64_t> counts;
    std::map<pair_key, std::vector<std::int32_t>> places;  // left nodes in the chains of the distinct words
};

// In the case "ab and ba differ", ba has weight 2 and aba weight 1. The pair (b,a) starts at node
// 0 in ba and at node 3 in aba, so its count is 2 + 1 = 3 with places 0 and 3, while (a,b) occurs
// only at node 2 with count 1.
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
        // After sorting, each segment must begin where the one before it ended, which rules out
        // both gaps and overlaps. With no pairs the loop does not run, and the array must be
        // empty.
        std::size_t covered = 0;
        for (const auto& [begin, end] : segments) {
            EXPECT_EQ(begin, covered) << c.name;
            covered = end;
        }
        EXPECT_EQ(covered, index.pair_positions.size()) << c.name;
        EXPECT_TRUE(index.raised.empty()) << c.name;
    }
}

// Chains and index built in parts (words cut into runs of about equal
// nodes, the parts run in reverse order or on threads): the chains of the
// whole build, node for node, and its index, entry for entry in the same
// order, with the same segments. Each stream is large enough to be split;
// one word of more than half the nodes, laid out first (the most frequent)
// or last (the rarest), leaves parts with no word after it or before it.
TEST(PairIndex, BuiltInPartsIsTheWholeBuildsIndex) {
    std::mt19937 random(4096);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    part_threads three(3);
    std::vector<std::pair<std::string, work_split>> splits = {{"3 threads", three.split({})}};
    for (const unsigned parts : {2u, 3u, 7u}) splits.emplace_back(std::to_string(parts) + " parts reversed", reversed_parts(parts));
    struct shape {
        const char* name;
        int long_word_times;   // 0 for none
        int short_word_times;  // how often each short word is met
    };
    // The repeat counts steer the layout, because words are laid out by falling count. In the last
    // shape each short word is met at least twice and the long one once, so the long word comes at
    // the end.
    const std::vector<shape> shapes = {
        {"short words only", 0, 1}, {"a long word first", 3, 1}, {"a long word last", 1, 2}};
    for (const shape& sh : shapes) {
        // The 30000 short words have at most 7 symbols each, so they give at most 210000 nodes,
        // and the 300000 of the long word are more than half of the total whatever is drawn. Its
        // repeats add weight, not nodes.
        std::vector<symbol_value> long_word(sh.long_word_times > 0 ? 300000 : 0);
        for (symbol_value& v : long_word) v = static_cast<symbol_value>('a' + pick(0, 30));
        std::vector<symbol_value> stream;
        for (int t = 0; t < sh.long_word_times; ++t) {
            stream.insert(stream.end(), long_word.begin(), long_word.end());
            stream.push_back(0);
        }
        for (int w = 0; w < 30000; ++w) {
            std::vector<symbol_value> word(static_cast<std::size_t>(pick(1, 7)));
            for (symbol_value& v : word) v = static_cast<symbol_value>('a' + pick(0, 30));
            for (int t = 0; t < sh.short_word_times; ++t) {
                stream.insert(stream.end(), word.begin(), word.end());
                stream.push_back(0);
            }
        }
        const word_table words = count_words(stream);
        const std::vector<symbol_id> ids = number_alphabet(collect_alphabet(words.symbols()));
        const symbol_chains chains = build_chains(words, ids);
        // Counted in nodes of distinct words, not in stream symbols, so repeats do not help to
        // reach the threshold.
        ASSERT_GE(chains.nodes.size(), work_split{}.min_split_items) << sh.name;
        if (sh.long_word_times > 0) {
            // Three parts have four cuts, and two equal neighbouring cuts enclose a part without
            // words. A word is not divided and this one is longer than a third of the nodes, so
            // the middle or the last part must come out empty.
            const std::vector<std::size_t> cuts = cut_words(chains.word_starts, chains.nodes.size(), 3);
            EXPECT_TRUE(cuts[1] == cuts[2] || cuts[2] == cuts[3]) << sh.name << ": no empty part";
        }
        const pair_index whole = build_pair_index(chains);
        for (const auto& [name, split] : splits) {
            const symbol_chains linked = build_chains(words, ids, split);
            ASSERT_EQ(linked.nodes.size(), chains.nodes.size()) << name;
            // Asserting on each node stops at the first difference instead of printing a failure
            // for hundreds of thousands of nodes.
            for (std::size_t i = 0; i < chains.nodes.size(); ++i) {
                const symbol_node& a = linked.nodes[i];
                const symbol_node& b = chains.nodes[i];
                ASSERT_EQ(std::tuple(a.id, a.prev, a.next), std::tuple(b.id, b.prev, b.next))
                    << sh.name << ", " << name << ", node " << i;
            }
            EXPECT_EQ(linked.word_starts, chains.word_starts) << name;
            ASSERT_EQ(linked.weights.size(), chains.weights.size()) << name;
            for (std::size_t i = 0; i < chains.weights.size(); ++i)
                EXPECT_EQ(std::tie(linked.weights[i].first_node, linked.weights[i].weight),
                          std::tie(chains.weights[i].first_node, chains.weights[i].weight))
                    << name;
            // Built from the chains of the whole build, not from linked, so a difference here
            // comes from the index build alone.
            const pair_index parts = build_pair_index(chains, split);
            ASSERT_EQ(parts.pairs.size(), whole.pairs.size()) << name;
            // Entries are compared by position, not looked up by key, so the order in which pairs
            // entered the table must match too.
            for (std::size_t i = 0; i < whole.pairs.size(); ++i) {
                const pair_entry& a = parts.pairs.at(i);
                const pair_entry& b = whole.pairs.at(i);
                EXPECT_EQ(std::tie(a.key, a.count, a.begin, a.end), std::tie(b.key, b.count, b.begin, b.end))
                    << name << ", entry " << i;
            }
            EXPECT_EQ(parts.pair_positions, whole.pair_positions) << sh.name << ", " << name;
        }
    }
}

TEST(PairIndex, RaiseAddsAPlaceAndReturnsTheWeightedCount) {
    // cc (twice) at nodes 0-1, then ab at 2-3.
    pair_index index = build_pair_index(chains_of({'a', 'b', 0, 'c', 'c', 0, 'c', 'c'}));
    const pair_key ab = make_pair_key(0, 1);
    const pair_key cc = make_pair_key(2, 2);
    const pair_key fresh = make_pair_key(7, 8);
    const pair_key other = make_pair_key(8, 7);

    // The index takes keys and places as given, without the chains: ids 7 and 8 and places from 9
    // up do not exist in these four nodes. The two raises of fresh are kept apart by others, so
    // settling has to gather its places from separate spots.
    EXPECT_EQ(raise_pair(index, fresh, 20, 5), 5u);
    EXPECT_EQ(raise_pair(index, other, 11, 1), 1u);
    EXPECT_EQ(raise_pair(index, cc, 9, 3), 5u);
    EXPECT_EQ(raise_pair(index, fresh, 12, 2), 7u);
    // Each raised pair is returned once, in the order of its first raise, though fresh was raised
    // twice.
    EXPECT_EQ(settle_positions(index), (std::vector<pair_key>{fresh, other, cc}));

    // Places keep the order of the raises and are not sorted; for cc the place from the build
    // stays in front of the new one.
    EXPECT_EQ(listed(index, fresh), (std::vector<std::int32_t>{20, 12}));
    EXPECT_EQ(listed(index, other), (std::vector<std::int32_t>{11}));
    EXPECT_EQ(listed(index, cc), (std::vector<std::int32_t>{0, 9}));
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(count_of(index, cc), 5u);
    EXPECT_TRUE(index.raised.empty());
    EXPECT_TRUE(settle_positions(index).empty());
}

// Lowering to zero leaves the entry in the table with its old place 0. The next raise must drop
// that place, so the list is {7} and not {0, 7}, and the count restarts at 4.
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
    // Lowering changes the count only. A listed place may therefore no longer hold the pair.
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{0}));
    // The count is unsigned, so 2 - 5 would wrap to a huge number if it were not held at zero.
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
    // Settling has to come before the compaction, which asserts that no raised place is waiting.
    // The pair (5,5) is lowered only afterwards, so it reaches the compaction with a place in the
    // array and a count of zero.
    settle_positions(index);
    lower_pair(index, make_pair_key(5, 5), 1);

    compact_pair_index(index);
    EXPECT_EQ(index.pairs.size(), 2u);
    EXPECT_EQ(index.pairs.find(bc), nullptr);
    EXPECT_EQ(index.pairs.find(make_pair_key(5, 5)), nullptr);
    EXPECT_EQ(listed(index, ab), (std::vector<std::int32_t>{0, 4, 9}));
    EXPECT_EQ(listed(index, ca), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(count_of(index, ab), 5u);
    // Three places of (a,b) and one of (c,a) remain; those of the two dropped pairs are gone from
    // the array.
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
    // EXPECT_DEATH runs its statement in a child process, so the raised place is still waiting
    // here. The array is now shorter than the segments of the entries, which the settle must
    // notice.
    index.pair_positions.clear();
    EXPECT_DEATH(settle_positions(index), "positions.size");
}
#endif

}  // namespace
