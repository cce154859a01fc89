/*
 * Checks how counted words are laid out as linked nodes, and how that layout is cut into runs for
 * several parts. The chain test fills a word table, passes it to build_chains and compares nodes,
 * word starts and weights with lists worked out by hand. The cut test builds no chains: it gives
 * cut_words plain word starts.
 */
#include "trainer/symbol_chains.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "trainer/alphabet.hpp"

namespace varnok {

// Stands with PrintTo beside symbol_node because std::vector's comparison and GoogleTest's printer
// find them through the argument's namespace; in the unnamed namespace below they would be missed.
bool operator==(const symbol_node& x, const symbol_node& y) {
    return x.id == y.id && x.prev == y.prev && x.next == y.next;
}

void PrintTo(const symbol_node& n, std::ostream* os) {
    *os << "{" << n.id << ", " << n.prev << ", " << n.next << "}";
}

}  // namespace varnok

using namespace varnok;

namespace {

// Ids in ascending value order, as a run numbers them: 'a' 0, 'b' 1, 'c' 2.
const std::vector<symbol_id> abc_ids = number_alphabet({'a', 'b', 'c'});

word_table table_of(const std::vector<std::pair<std::string, std::uint64_t>>& words) {
    word_table table;
    for (const auto& [text, count] : words) {
        const std::vector<symbol_value> word(text.begin(), text.end());
        table.append(word, count);
    }
    return table;
}

// prev and next are positions in the whole node array, not within the word, and -1 ends a chain.
// In "most frequent first" the word "ab" comes last, at nodes 4 and 5: {0, -1, 5}, {1, 4, -1}.
struct chain_case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> words;
    std::vector<symbol_node> nodes;
    std::vector<std::int32_t> word_starts;
    std::vector<std::uint64_t> weight_by_node;
};

TEST(SymbolChains, OneChainPerWordByFallingCount) {
    const std::vector<chain_case> cases = {
        {"equal counts keep the table's order", {{"ab", 1}, {"cab", 1}},
         {{0, -1, 1}, {1, 0, -1}, {2, -1, 3}, {0, 2, 4}, {1, 3, -1}}, {0, 2}, {1, 1, 1, 1, 1}},
        {"most frequent first", {{"ab", 1}, {"c", 3}, {"ba", 2}, {"a", 2}},
         {{2, -1, -1}, {1, -1, 2}, {0, 1, -1}, {0, -1, -1}, {0, -1, 5}, {1, 4, -1}}, {0, 1, 3, 4},
         {3, 2, 2, 2, 1, 1}},
        {"one symbol", {{"c", 5}}, {{2, -1, -1}}, {0}, {5}},
        {"no words", {}, {}, {}, {}},
    };
    for (const chain_case& c : cases) {
        const symbol_chains chains = build_chains(table_of(c.words), abc_ids);
        EXPECT_EQ(std::vector<symbol_node>(chains.nodes.begin(), chains.nodes.end()), c.nodes) << c.name;
        EXPECT_EQ(chains.word_starts, c.word_starts) << c.name;
        std::vector<std::uint64_t> weights;
        for (std::size_t node = 0; node < chains.nodes.size(); ++node)
            weights.push_back(chains.weight_of(static_cast<std::int32_t>(node)));
        EXPECT_EQ(weights, c.weight_by_node) << c.name;
    }
}

// Runs of about equal nodes, cut at word starts: a cut inside a word moves
// to the next word's start, so a run may be empty.
TEST(SymbolChains, WordsCutIntoRunsOfAboutEqualNodes) {
    // first_words has parts + 1 entries: part k takes words first_words[k] up to first_words[k +
    // 1], and the last entry is the number of words.
    struct cut_case {
        std::vector<std::int32_t> word_starts;
        std::size_t nodes;
        unsigned parts;
        std::vector<std::size_t> first_words;
    };
    const std::vector<cut_case> cases = {
        {{}, 0, 3, {0, 0, 0, 0}},
        {{0}, 100000, 2, {0, 1, 1}},
        {{0, 3, 4, 8}, 10, 1, {0, 4}},
        {{0, 3, 4, 8}, 10, 2, {0, 3, 4}},        // node 5 is in the third word
        {{0, 3, 4, 8}, 10, 4, {0, 1, 3, 3, 4}},  // nodes 5 and 7 too
        {{0, 3, 4, 8}, 10, 5, {0, 1, 2, 3, 3, 4}},  // node 8 starts the last word
    };
    for (const cut_case& c : cases)
        EXPECT_EQ(cut_words(c.word_starts, c.nodes, c.parts), c.first_words)
            << c.word_starts.size() << " words, " << c.parts << " parts";
}

}  // namespace
