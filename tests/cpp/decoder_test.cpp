/*
 * Checks that decoding joins the vocab texts of known ids, each followed by a space, puts U+FFFD
 * without a space for an unknown id, and returns empty with a stderr message when no vocab was
 * set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/bpe.hpp"

using namespace varnok;

namespace {

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

struct decode_case {
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    std::vector<symbol_id> ids;
    std::string text;
};

class Decode : public testing::TestWithParam<decode_case> {};

TEST_P(Decode, WritesTokenTexts) {
    BPE model(100);
    // The literal is split because the hex escape would otherwise take in the a.
    model.set_vocab({"\xC4\xA0" "a", "he", "llo"});  // U+0120 a, he, llo
    testing::internal::CaptureStderr();
    EXPECT_EQ(model.decode(GetParam().ids), GetParam().text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Ids 0 to 2 are known, so 3 tests the first id past the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(decode_case{"empty_ids", {}, ""},
                    decode_case{"each_token_followed_by_a_space", {1, 2}, "he llo "},
                    decode_case{"space_marker_kept", {0, 0}, "\xC4\xA0" "a \xC4\xA0" "a "},
                    decode_case{"unknown_ids_replaced_without_space", {1, 65535, 2, 3}, "he " + replacement + "llo " + replacement}),
    [](const testing::TestParamInfo<decode_case>& info) { return std::string(info.param.name); });

TEST(Decode, UntrainedModelReturnsEmptyAfterMessage) {
    const BPE model(100);
    testing::internal::CaptureStderr();
    EXPECT_EQ(model.decode({0, 1}), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[BPE::decode] model isn't trained yet!\n");
}

}  // namespace
