#include "trainer/symbol_chains.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "trainer/alphabet.hpp"

namespace varnok {

bool operator==(const symbol_node& x, const symbol_node& y) {
    return x.id == y.id && x.prev == y.prev && x.next == y.next;
}

void PrintTo(const symbol_node& n, std::ostream* os) { *os << "{" << n.id << ", " << n.prev << ", " << n.next << "}"; }

}  // namespace varnok

using namespace varnok;

namespace {

// Ids in ascending value order, as a run numbers them: 'a' 0, 'b' 1, 'c' 2.
const std::vector<symbol_id> abc_ids = number_alphabet({'a', 'b', 'c'});

struct chain_case {
    const char* name;
    std::vector<symbol_value> stream;
    std::vector<symbol_node> nodes;
    std::vector<std::int32_t> word_starts;
};

TEST(SymbolChains, OneChainPerWord) {
    const std::vector<chain_case> cases = {
        {"two words", {'a', 'b', 0, 'c', 'a', 'b', 0}, {{0, -1, 1}, {1, 0, -1}, {2, -1, 3}, {0, 2, 4}, {1, 3, -1}}, {0, 2}},
        {"leading, repeated and trailing separators", {0, 0, 'a', 'b', 0, 0, 0, 'c', 0, 0},
         {{0, -1, 1}, {1, 0, -1}, {2, -1, -1}}, {0, 2}},
        {"unclosed last word", {'a', 0, 'b', 'c'}, {{0, -1, -1}, {1, -1, 2}, {2, 1, -1}}, {0, 1}},
        {"one symbol", {'c'}, {{2, -1, -1}}, {0}},
        {"only separators", {0, 0, 0}, {}, {}},
        {"empty", {}, {}, {}},
    };
    for (const chain_case& c : cases) {
        std::vector<symbol_value> stream = c.stream;
        const symbol_chains chains = build_chains(stream, abc_ids);
        EXPECT_EQ(chains.nodes, c.nodes) << c.name;
        EXPECT_EQ(chains.word_starts, c.word_starts) << c.name;
        EXPECT_TRUE(stream.empty()) << c.name;
        EXPECT_EQ(stream.capacity(), 0u) << c.name;
    }
}

TEST(SymbolChains, RefusesMoreSymbolsThanIndicesCanAddress) {
    std::vector<symbol_value> stream = {'a', 'b', 0, 'c', 0, 0};
    try {
        build_chains(stream, abc_ids, 2);
        ADD_FAILURE() << "no error";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("corpus too large: 3 symbols", 0), 0u) << e.what();
    }
    EXPECT_EQ(stream, (std::vector<symbol_value>{'a', 'b', 0, 'c', 0, 0}));

    EXPECT_EQ(build_chains(stream, abc_ids, 3).nodes.size(), 3u);
    EXPECT_EQ(max_nodes, 2147483647u);
}

}  // namespace
