#include "model/word_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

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

std::uint64_t add(std::uint64_t hash, std::uint64_t chunk) noexcept {
    hash = (hash ^ chunk) * 0xBF58476D1CE4E5B9ULL;
    return hash ^ (hash >> 31);
}

// The hash of a word from its length, its head and its bytes past the head.
std::uint64_t word_hash(std::size_t length, const std::uint64_t (&head)[3], std::string_view tail) noexcept {
    std::uint64_t hash = (length + 1) * 0x9E3779B97F4A7C15ULL;
    for (const std::uint64_t chunk : head) hash = add(hash, chunk);
    for (std::size_t i = 0; i < tail.size(); i += 8)
        hash = add(hash, load(tail.data() + i, std::min<std::size_t>(8, tail.size() - i), tail.data() + tail.size()));
    return hash * 0x94D049BB133111EBULL;
}

}  // namespace

word_cache::key word_cache::key_of(std::string_view word, const char* readable_end) noexcept {
    key k{word, {0, 0, 0}, 0};
    const std::size_t in_head = std::min(word.size(), head_bytes);
    for (std::size_t i = 0; i < in_head; i += 8)
        k.head[i / 8] = load(word.data() + i, std::min<std::size_t>(8, in_head - i), readable_end);
    k.hash = word_hash(word.size(), k.head, word.substr(in_head));
    return k;
}

std::uint32_t word_cache::record_of(const slot& s) noexcept {
    std::uint32_t offset;
    std::memcpy(&offset, s.ids, sizeof offset);
    return offset;
}

word_cache::word_cache() : slots_(first_slots), probe_(first_slots) {}

std::uint64_t word_cache::hash_of(const slot& s) const noexcept {
    std::string_view tail;
    if (s.length > head_bytes)
        tail = std::string_view(reinterpret_cast<const char*>(records_.data() + record_of(s) + s.count),
                                s.length - head_bytes);
    return word_hash(s.length, s.head, tail);
}

std::optional<std::span<const symbol_id>> word_cache::find(const key& k) const noexcept {
    for (std::size_t i = probe_.home(k.hash);; i = probe_.next(i)) {
        const slot& s = slots_[i];
        if (s.length == 0) return std::nullopt;
        if (s.length != k.word.size() || s.head[0] != k.head[0] || s.head[1] != k.head[1] || s.head[2] != k.head[2])
            continue;
        if (in_slot(s.length, s.count)) return std::span<const symbol_id>(s.ids, s.count);
        const std::uint16_t* record = records_.data() + record_of(s);
        const std::string_view tail = k.word.substr(std::min(k.word.size(), head_bytes));
        if (std::memcmp(record + s.count, tail.data(), tail.size()) == 0)
            return std::span<const symbol_id>(record, s.count);
    }
}

void word_cache::clear() noexcept {
    std::fill(slots_.begin(), slots_.end(), slot{});
    records_.clear();
    entries_ = 0;
}

void word_cache::insert(const key& k, std::span<const symbol_id> ids) {
    if (entries_ == max_entries) clear();
    // Past half full, the table doubles first.
    if (!probe_.holds(entries_ + 1))
        rehash(
            slots_, probe_, 2 * slots_.size(), [&](const slot& s) { return hash_of(s); },
            [](const slot& s) { return s.length != 0; });
    slot s{static_cast<std::uint8_t>(k.word.size()), static_cast<std::uint8_t>(ids.size()), {}, {k.head[0], k.head[1], k.head[2]}};
    if (in_slot(k.word.size(), ids.size())) {
        std::copy(ids.begin(), ids.end(), s.ids);
    } else {
        const std::size_t units = record_units(k.word.size(), ids.size());
        if (records_.size() + units > records_.capacity())
            records_.reserve(
                std::min(max_entries * max_record_units, std::max<std::size_t>(4096, 2 * records_.capacity())));
        // Nothing below throws: the room is reserved.
        const auto offset = static_cast<std::uint32_t>(records_.size());
        records_.insert(records_.end(), ids.begin(), ids.end());
        records_.resize(records_.size() + units - ids.size());
        if (k.word.size() > head_bytes)
            std::memcpy(records_.data() + offset + ids.size(), k.word.data() + head_bytes, k.word.size() - head_bytes);
        std::memcpy(s.ids, &offset, sizeof offset);
    }
    slots_[probe_.seek(k.hash, [&](std::size_t i) { return slots_[i].length == 0; })] = s;
    ++entries_;
}

}  // namespace varnok
