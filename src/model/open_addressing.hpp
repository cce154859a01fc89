// Open addressing as the core's hash tables do it: a power-of-two number of
// slots, a key's home slot taken from the top bits of its 64-bit hash, and a
// search that walks on one slot at a time, wrapping at the end, until it
// meets the key or a free slot. A table that grows keeps at most half of its
// slots used, which keeps the walks short. Each table keeps its own slot
// layout (keys beside positions, tags, words held in the slot, the encoder's
// buckets of six pairs to a cache line) and its own hash of a word: only the
// walk is shared, written once here.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

namespace varnok {

// Spreads a key whose bits are not mixed (a pair key, say) over the top
// bits, which pick the home slot: multiplication by 2^64 divided by the
// golden ratio, made odd.
constexpr std::uint64_t multiplicative_hash(std::uint64_t key) noexcept { return key * 0x9E3779B97F4A7C15ULL; }

// The walk over a table of a given number of slots, a power of two, at
// least 2.
class linear_probe {
public:
    explicit linear_probe(std::size_t slots) noexcept
        : mask_(slots - 1), shift_(64 - std::countr_zero(slots)) {
        assert(slots >= 2 && std::has_single_bit(slots));
    }

    std::size_t slots() const noexcept { return mask_ + 1; }
    // Whether the table is at most half full when it holds this many keys.
    bool holds(std::size_t keys) const noexcept { return 2 * keys <= slots(); }

    // The slot where the walk for hash starts.
    std::size_t home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash >> shift_); }
    // The slot after slot i, the first after the last.
    std::size_t next(std::size_t i) const noexcept { return (i + 1) & mask_; }
    // The first slot from hash's home on for which stop(slot) is true, which
    // some slot must be (a free one, in a table that is not full).
    template <class Stop>
    std::size_t seek(std::uint64_t hash, Stop&& stop) const {
        std::size_t i = home(hash);
        while (!stop(i)) i = next(i);
        return i;
    }

private:
    std::size_t mask_;
    int shift_;
};

// Gives a table a new number of slots and puts each used slot of the old one
// at the first free slot from its home on: hash_of(slot) is its key's hash,
// used(slot) tells a used slot from a free one.
template <class Slots, class Hash, class Used>
void rehash(Slots& slots, linear_probe& probe, std::size_t slot_count, Hash hash_of, Used used) {
    Slots old(slot_count);
    old.swap(slots);
    probe = linear_probe(slot_count);
    for (const auto& s : old)
        if (used(s)) slots[probe.seek(hash_of(s), [&](std::size_t i) { return !used(slots[i]); })] = s;
}

}  // namespace varnok
