/*
 * Pins down the BPE model as a plain holder of three tables, vocabulary, merge ranks and token
 * ids, and the packing of two symbol ids into one key. The setters work independently: replacing
 * one table leaves the others as they were, even if they no longer fit together. Keeping them
 * consistent is therefore up to the caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "model/bpe.hpp"

using namespace varnok;

TEST(Model, ConstructorStoresSizeAndLeavesTablesEmpty) {
    for (std::int32_t size : {0, 1000, -5, 65535, INT32_MIN, INT32_MAX}) {
        BPE model(size);
        EXPECT_EQ(model.vocab_size, size);
        EXPECT_TRUE(model.vocab().empty());
        EXPECT_TRUE(model.merge_rank().empty());
        EXPECT_TRUE(model.token_to_id().empty());
    }
}

BPE small_model() {
    BPE model(10);
    model.set_vocab({"a", "b", "ab"});
    model.set_merge_rank({{make_pair_key(0, 1), 0}});
    model.set_token_to_id({{"a", 0}, {"b", 1}, {"ab", 2}});
    return model;
}

TEST(Model, SettersReplaceOneTableWhole) {
    BPE model = small_model();
    model.set_vocab({"c"});
    EXPECT_EQ(model.vocab(), std::vector<std::string>{"c"});
    EXPECT_EQ(model.merge_rank(), small_model().merge_rank());
    EXPECT_EQ(model.token_to_id(), small_model().token_to_id());

    model.set_merge_rank({{make_pair_key(1, 0), 7}});
    EXPECT_EQ(model.merge_rank(), (BPE::merge_table{{make_pair_key(1, 0), 7}}));
    model.set_token_to_id({});
    EXPECT_TRUE(model.token_to_id().empty());
    EXPECT_EQ(model.vocab(), std::vector<std::string>{"c"});
}

TEST(Model, CopyIsIndependent) {
    const BPE model = small_model();
    BPE copy = model;
    // Emptying the copy must not reach the original; shared tables would show up in the checks
    // below.
    copy.set_vocab({});
    copy.set_merge_rank({});
    EXPECT_EQ(model.vocab().size(), 3u);
    EXPECT_EQ(model.merge_rank().at(make_pair_key(0, 1)), 0u);
}

TEST(Types, PairKeyHalves) {
    // The left id fills the upper 16 bits: 1 * 65536 + 2 = 65538.
    EXPECT_EQ(make_pair_key(1, 2), 65538u);
    EXPECT_EQ(left_of(65538u), 1);
    EXPECT_EQ(right_of(65538u), 2);
    EXPECT_EQ(make_pair_key(0xFFFF, 0xFFFF), 0xFFFFFFFFu);
    static_assert(std::is_same_v<symbol_id, std::uint16_t>);
    static_assert(space_marker == 0x0120);
}
