#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "literal_encoder.hpp"
#include "model/bpe.hpp"
#include "model/encoder_tables.hpp"

using namespace varnok;

namespace {

using ids = std::vector<symbol_id>;
const std::string marker = "\xC4\xA0";  // U+0120

// A model as training leaves one: the alphabet, then one token per merge in
// rank order, made of the two ids given, with token_to_id the inverse of
// vocab.
BPE learnt_model(std::vector<std::string> alphabet, const std::vector<std::pair<symbol_id, symbol_id>>& merges) {
    BPE model(1000);
    std::vector<std::string> vocab = std::move(alphabet);
    BPE::merge_table merge_rank;
    for (std::uint32_t rank = 0; rank < merges.size(); ++rank) {
        const auto [l, r] = merges[rank];
        merge_rank[make_pair_key(l, r)] = rank;
        vocab.push_back(vocab[l] + vocab[r]);
    }
    BPE::token_table token_to_id;
    for (std::size_t i = 0; i < vocab.size(); ++i) token_to_id[vocab[i]] = static_cast<std::uint32_t>(i);
    model.set_vocab(std::move(vocab));
    model.set_merge_rank(std::move(merge_rank));
    model.set_token_to_id(std::move(token_to_id));
    return model;
}

bool by_rank(const BPE& model) { return merged_by_rank(model).has_value(); }

// A learnt model of random merges over a, b, c and the space marker, each of
// two tokens made before it, with no text made twice.
BPE random_learnt_model(std::mt19937& random) {
    std::vector<std::string> texts = {"a", "b", "c", marker};
    std::vector<std::pair<symbol_id, symbol_id>> merges;
    const std::size_t wanted = random() % 14;
    for (int tries = 0; merges.size() < wanted && tries < 200; ++tries) {
        const auto l = static_cast<symbol_id>(random() % texts.size());
        const auto r = static_cast<symbol_id>(random() % texts.size());
        const std::string text = texts[l] + texts[r];
        if (text.size() > 12 || std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
        texts.push_back(text);
        merges.emplace_back(l, r);
    }
    return learnt_model({"a", "b", "c", marker}, merges);
}

// Every text of up to six characters of a, b, c and SPACE, on hundreds of
// random learnt models: where the marker is a right id the text is one run,
// elsewhere it is cut into words, and the first id of a word may become a
// right id.
TEST(LearntModel, EncodesEveryShortTextAsTheLiteralAlgorithm) {
    std::mt19937 random(11);
    std::vector<std::string> texts = {""};
    for (std::size_t from = 0; texts.back().size() < 6;) {
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i)
            for (const char c : {'a', 'b', 'c', ' '}) texts.push_back(texts[i] + c);
        from = to;
    }
    for (int m = 0; m < 300; ++m) {
        const BPE model = random_learnt_model(random);
        ASSERT_TRUE(by_rank(model));
        for (const std::string& text : std::span(texts).subspan(1))
            ASSERT_EQ(model.encode(text), literal_encode(model, text)) << "model " << m << ", text '" << text << "'";
    }
}

struct learnt_case {
    const char* name;
    BPE model;
    std::string text;
    ids expected;
};

// Learnt models where taking the longest token would be wrong. The alphabet
// is a (0), b (1), c (2), the marker (3) and ? (4) where a case needs more.
class LearntModelCases : public testing::TestWithParam<learnt_case> {};

TEST_P(LearntModelCases, GiveTheLiteralIds) {
    const learnt_case& c = GetParam();
    ASSERT_TRUE(by_rank(c.model));
    EXPECT_EQ(c.model.encode(c.text), c.expected);
    EXPECT_EQ(literal_encode(c.model, c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LearntModelCases,
    testing::Values(
        // aa (4) twice; then one a is left over, at the end, not the start.
        learnt_case{"four_of_a_pair", learnt_model({"a", "b", "c", marker}, {{0, 0}}), "aaaa", {4, 4}},
        learnt_case{"five_of_a_pair", learnt_model({"a", "b", "c", marker}, {{0, 0}}), "aaaaa", {4, 4, 0}},
        // Of two equal pairs that overlap, the left one merges: aa a.
        learnt_case{"tie_between_equal_pairs", learnt_model({"a", "b", "c", marker}, {{0, 0}}), "aaa", {4, 0}},
        // bc (4), ab (5), abc (6) from ab and c: abc never merges back to
        // itself, as bc goes first.
        learnt_case{"token_that_does_not_encode_to_itself",
                     learnt_model({"a", "b", "c", marker}, {{1, 2}, {0, 1}, {5, 2}}), "abc", {0, 4}},
        // ab (6) is the longest token at a, but b merges with c first.
        learnt_case{"longest_token_gives_way", learnt_model({"a", "b", "c", marker, "?"}, {{1, 2}, {0, 1}}), "abc",
                     {0, 5}},
        // ? has no token here: a and b become neighbours and merge.
        learnt_case{"unknown_character_between_halves", learnt_model({"a", "b", "c", marker}, {{0, 1}}), "a\xE2\x82\xAC" "b",
                     {4}},
        learnt_case{"only_the_marker", learnt_model({"a", "b", "c", marker}, {{3, 0}}), " ", {3}},
        // Words cut at the marker, each merged on its own: a, then  aa.
        learnt_case{"words", learnt_model({"a", "b", "c", marker}, {{3, 0}, {4, 0}}), "a aa", {0, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Models whose merged ids do not go by rank: each is looked up, and every
// case gives a different id or error than the rank would.
struct rescan_case {
    const char* name;
    BPE model;
};

class NotByRank : public testing::TestWithParam<rescan_case> {};

TEST_P(NotByRank, LooksMergedIdsUp) {
    const BPE& model = GetParam().model;
    EXPECT_FALSE(by_rank(model));
    for (const std::string text : {"abc", "aabbcc", "abcabc", "cba", "a b c"}) {
        std::string fast, literal;
        try {
            fast = testing::PrintToString(model.encode(text));
        } catch (const std::exception& error) {
            fast = error.what();
        }
        try {
            literal = testing::PrintToString(literal_encode(model, text));
        } catch (const std::exception& error) {
            literal = error.what();
        }
        EXPECT_EQ(fast, literal) << text;
    }
}

BPE with_ranks(BPE model, BPE::merge_table ranks) {
    model.set_merge_rank(std::move(ranks));
    return model;
}

BPE with_id(BPE model, const std::string& text, std::uint32_t id) {
    BPE::token_table token_to_id = model.token_to_id();
    token_to_id[text] = id;
    model.set_token_to_id(std::move(token_to_id));
    return model;
}

BPE without(BPE model, const std::string& text) {
    BPE::token_table token_to_id = model.token_to_id();
    token_to_id.erase(text);
    model.set_token_to_id(std::move(token_to_id));
    return model;
}

// ab (4), bc (5), abc (6) from ab and c.
BPE abc_model() { return learnt_model({"a", "b", "c", marker}, {{0, 1}, {1, 2}, {4, 2}}); }

INSTANTIATE_TEST_SUITE_P(
    Cases, NotByRank,
    testing::Values(
        // abc ranked before ab, which it is made of.
        rescan_case{"merge_before_its_part",
                    with_ranks(abc_model(), {{make_pair_key(0, 1), 2}, {make_pair_key(1, 2), 1}, {make_pair_key(4, 2), 0}})},
        // abc made again from a and bc: two merges of one text.
        rescan_case{"two_merges_of_one_text",
                    learnt_model({"a", "b", "c", marker}, {{0, 1}, {1, 2}, {4, 2}, {0, 5}})},
        rescan_case{"equal_ranks_for_two_pairs",
                    with_ranks(abc_model(), {{make_pair_key(0, 1), 0}, {make_pair_key(1, 2), 0}, {make_pair_key(4, 2), 2}})},
        // ab resolves to bc's id.
        rescan_case{"merged_id_resolved_otherwise", with_id(abc_model(), "ab", 5)},
        // A merge whose rank leaves a gap: its rank names no token.
        rescan_case{"rank_beyond_the_merges",
                    with_ranks(abc_model(), {{make_pair_key(0, 1), 0}, {make_pair_key(1, 2), 1}, {make_pair_key(4, 2), 7}})},
        // abc's text missing from token_to_id: its merge fails.
        rescan_case{"merged_text_missing", without(abc_model(), "abc")},
        // A part beyond vocab, which no text of the model can hold.
        rescan_case{"part_beyond_vocab",
                    with_ranks(abc_model(), {{make_pair_key(0, 1), 0}, {make_pair_key(1, 2), 1}, {make_pair_key(9, 2), 2}})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
