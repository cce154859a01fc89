#include "model/word_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace varnok {

namespace {

// Words are read as little-endian numbers with the bytes past their end
// masked off; the masks below keep the first bytes on this byte order only.
static_assert(std::endian::native == std::endian::little);

// The n bytes (1 to 8) at p as a number padded with zero bytes; the bytes
// from p up to readable_end may be read.
std::uint64_t load(const char* p, std::size_t n, const char* readable_end) noexcept {
    std::uint64_t chunk = 0;
    if (readable_end - p >= 8) {
        std::memcpy(&chunk, p, 8);
        return n == 8 ? chunk : chunk & ((std::uint64_t{1} << (8 * n)) - 1);
    }
    std::memcpy(&chunk, p, n);
    return chunk;
}

}  // namespace

word_cache::key word_cache::key_of(std::string_view word, const char* readable_end) noexcept {
    // Each 8-byte piece is mixed in by a multiplication, which carries every
    // bit of it into the top bits (the home slot), and a fold of the top half
    // down, so that the next multiplication spreads it further; the length
    // tells apart words that differ only by trailing zero bytes.
    std::uint64_t hash = (word.size() + 1) * 0x9E3779B97F4A7C15ULL;
    const char* const p = word.data();
    for (std::size_t i = 0; i < word.size(); i += 8) {
        hash = (hash ^ load(p + i, std::min<std::size_t>(8, word.size() - i), readable_end)) * 0xBF58476D1CE4E5B9ULL;
        hash ^= hash >> 32;
    }
    return {word, hash * 0x94D049BB133111EBULL};
}

bool word_cache::same_word(const std::uint8_t* record, std::size_t count, std::string_view word) noexcept {
    return std::memcmp(record + 2 * count, word.data(), word.size()) == 0;
}

void word_cache::write_record(std::uint8_t* record, std::string_view word, std::span<const symbol_id> ids) noexcept {
    // A word whose characters all lack a token has no ids (and ids.data()
    // may then be null).
    if (!ids.empty()) std::memcpy(record, ids.data(), ids.size_bytes());
    std::memcpy(record + ids.size_bytes(), word.data(), word.size());
}

word_cache::word_cache() : slots_(first_slots), probe_(first_slots) {}

void word_cache::make_room(std::size_t text_bytes) {
    // Every word kept has at least one byte.
    const std::size_t words = std::min(max_entries, entries_ + std::min(text_bytes, max_entries));
    if (probe_.holds(words)) return;
    const std::size_t wanted = std::min(max_slots, std::bit_ceil(2 * words));
    rehash(
        slots_, probe_, wanted, [](const slot& s) { return s.hash; }, [](const slot& s) { return s.length != 0; });
}

std::optional<std::span<const symbol_id>> word_cache::find(const key& k) const noexcept {
    for (std::size_t i = probe_.home(k.hash);; i = probe_.next(i)) {
        const slot& s = slots_[i];
        if (s.length == 0) return std::nullopt;
        if (s.hash != k.hash || s.length != k.word.size()) continue;
        const std::uint8_t* record = records_.get() + s.record;
        if (same_word(record, s.count, k.word)) return ids_of(record, s.count);
    }
}

void word_cache::clear() noexcept {
    std::fill(slots_.begin(), slots_.end(), slot{});
    records_used_ = 0;
    entries_ = 0;
}

void word_cache::insert(const key& k, std::span<const symbol_id> ids) {
    if (entries_ == max_entries) clear();
    // The records' block grows by doubling, up to what the cap can need; a
    // large block is moved by remapping its pages, not by copying them.
    const std::size_t size = record_bytes(k.word.size(), ids.size());
    if (records_used_ + size > records_capacity_) {
        const std::size_t capacity =
            std::min(records_at_cap, std::max<std::size_t>({4096, 2 * records_capacity_, records_used_ + size}));
        void* grown = std::realloc(records_.get(), capacity);
        if (grown == nullptr) throw std::bad_alloc();
        (void)records_.release();
        records_.reset(static_cast<std::uint8_t*>(grown));
        records_capacity_ = capacity;
    }
    // Past half full, the table doubles first; a call that made room first
    // never gets here.
    if (!probe_.holds(entries_ + 1)) [[unlikely]]
        rehash(
            slots_, probe_, 2 * slots_.size(), [](const slot& s) { return s.hash; },
            [](const slot& s) { return s.length != 0; });
    // Nothing below throws.
    const auto record = static_cast<std::uint32_t>(records_used_);
    write_record(records_.get() + record, k.word, ids);
    records_used_ += size;
    slots_[probe_.seek(k.hash, [&](std::size_t i) { return slots_[i].length == 0; })] =
        slot{k.hash, record, static_cast<std::uint8_t>(k.word.size()), static_cast<std::uint8_t>(ids.size()), 0};
    ++entries_;
}

}  // namespace varnok
