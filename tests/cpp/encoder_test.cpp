#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utf8.h>
#include <vector>

#include "model/bpe.hpp"
#include "model/encoder_tables.hpp"

using namespace varnok;

namespace {

struct merge {
    symbol_id left;
    symbol_id right;
    std::uint32_t rank;
};

// A model whose token_to_id is the inverse of vocab and whose merge_rank
// holds the given merges.
BPE model_of(std::vector<std::string> vocab, std::vector<merge> merges) {
    BPE model(100);
    BPE::token_table token_to_id;
    for (std::size_t i = 0; i < vocab.size(); ++i) token_to_id[vocab[i]] = static_cast<std::uint32_t>(i);
    BPE::merge_table merge_rank;
    for (const merge& m : merges) merge_rank[make_pair_key(m.left, m.right)] = m.rank;
    model.set_vocab(std::move(vocab));
    model.set_token_to_id(std::move(token_to_id));
    model.set_merge_rank(std::move(merge_rank));
    return model;
}

const std::string marker = "\xC4\xA0";  // U+0120

// a, b, U+0120, ab, U+0120 ab, U+F600
BPE words_model() {
    return model_of({"a", "b", marker, "ab", marker + "ab", "\xEF\x98\x80"}, {{0, 1, 0}, {2, 3, 1}});
}

// Names a parameterised test after its case.
auto case_name = [](const auto& info) { return std::string(info.param.name); };

// model with text mapped to id in token_to_id, or removed from it.
BPE with_token(BPE model, const std::string& text, std::optional<std::uint32_t> id) {
    BPE::token_table token_to_id = model.token_to_id();
    if (id)
        token_to_id[text] = *id;
    else
        token_to_id.erase(text);
    model.set_token_to_id(std::move(token_to_id));
    return model;
}

// Texts are merged word by word, cut before each space marker, unless a merge
// could join two words; the long cases below hold both kinds, with thousands
// of words from the word cache. "ab" followed by " ab" 2500 times has 7502
// ids.
const std::size_t words = 2500;

std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// first, then rest count times, then last.
std::vector<symbol_id> ids_of(std::vector<symbol_id> first, std::vector<symbol_id> rest, std::size_t count,
                              std::vector<symbol_id> last) {
    for (std::size_t i = 0; i < count; ++i) first.insert(first.end(), rest.begin(), rest.end());
    first.insert(first.end(), last.begin(), last.end());
    return first;
}

// a, aa, aaaa, and the space marker if with_marker: (a, a) merges first,
// then (aa, aa).
BPE a_chain_model(bool with_marker) {
    std::vector<std::string> vocab = {"a", "aa", "aaaa"};
    if (with_marker) vocab.push_back(marker);
    return model_of(std::move(vocab), {{0, 0, 0}, {1, 1, 1}});
}

struct encode_case {
    const char* name;
    BPE model;
    std::string text;
    std::vector<symbol_id> ids;
};

class Encode : public testing::TestWithParam<encode_case> {};

TEST_P(Encode, GivesIds) {
    const encode_case& c = GetParam();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.model.encode(c.text), c.ids);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Encode,
    testing::Values(
        encode_case{"worked_example", words_model(), "ab ab", {3, 4}},
        encode_case{"one_known_character", words_model(), "b", {1}},
        encode_case{"literal_marker_is_the_space_marker", words_model(), marker + "ab", {4}},
        encode_case{"tab_lf_cr_have_no_token_and_are_dropped", words_model(), "a\tb\n\ra", {3, 0}},
        encode_case{"unknown_character_dropped_neighbours_merge", words_model(), "azb", {3}},
        encode_case{"supplementary_space_counts_as_space", words_model(), "ab\xF0\x90\x80\xA0" "ab", {3, 4}},
        encode_case{"supplementary_looked_up_by_low_bits", words_model(), "\xF0\x9F\x98\x80", {5}},
        encode_case{"equal_ranks_leftmost_first", model_of({"x", "xx"}, {{0, 0, 0}}), "xxx", {1, 0}},
        encode_case{"lowest_rank_first_wherever_it_stands",
                    model_of({"a", "b", "c", "ab", "bc"}, {{0, 1, 1}, {1, 2, 0}}), "abc", {0, 4}},
        encode_case{"largest_rank_never_applied", model_of({"a", "b", "ab"}, {{0, 1, 0xFFFFFFFF}}), "ab", {0, 1}},
        encode_case{"merged_id_is_low_bits_of_stored_value",
                    with_token(model_of({"a", "b", "ab"}, {{0, 1, 0}}), "ab", 65536 + 2),
                    "ab", {2}},
        encode_case{"id_beyond_vocab_kept_when_never_merged",
                    with_token(model_of({"a", "b"}, {}), "b", 70000), "ab", {0, 4464}},
        encode_case{"merges_chain_into_one_token",
                    model_of({"a", "aa", "aaaa"}, {{0, 0, 0}, {1, 1, 1}}), "aaaaa", {2, 0}},
        // Runs of up to 64 ids are merged by rescanning, longer ones through a
        // heap; words of up to 64 bytes are kept in the word cache. Texts and
        // words on either side of both limits:
        encode_case{"text_of_64_ids", a_chain_model(false), repeated("a", 64), ids_of({}, {2}, 16, {})},
        encode_case{"text_of_65_ids", a_chain_model(false), repeated("a", 65), ids_of({}, {2}, 16, {0})},
        encode_case{"word_of_64_ids", a_chain_model(true), repeated(" " + repeated("a", 63), 3),
                    ids_of({}, ids_of({3}, {2}, 15, {1, 0}), 3, {})},
        encode_case{"word_of_65_ids", a_chain_model(true), repeated(" " + repeated("a", 64), 3),
                    ids_of({}, ids_of({3}, {2}, 16, {}), 3, {})},
        encode_case{"long_text_words_apart", words_model(), "ab" + repeated(" ab", words),
                    ids_of({3}, {4}, words, {})},
        // Words start at every character with the marker's id, not only at
        // the space, and the text is then scanned byte by byte.
        encode_case{"long_text_other_character_with_the_marker_id", with_token(words_model(), "_", 2),
                    "ab" + repeated("_ab", words) + repeated(" ab", words), ids_of({3}, {4}, 2 * words, {})},
        // (ab, marker) merges before (marker, ab): each ab takes the marker after it.
        encode_case{"long_text_merge_across_marker",
                    model_of({"a", "b", marker, "ab", marker + "ab", "ab" + marker},
                             {{0, 1, 0}, {3, 2, 1}, {2, 3, 2}}),
                    "ab" + repeated(" ab", words), ids_of({}, {5}, words, {3})},
        // The marker is no right half, but marker + a, which it becomes, is.
        encode_case{"long_text_merged_marker_joins_left",
                    model_of({"a", "b", marker, marker + "a", "b" + marker + "a"}, {{2, 0, 0}, {1, 3, 1}}),
                    "ab" + repeated(" ab", words), ids_of({0}, {4}, words, {1})}),
    case_name);

struct reported_case {
    const char* name;
    BPE model;
    std::string text;
    std::string message;
};

class EncodeReports : public testing::TestWithParam<reported_case> {};

TEST_P(EncodeReports, ReturnsEmptyAfterMessage) {
    const reported_case& c = GetParam();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(c.model.encode(c.text).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeReports,
    testing::Values(
        // An untrained model does not look at the text, not even a malformed one.
        reported_case{"untrained", BPE(100), "\xC3", "[BPE::encode] model isnt trained yet !\n"},
        reported_case{"empty_text", words_model(), "", "[error] empty \n"},
        reported_case{"no_character_has_a_token", words_model(), "xyz\t", "[error] empty \n"},
        reported_case{"vocab_without_maps", [] {
                          BPE model(1);
                          model.set_vocab({"a"});
                          return model;
                      }(), "a", "[error] empty \n"}),
    case_name);

struct error_case {
    const char* name;
    BPE model;
    std::string text;
    std::type_index type;
    std::string message;
};

class EncodeErrors : public testing::TestWithParam<error_case> {};

TEST_P(EncodeErrors, Raise) {
    const error_case& c = GetParam();
    try {
        c.model.encode(c.text);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::type_index(typeid(e)), c.type) << typeid(e).name();
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// a, b, c with merges (a, b) at rank 1 and (b, c) at rank 0, where "ab" is
// missing from token_to_id and c's id lies beyond vocab.
BPE broken_model(std::uint32_t rank_ab, std::uint32_t rank_bc) {
    return with_token(with_token(model_of({"a", "b", "c"}, {{0, 1, rank_ab}, {1, 9, rank_bc}}), "ab", std::nullopt),
                      "c", 9);
}

// broken_model with the space marker as a fourth token.
BPE broken_words_model(std::uint32_t rank_ab, std::uint32_t rank_bc) {
    return with_token(model_of({"a", "b", "c", marker}, {{0, 1, rank_ab}, {1, 9, rank_bc}}), "c", 9);
}

const std::type_index invalid_code_point = typeid(utf8::invalid_code_point);
const std::type_index out_of_range = typeid(std::out_of_range);

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeErrors,
    testing::Values(
        error_case{"surrogate_symbol", words_model(), "a\xF0\x9D\xA0\x80", invalid_code_point, "Invalid code point"},
        error_case{"bad_trail_byte", words_model(), "\xC3\x41", typeid(utf8::invalid_utf8), "Invalid UTF-8"},
        error_case{"cut_off_sequence", words_model(), "a\xC3", typeid(utf8::not_enough_room), "Not enough space"},
        error_case{"encoded_surrogate", words_model(), "\xED\xA0\x80", invalid_code_point, "Invalid code point"},
        error_case{"whole_text_decoded_before_lookup", words_model(), "\xF0\x9D\xA0\x80\xC3",
                   typeid(utf8::not_enough_room), "Not enough space"},
        error_case{"every_character_looked_up_before_merging", broken_model(0, 1), "ab\xF0\x9D\xA0\x80",
                   invalid_code_point, "Invalid code point"},
        error_case{"merged_text_missing", broken_model(0, 1), "ab", out_of_range, "invalid unordered_map<K, T> key"},
        error_case{"id_beyond_vocab_in_a_merge", broken_model(0, 1), "bc", out_of_range,
                   "token id 9 is not in vocab (size 3)"},
        error_case{"lower_rank_fails_first_missing_text", broken_model(0, 1), "abc", out_of_range,
                   "invalid unordered_map<K, T> key"},
        error_case{"lower_rank_fails_first_beyond_vocab", broken_model(1, 0), "abc", out_of_range,
                   "token id 9 is not in vocab (size 3)"},
        // The failing pairs lie in different words: the one of lower rank
        // fails first, wherever it stands.
        error_case{"long_text_lower_rank_fails_first_missing_text", broken_words_model(0, 1),
                   "ab" + repeated(" a", 2 * words) + " bc", out_of_range, "invalid unordered_map<K, T> key"},
        error_case{"long_text_lower_rank_fails_first_beyond_vocab", broken_words_model(1, 0),
                   "ab" + repeated(" a", 2 * words) + " bc", out_of_range,
                   "token id 9 is not in vocab (size 4)"}),
    case_name);

// A model keeps what encode derives from its tables between calls: copies,
// assignments and moves must each encode by the tables they hold.
TEST(EncodeDerivedTables, FollowCopiesAssignmentsAndMoves) {
    using ids = std::vector<symbol_id>;
    BPE original = words_model();
    EXPECT_EQ(original.encode("ab ab"), (ids{3, 4}));
    BPE copy = original;
    copy.set_merge_rank({{make_pair_key(0, 1), 0}});
    EXPECT_EQ(copy.encode("ab ab"), (ids{3, 2, 3}));
    EXPECT_EQ(original.encode("ab ab"), (ids{3, 4}));

    original = copy;
    EXPECT_EQ(original.encode("ab ab"), (ids{3, 2, 3}));
    BPE moved = std::move(copy);
    EXPECT_EQ(moved.encode("ab ab"), (ids{3, 2, 3}));
    moved = words_model();
    EXPECT_EQ(moved.encode("ab ab"), (ids{3, 4}));
}

// The encoder's pair table against merge_rank itself, over every key of two
// left ids: 3,800 pairs with a rank in 2,048 buckets of six, so that some
// home buckets are full and searches run on past them; the pair (0, 0), whose
// key is that of a free slot; equal ranks; and pairs of the largest rank,
// which the table leaves out.
TEST(EncoderTables, CompleteGiveWhatLookingEachValueUpGives) {
    // Keys of one character of each width, the marker and SPACE, several
    // characters, an empty key, bytes that are not UTF-8, a character past
    // 16 bits, and ids past 16 bits; with no merge, and with one that makes
    // the marker a right id (then no word starts at SPACE, and the tables
    // are made without looking the ASCII characters up).
    for (const BPE::merge_table& merge_rank : {BPE::merge_table{}, BPE::merge_table{{make_pair_key(0, 9), 0}}}) {
        BPE model(100);
        model.set_vocab({"a"});
        model.set_token_to_id({{"a", 0},      {"\xC3\xA9", 7},   {"\xEF\x98\x80", 3}, {marker, 9},      {" ", 4},
                               {"ab", 5},     {"", 6},         {"\xC3", 8},       {"\xF0\x9F\x98\x80", 2},
                               {"\x7F", 70'001}, {std::string(1, '\0'), 11}});
        model.set_merge_rank(merge_rank);
        encoder_tables complete(model), lazy(model);
        complete.complete(model);
        std::size_t wrong = 0;
        for (std::size_t value = 0; value < symbol_space; ++value)
            wrong += complete.char_id(model, static_cast<symbol_value>(value)) !=
                     lazy.char_id(model, static_cast<symbol_value>(value));
        EXPECT_EQ(wrong, 0u) << merge_rank.size() << " merges";
    }
}

TEST(PairTable, AnswersAsMergeRank) {
    std::mt19937 random(7);
    BPE::merge_table merge_rank;
    while (merge_rank.size() < 4000)
        merge_rank[static_cast<pair_key>(random() % 0x20000)] = random() % 20 == 0 ? no_rank : random() % 1000;
    merge_rank[0] = 3;
    const pair_table table(merge_rank);
    std::size_t wrong = 0;
    for (pair_key key = 0; key < 0x20000; ++key) {
        const auto found = merge_rank.find(key);
        wrong += table.rank(left_of(key), right_of(key)) != (found == merge_rank.end() ? no_rank : found->second);
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
