/*
 * Checks the handling of a run's alphabet: gathering the distinct values of a symbol stream,
 * numbering them, spelling them as UTF-8 and weighing their count against vocab_size. Numbers and
 * spellings both follow a member's index in the gathered list, so its ascending order decides
 * which id a symbol gets. Gathering is tested whole and again under several splits, which must
 * agree. The limits are judged by the returned answer together with the text captured from
 * standard error.
 */
#include "trainer/alphabet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <utf8.h>

#include "batch/part_threads.hpp"
#include "console_capture.hpp"
#include "reversed_parts.hpp"

using namespace varnok;

namespace {

TEST(Alphabet, CollectsDistinctNonZeroValuesInAscendingOrder) {
    using values = std::vector<symbol_value>;
    EXPECT_EQ(collect_alphabet(values{0, 'b', 'a', 0, space_marker, 'a', 0xFFFF, 'b', 0}),
              (values{'a', 'b', space_marker, 0xFFFF}));
    EXPECT_TRUE(collect_alphabet(values{0, 0, 0}).empty());
    EXPECT_TRUE(collect_alphabet(values{}).empty());
    EXPECT_EQ(collect_alphabet(values(1000000, 'x')), values{'x'});
}

// In parts, each a run of the symbols: values met in one part only, at
// either end, count as any other.
TEST(Alphabet, CollectedInPartsIsTheWholeAlphabet) {
    using values = std::vector<symbol_value>;
    // 200,000 symbols lie above work_split's default min_split_items of 65,536, so a stage that
    // asks parts_for does get cut. The rare values sit at index 0, 100,000 and 199,999, and a
    // merge that loses one part's findings loses one of them.
    values symbols(200000, 'x');
    symbols.front() = 'a';
    symbols[100000] = 0xFFFF;
    symbols.back() = space_marker;
    symbols[7] = 0;
    part_threads three(3);
    std::vector<std::pair<std::string, work_split>> splits = {{"3 threads", three.split({})}};
    for (const unsigned parts : {2u, 3u, 7u}) splits.emplace_back(std::to_string(parts) + " parts reversed", reversed_parts(parts));
    for (const auto& [name, split] : splits)
        EXPECT_EQ(collect_alphabet(symbols, split), (values{'a', 'x', space_marker, 0xFFFF})) << name;
}

TEST(Alphabet, NumbersMembersByIndexAndNothingElse) {
    const std::vector<symbol_id> ids = number_alphabet({'a', space_marker, 0xFFFF});
    // The table has a place for all 65,536 values of a 16-bit symbol, so a lookup needs no range
    // check; non-members hold no_symbol.
    ASSERT_EQ(ids.size(), 0x10000u);
    EXPECT_EQ(ids['a'], 0);
    EXPECT_EQ(ids[space_marker], 1);
    EXPECT_EQ(ids[0xFFFF], 2);
    EXPECT_EQ(ids['b'], no_symbol);
    EXPECT_EQ(ids[0], no_symbol);
}

TEST(Alphabet, SpellsEveryMemberAsUtf8) {
    // The values stand on both sides of the changes in UTF-8 length: 0x7F takes one byte, 0x80 and
    // 0x7FF two, 0x800 and 0xFFFF three.
    EXPECT_EQ(spell_alphabet({'a', 0x7F, 0x80, space_marker, 0x7FF, 0x800, 0xFFFF}),
              (std::vector<std::string>{"a", "\x7F", "\xC2\x80", "\xC4\xA0", "\xDF\xBF", "\xE0\xA0\x80", "\xEF\xBF\xBF"}));
}

TEST(Alphabet, SurrogateHasNoSpelling) {
    for (const symbol_value surrogate : {symbol_value{0xD800}, symbol_value{0xDFFF}}) {
        try {
            spell_alphabet({'a', surrogate});
            ADD_FAILURE() << "no error for " << surrogate;
        } catch (const utf8::invalid_code_point& e) {
            EXPECT_EQ(e.code_point(), surrogate);
            EXPECT_STREQ(e.what(), "Invalid code point");
        }
    }
}

struct limit_case {
    std::size_t alphabet_size;
    std::int32_t vocab_size;
    std::string message;  // empty when the run may go on
};

const std::string range_message = "[trainer] : vocab_size exceeds ui16 range (65535).\n";

std::string too_small_message(const std::string& vocab_size) {
    return "[trainer] : inital symbols are filled requried (" + vocab_size +
           ") size.\n so you should increase the vocab size !!\n";
}

TEST(Alphabet, LimitsOfARun) {
    // The order of the checks shows where two limits are broken at once: 70,000 symbols with
    // vocab_size 65536 get the too-small message. A negative vocab_size gets the range message
    // instead, even with 70,000 symbols.
    const std::vector<limit_case> cases = {
        {3, 3, ""},
        {3, 2, too_small_message("2")},
        {1, 0, too_small_message("0")},
        {20, 10, too_small_message("10")},
        {0, 0, ""},
        {0, 65535, ""},
        {5, 65535, ""},
        {65535, 65535, ""},
        {5, 65536, range_message},
        {5, -1, range_message},
        {0, -1, range_message},
        {70000, 65536, too_small_message("65536")},
        {70000, -1, range_message},
        {5, INT32_MIN, range_message},
        {5, INT32_MAX, range_message},
    };
    for (const limit_case& c : cases) {
        bool accepted = false;
        const console_text text = capture_console([&] { accepted = alphabet_within_limits(c.alphabet_size, c.vocab_size); });
        EXPECT_EQ(accepted, c.message.empty()) << c.alphabet_size << " symbols, vocab_size " << c.vocab_size;
        EXPECT_EQ(text.err, c.message) << c.alphabet_size << " symbols, vocab_size " << c.vocab_size;
        EXPECT_EQ(text.out, "");
    }
}

}  // namespace
