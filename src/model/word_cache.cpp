#include "model/word_cache.hpp"

#include <algorithm>
#include <cstring>

namespace varnok {

namespace {

std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

std::uint64_t word_cache::hash(std::string_view word) noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL * (word.size() + 1);
    const char* p = word.data();
    std::size_t n = word.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        h = mix(h ^ chunk);
    }
    if (n > 0) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, p, n);
        h = mix(h ^ chunk);
    }
    return h;
}

std::optional<std::span<const symbol_id>> word_cache::find(std::string_view word, std::uint64_t hash) const noexcept {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = hash & ~std::uint64_t{0xFFFFFFFF};
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return std::nullopt;
        if ((slot & ~std::uint64_t{0xFFFFFFFF}) != tag) continue;
        const std::uint16_t* record = records_.data() + (slot & 0xFFFFFFFF) - 1;
        const std::size_t length = record[0] & 0xFF;
        const std::size_t count = record[0] >> 8;
        if (length == word.size() && std::memcmp(record + 1 + count, word.data(), length) == 0)
            return std::span<const symbol_id>(record + 1, count);
    }
}

void word_cache::clear() noexcept {
    std::fill(slots_.begin(), slots_.end(), 0);
    records_.clear();
    entries_ = 0;
}

void word_cache::grow_index() {
    std::vector<std::uint64_t> grown(slots_.empty() ? first_slots : 2 * slots_.size());
    const std::size_t mask = grown.size() - 1;
    for (const std::uint64_t slot : slots_) {
        if (slot == 0) continue;
        // The slot keeps only the upper half of the hash: rehash the word.
        const std::uint16_t* record = records_.data() + (slot & 0xFFFFFFFF) - 1;
        const std::string_view word(reinterpret_cast<const char*>(record + 1 + (record[0] >> 8)), record[0] & 0xFF);
        std::size_t i = hash(word) & mask;
        while (grown[i] != 0) i = (i + 1) & mask;
        grown[i] = slot;
    }
    slots_.swap(grown);
}

void word_cache::insert(std::string_view word, std::uint64_t hash, std::span<const symbol_id> ids) {
    if (entries_ == max_entries) clear();
    if (2 * (entries_ + 1) > slots_.size()) grow_index();
    const std::size_t units = word_record_units(word.size(), ids.size());
    if (records_.size() + units > records_.capacity())
        records_.reserve(std::min(max_entries * max_record_units, std::max<std::size_t>(4096, 2 * records_.capacity())));

    // Nothing below throws.
    const std::size_t offset = records_.size();
    records_.push_back(static_cast<std::uint16_t>(word.size() | (ids.size() << 8)));
    records_.insert(records_.end(), ids.begin(), ids.end());
    records_.resize(records_.size() + (word.size() + 1) / 2);
    std::memcpy(records_.data() + offset + 1 + ids.size(), word.data(), word.size());

    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (hash & ~std::uint64_t{0xFFFFFFFF}) | (offset + 1);
    ++entries_;
}

}  // namespace varnok
