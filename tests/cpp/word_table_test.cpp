/*
 * Checks the table of distinct words and counts built from a symbol stream in which 0 separates
 * words. Small hand-made streams pin the order and the exact symbol limit, while seeded random
 * input is compared with a plain count or with a second table built another way. Two helpers turn
 * a table into an unordered tally or an ordered list, so each test can compare whichever it needs.
 */
#include "trainer/word_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "symbol_stream.hpp"

using namespace varnok;

namespace {

// Sums with +=, so the result shows totals per word and neither the table's order nor a word
// listed twice; words_in_order shows those.
oracle::word_counts counts_of(const word_table& table) {
    oracle::word_counts counts;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto word = table.word(i);
        counts[oracle::stream(word.begin(), word.end())] += table.count(i);
    }
    return counts;
}

std::vector<oracle::stream> words_in_order(const word_table& table) {
    std::vector<oracle::stream> words;
    // The begin and end come from two separate calls of word(i), so both must point into the
    // table's own storage.
    for (std::size_t i = 0; i < table.size(); ++i) words.emplace_back(table.word(i).begin(), table.word(i).end());
    return words;
}

TEST(WordTable, CountsEachDistinctWordOnceInOrderOfFirstOccurrence) {
    // The leading 0 and the doubled 0 make no empty word, and the last word counts though no 0
    // follows it.
    const word_table table = count_words(std::vector<symbol_value>{0, 'b', 'a', 0, 'a', 0, 0, 'b', 'a', 0, 'a', 'b'});
    EXPECT_EQ(words_in_order(table), (std::vector<oracle::stream>{{'b', 'a'}, {'a'}, {'a', 'b'}}));
    EXPECT_EQ(table.count(0), 2u);
    EXPECT_EQ(table.count(1), 1u);
    EXPECT_EQ(table.count(2), 1u);
    // Distinct words only, without separators: 2 + 1 + 2 = 5.
    EXPECT_EQ(table.symbols().size(), 5u);

    EXPECT_EQ(count_words(std::vector<symbol_value>{0, 0}).size(), 0u);
    EXPECT_EQ(count_words(std::vector<symbol_value>{}).size(), 0u);
}

// Random streams with many distinct words (the index grows many times) and
// long ones, against a plain count.
TEST(WordTable, AgreesWithAPlainCount) {
    std::mt19937 random(7);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 20; ++round) {
        std::vector<symbol_value> stream;
        const int symbols = pick(1, 300);
        // About one symbol in six is a separator, so words average about five symbols but some run
        // far longer.
        for (int n = pick(0, 60000); n > 0; --n)
            stream.push_back(pick(0, 5) == 0 ? symbol_value{0} : static_cast<symbol_value>(pick(1, symbols)));
        EXPECT_EQ(counts_of(count_words(stream)), oracle::words_of(stream)) << "round " << round;
    }
}

// Whole words with counts, as tables counted apart are joined: the same
// table, in the same order, whatever room was reserved, whether the words
// then fit in it or outgrow it.
TEST(WordTable, RoomReservedChangesNoJoinedTable) {
    std::mt19937 random(11);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::vector<std::vector<symbol_value>> words;
    for (int n = 0; n < 30000; ++n) {
        words.emplace_back(pick(1, 6));
        // Values start at 1 because 0 would separate words.
        for (symbol_value& v : words.back()) v = static_cast<symbol_value>(pick(1, 40));
    }
    auto joined = [&](std::size_t room) {
        word_counter counter;
        if (room != 0) counter.reserve(room);
        // Counts run from 1 to 7, so a repeated word must add its given count, not just one.
        for (std::size_t i = 0; i < words.size(); ++i) counter.add_word(words[i], i % 7 + 1);
        return std::move(counter).finish();
    };
    const word_table plain = joined(0);
    for (const std::size_t room : {1, 1000, 20000, 100000}) {
        const word_table reserved = joined(room);
        EXPECT_EQ(words_in_order(reserved), words_in_order(plain)) << room;
        EXPECT_TRUE(std::ranges::equal(reserved.counts(), plain.counts())) << room;
    }
}

TEST(WordTable, RefusesMoreSymbolsThanItsLimit) {
    word_table table(5);
    const std::vector<symbol_value> ab = {'a', 'b'};
    const std::vector<symbol_value> abcd = {'a', 'b', 'c', 'd'};
    table.append(ab, 1);
    try {
        // 2 symbols held plus 4 make 6, over the limit of 5; the refused word must leave the table
        // as it was.
        table.append(abcd, 1);
        ADD_FAILURE() << "no error";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "corpus too large: its distinct words hold more than 5 symbols, which the trainer cannot index");
    }
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.symbols().size(), 2u);
    // 2 + 3 reaches the limit exactly, which is still allowed.
    table.append(std::vector<symbol_value>{'a', 'b', 'c'}, 1);
    EXPECT_EQ(table.symbols().size(), 5u);

    // Repeats cost nothing; only distinct words count against the limit.
    word_counter counter(4);
    for (int i = 0; i < 1000; ++i) {
        for (const symbol_value v : ab) counter.add(v);
        counter.end_word();
    }
    // No end_word follows, so finish has to close this word, and there 2 + 4 passes the limit of
    // 4.
    for (const symbol_value v : abcd) counter.add(v);
    EXPECT_THROW(std::move(counter).finish(), std::length_error);
    EXPECT_EQ(max_nodes, 2147483647u);
}

}  // namespace
