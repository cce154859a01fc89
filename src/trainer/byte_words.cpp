// Distinct byte words: two open-addressing tables, one for words of at most
// 16 bytes, which live in their slots as two zero-padded 64-bit blocks (one
// load of a slot finds and compares the word), and one for longer words,
// whose bytes lie back to back in blocks of 1 MiB that never move (nothing is
// copied as they grow). Most words of real text are
// short, and most occurrences are of a few thousand frequent words: a small
// direct-mapped cache of short words counts those without touching the
// table, whose slots are spread over many pages. A word the cache misses
// waits for its table slot, which is fetched meanwhile.
#include "trainer/byte_words.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>

#include "trainer/symbol_stream.hpp"

namespace varnok {
namespace {

static_assert(std::endian::native == std::endian::little, "words are read as little-endian 64-bit blocks");

constexpr std::size_t initial_slots = 1 << 8;
constexpr std::size_t long_block_bytes = 1 << 20;
// The cache has as many entries as the short words' table has slots, up to
// this many (256 KiB, which the core's second-level cache holds).
constexpr std::size_t max_hot_words = 1 << 13;
constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;

std::uint64_t load(const char* p) {
    std::uint64_t block;
    std::memcpy(&block, p, sizeof block);
    return block;
}

// The first n bytes at p (n at most 8), the others zero.
std::uint64_t load_prefix(const char* p, std::size_t n) {
    const std::uint64_t block = load(p);
    return n >= 8 ? block : block & ((std::uint64_t{1} << (8 * n)) - 1);
}

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    return h;
}

std::uint64_t short_hash(std::uint64_t low, std::uint64_t high, std::uint16_t shape) {
    return mix(low * multiplier + (high ^ shape) * 0xC2B2AE3D27D4EB4FULL);
}

// Two lanes of 8 bytes, so that their multiplications overlap.
std::uint64_t long_hash(const char* begin, std::size_t length, bool marked) {
    std::uint64_t h = length * 2 + (marked ? 1 : 0);
    std::uint64_t g = 0;
    std::size_t at = 0;
    for (; at + 16 <= length; at += 16) {
        h = std::rotl((h ^ load(begin + at)) * multiplier, 29);
        g = std::rotl((g ^ load(begin + at + 8)) * 0xC2B2AE3D27D4EB4FULL, 31);
    }
    for (; at < length; at += 8) h = std::rotl((h ^ load_prefix(begin + at, length - at)) * multiplier, 29);
    return mix(h ^ g * 0xD6E8FEB86659FD93ULL);
}

bool is_ascii(const char* begin, std::size_t length) {
    std::uint64_t seen = 0;
    for (std::size_t at = 0; at < length; at += 8) seen |= load_prefix(begin + at, length - at);
    return (seen & high_bits) == 0;
}

// The stream values of a word, which the decoder validates.
std::uint64_t stream_length(const char* begin, const char* end, const char* limit) {
    std::uint64_t values = 0;
    for (const char* p = begin; p < end;) values += stream_length_of(next_value(p, limit));
    return values;
}

}  // namespace

byte_word_counter::byte_word_counter()
    : short_slots_(initial_slots),
      short_probe_(initial_slots),
      hot_(initial_slots),
      long_slots_(initial_slots),
      long_probe_(initial_slots) {}

std::uint64_t byte_word_counter::add(const char* begin, const char* end, bool marked, const char* limit) {
    const auto length = static_cast<std::size_t>(end - begin);
    waiting_word& word = waiting_[waiting_count_];
    if (length > 16) {
        const std::uint64_t hash = long_hash(begin, length, marked);
        __builtin_prefetch(&long_slots_[long_probe_.home(hash)]);
        word = {begin, length, hash, 0, 0, 0, marked};
    } else {
        const std::uint64_t low = load_prefix(begin, length);
        const std::uint64_t high = length > 8 ? load_prefix(begin + 8, length - 8) : 0;
        const auto shape = static_cast<std::uint16_t>(length + (marked ? marked_shape : 0));
        const std::uint64_t hash = short_hash(low, high, shape);
        hot_word& hot = hot_[hash & (hot_.size() - 1)];
        if (hot.low == low && hot.high == high && hot.shape == shape) {
            if (++hot.pending == UINT32_MAX) {
                short_slots_[hot.slot].count += hot.pending;
                hot.pending = 0;
            }
            return hot.values;
        }
        __builtin_prefetch(&short_slots_[short_probe_.home(hash)]);
        if (hot.shape != 0) __builtin_prefetch(&short_slots_[hot.slot]);
        word = {begin, length, hash, low, high, shape, marked};
    }
    return ++waiting_count_ == batch_size ? flush(limit) : 0;
}

std::uint64_t byte_word_counter::flush(const char* limit) {
    std::uint64_t values = 0;
    for (std::size_t k = 0; k < waiting_count_; ++k) {
        const waiting_word& word = waiting_[k];
        values += word.length > 16 ? count_long(word, limit) : count_short(word, limit);
    }
    waiting_count_ = 0;
    return values;
}

// Adds the cache's occurrences to the table and starts an empty cache of
// the given number of entries.
void byte_word_counter::cool_down(std::size_t entries) {
    for (const hot_word& hot : hot_)
        if (hot.shape != 0) short_slots_[hot.slot].count += hot.pending;
    std::vector<hot_word>(entries).swap(hot_);
}

std::uint64_t byte_word_counter::count_short(const waiting_word& word, const char* limit) {
    {
        // The word may have entered the cache since it began to wait.
        const hot_word& hot = hot_[word.hash & (hot_.size() - 1)];
        if (hot.low == word.low && hot.high == word.high && hot.shape == word.shape) {
            ++short_slots_[hot.slot].count;
            return hot.values;
        }
    }
    std::size_t i = short_probe_.seek(word.hash, [&](std::size_t at) {
        const short_slot& s = short_slots_[at];
        return s.shape == 0 || (s.low == word.low && s.high == word.high && s.shape == word.shape);
    });
    if (short_slots_[i].shape == 0) {
        // A new word; past half full, the table doubles first: its slots
        // move, so the cache hands its counts over and starts afresh.
        admit_new_word();
        const std::uint64_t values = ((word.low | word.high) & high_bits) == 0
                                         ? word.length
                                         : stream_length(word.begin, word.begin + word.length, limit);
        if (!short_probe_.holds(short_size_ + 1)) {
            cool_down(std::min(2 * short_slots_.size(), max_hot_words));
            rehash(
                short_slots_, short_probe_, 2 * short_slots_.size(),
                [](const short_slot& s) { return short_hash(s.low, s.high, s.shape); },
                [](const short_slot& s) { return s.shape != 0; });
            i = short_probe_.seek(word.hash, [&](std::size_t at) { return short_slots_[at].shape == 0; });
        }
        short_slots_[i] = {word.low, word.high, 0, word.shape, static_cast<std::uint16_t>(values),
                           static_cast<std::uint32_t>(short_size_ + long_size_)};
        ++short_size_;
    }
    // The word takes the cache entry, whose previous word hands its count over.
    hot_word& hot = hot_[word.hash & (hot_.size() - 1)];
    if (hot.shape != 0) short_slots_[hot.slot].count += hot.pending;
    const short_slot& s = short_slots_[i];
    hot = {s.low, s.high, s.shape, s.values, static_cast<std::uint32_t>(i), 1};
    return s.values;
}

std::uint64_t byte_word_counter::count_long(const waiting_word& word, const char* limit) {
    std::size_t i = long_probe_.seek(word.hash, [&](std::size_t at) {
        const long_slot& s = long_slots_[at];
        return s.length == 0 || (s.hash == word.hash && s.length == word.length && s.marked == word.marked &&
                                 std::memcmp(s.bytes, word.begin, word.length) == 0);
    });
    if (long_slots_[i].length != 0) {
        ++long_slots_[i].count;
        return long_slots_[i].values;
    }
    admit_new_word();
    const std::uint64_t values = is_ascii(word.begin, word.length)
                                     ? word.length
                                     : stream_length(word.begin, word.begin + word.length, limit);
    if (!long_probe_.holds(long_size_ + 1)) {
        rehash(
            long_slots_, long_probe_, 2 * long_slots_.size(), [](const long_slot& s) { return s.hash; },
            [](const long_slot& s) { return s.length != 0; });
        i = long_probe_.seek(word.hash, [&](std::size_t at) { return long_slots_[at].length == 0; });
    }
    long_slots_[i] = {word.hash, keep_long(word), word.length, values, 1, short_size_ + long_size_, word.marked};
    ++long_size_;
    return values;
}

// The trainer indexes at most max_nodes symbols, and all but a few distinct
// words give one at least: no more words than that are taken, which also
// keeps their order numbers in 32 bits.
void byte_word_counter::admit_new_word() const {
    if (short_size_ + long_size_ >= max_nodes) word_table::refuse(max_nodes);
}

// A copy of a new long word's bytes, in the last block or a new one.
const char* byte_word_counter::keep_long(const waiting_word& word) {
    if (word.length > long_block_room_) {
        const std::size_t size = std::max(word.length, long_block_bytes);
        long_blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        long_free_ = long_blocks_.back().get();
        long_block_room_ = size;
    }
    char* const kept = long_free_;
    std::memcpy(kept, word.begin, word.length);
    long_free_ += word.length;
    long_block_room_ -= word.length;
    return kept;
}

word_table byte_word_counter::finish() && {
    assert(waiting_count_ == 0);
    cool_down(0);
    word_table table;
    std::vector<symbol_value> word;
    const auto close = [&](std::uint64_t count) {
        if (!word.empty()) table.append(word, count);
        word.clear();
    };
    // The stream rule on one word's bytes, validated when it was first met.
    const auto add = [&](const char* begin, const char* end, bool marked, std::uint64_t count) {
        if (marked) word.push_back(space_marker);
        for (const char* p = begin; p < end;) {
            const symbol_value value = next_value(p, end);
            if (value == word_separator) {
                close(count);
            } else if (is_whitespace(value)) {
                close(count);
                word.push_back(space_marker);
            } else {
                word.push_back(value);
            }
        }
        close(count);
    };
    // The words in the order they first came, as the corpus lays them out:
    // for each, its slot's index, times two, plus one for a long word.
    // The table gets room at once: a word's symbols are at most its
    // stream values and a marker.
    std::vector<std::size_t> by_order(short_size_ + long_size_);
    std::size_t symbols = by_order.size();
    for (std::size_t i = 0; i < short_slots_.size(); ++i) {
        if (short_slots_[i].shape == 0) continue;
        by_order[short_slots_[i].order] = 2 * i;
        symbols += short_slots_[i].values;
    }
    for (std::size_t i = 0; i < long_slots_.size(); ++i) {
        if (long_slots_[i].length == 0) continue;
        by_order[long_slots_[i].order] = 2 * i + 1;
        symbols += long_slots_[i].values;
    }
    table.reserve(by_order.size(), symbols);
    for (const std::size_t place : by_order) {
        if (place % 2 == 0) {
            const short_slot& s = short_slots_[place / 2];
            char bytes[16];
            std::memcpy(bytes, &s.low, 8);
            std::memcpy(bytes + 8, &s.high, 8);
            add(bytes, bytes + (s.shape & (marked_shape - 1)), (s.shape & marked_shape) != 0, s.count);
        } else {
            const long_slot& s = long_slots_[place / 2];
            add(s.bytes, s.bytes + s.length, s.marked, s.count);
        }
    }
    return table;
}

}  // namespace varnok
