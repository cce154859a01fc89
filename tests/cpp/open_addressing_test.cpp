#include "model/open_addressing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace varnok;

namespace {

// The slot of key in a table of keys plus one (0 marks a free slot), or the
// number of slots when the walk from its home meets a free slot first.
std::size_t slot_of(const std::vector<std::uint64_t>& slots, const linear_probe& probe, std::uint64_t key) {
    for (std::size_t i = probe.home(multiplicative_hash(key)); slots[i] != 0; i = probe.next(i))
        if (slots[i] == key + 1) return i;
    return slots.size();
}

void add(std::vector<std::uint64_t>& slots, const linear_probe& probe, std::uint64_t key) {
    slots[probe.seek(multiplicative_hash(key), [&](std::size_t i) { return slots[i] == 0; })] = key + 1;
}

// The home slot is the hash's top bits: every hash lands in the table, the
// smallest hashes at its start and the largest at its end, and the walk
// wraps from the last slot to the first.
TEST(OpenAddressing, HomeAndNextStayInTheTable) {
    const struct {
        std::size_t slots;
        std::uint64_t hash;
        std::size_t home;
    } cases[] = {
        {2, 0, 0},
        {2, (std::uint64_t{1} << 63) - 1, 0},
        {2, std::uint64_t{1} << 63, 1},
        {16, ~std::uint64_t{0}, 15},
        {16, std::uint64_t{5} << 60, 5},
        {std::size_t{1} << 16, 0xABCD'0000'0000'0000 | 0xFFFF, 0xABCD},
    };
    for (const auto& c : cases) {
        const linear_probe probe(c.slots);
        EXPECT_EQ(probe.slots(), c.slots);
        EXPECT_EQ(probe.home(c.hash), c.home) << c.slots << " " << c.hash;
        EXPECT_EQ(probe.next(c.slots - 1), 0u) << c.slots;
        EXPECT_EQ(probe.next(c.slots / 2 - 1), c.slots / 2) << c.slots;
    }
}

TEST(OpenAddressing, HoldsUpToHalfTheSlots) {
    const linear_probe probe(16);
    EXPECT_TRUE(probe.holds(0));
    EXPECT_TRUE(probe.holds(8));
    EXPECT_FALSE(probe.holds(9));
}

// Keys that share the last home slot fill it and wrap to the first slots;
// after a rehash into each size every key is found, and no key that was not
// added is.
TEST(OpenAddressing, RehashKeepsEveryKeyFindable) {
    linear_probe probe(8);
    std::vector<std::uint64_t> slots(8);
    std::vector<std::uint64_t> keys;
    for (std::uint64_t key = 0; keys.size() < 4; ++key)
        if (probe.home(multiplicative_hash(key)) == 7) keys.push_back(key);
    for (const std::uint64_t key : keys) add(slots, probe, key);
    EXPECT_EQ(slot_of(slots, probe, keys[1]), 0u);
    EXPECT_EQ(slot_of(slots, probe, keys[3]), 2u);

    for (const std::size_t size : {8, 16, 4096, 8}) {
        rehash(
            slots, probe, size, [](std::uint64_t s) { return multiplicative_hash(s - 1); },
            [](std::uint64_t s) { return s != 0; });
        ASSERT_EQ(slots.size(), size);
        for (const std::uint64_t key : keys) EXPECT_LT(slot_of(slots, probe, key), size) << key << " in " << size;
        EXPECT_EQ(slot_of(slots, probe, keys.back() + 1), size) << size;
    }
}

}  // namespace
