#include <gtest/gtest.h>

#include <type_traits>

#include "model/bpe.hpp"

using namespace varnok;

TEST(Model, ConstructorStoresSizeAndLeavesTablesEmpty) {
    for (std::int32_t size : {0, 1000, -5, 65535, INT32_MIN, INT32_MAX}) {
        BPE model(size);
        EXPECT_EQ(model.vocab_size, size);
        EXPECT_TRUE(model.vocab.empty());
        EXPECT_TRUE(model.merge_rank.empty());
        EXPECT_TRUE(model.token_to_id.empty());
    }
}

TEST(Model, MembersAreReplacedWhole) {
    BPE model(10);
    model.vocab = {"a", "b"};
    model.merge_rank = {{make_pair_key(0, 1), 0}};
    model.token_to_id = {{"a", 0}, {"b", 1}};
    BPE copy = model;
    copy.vocab.clear();
    EXPECT_EQ(model.vocab.size(), 2u);
    EXPECT_EQ(model.merge_rank.at(65536u * 0 + 1), 0u);
}

TEST(Types, PairKeyHalves) {
    EXPECT_EQ(make_pair_key(1, 2), 65538u);
    EXPECT_EQ(left_of(65538u), 1);
    EXPECT_EQ(right_of(65538u), 2);
    EXPECT_EQ(make_pair_key(0xFFFF, 0xFFFF), 0xFFFFFFFFu);
    static_assert(std::is_same_v<symbol_id, std::uint16_t>);
    static_assert(space_marker == 0x0120);
}
