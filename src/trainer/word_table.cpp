// Distinct words: the table and the counter that fills it. The counter
// hashes the open word as its values arrive. Closed words wait in a batch;
// the batch is looked up in three sweeps, so that the cache misses of one
// word overlap those of the others instead of following each other: the
// first asks for every word's home slot, the second for the symbols and the
// count that each home slot names, the third looks every word up in order.
// The order of the lookups, and so the table, is the same as one by one.
#include "trainer/word_table.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <string>

#include "trainer/symbol_stream.hpp"

namespace varnok {
namespace {

constexpr std::size_t initial_slots = 1 << 12;

// Spreads the word hash over all 64 bits (the last values of a word have
// only reached the upper bits).
std::uint64_t finish_hash(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

void word_table::refuse(std::size_t symbol_limit) {
    throw std::length_error("corpus too large: its distinct words hold more than " + std::to_string(symbol_limit) +
                            " symbols, which the trainer cannot index");
}

std::size_t word_table::append(std::span<const symbol_value> word, std::uint64_t count) {
    if (word.size() > symbol_limit_ - symbols_.size()) refuse(symbol_limit_);
    symbols_.insert(symbols_.end(), word.begin(), word.end());
    ends_.push_back(symbols_.size());
    counts_.push_back(count);
    return counts_.size() - 1;
}

word_counter::word_counter(std::size_t symbol_limit)
    : table_(symbol_limit), slots_(initial_slots), probe_(initial_slots) {}

void word_counter::reserve(std::size_t words) {
    assert(table_.size() == 0 && pending_symbols_.empty());
    std::size_t slot_count = slots_.size();
    while (!linear_probe(slot_count).holds(words)) slot_count *= 2;
    if (slot_count != slots_.size()) {
        std::vector<slot>(slot_count).swap(slots_);
        probe_ = linear_probe(slot_count);
    }
}

std::uint64_t word_counter::hash_of(std::span<const symbol_value> word) {
    std::uint64_t h = hash_seed;
    for (const symbol_value value : word) h = (h + value) * hash_multiplier;
    return finish_hash(h);
}

void word_counter::close_word(std::uint64_t count) {
    const std::uint64_t hash = finish_hash(hash_);
    hash_ = hash_seed;
    __builtin_prefetch(&slots_[probe_.home(hash)]);
    pending_[pending_count_++] = {hash, pending_symbols_.size(), count};
    open_start_ = pending_symbols_.size();
    if (pending_count_ == batch_size) count_batch();
}

void word_counter::count_batch() {
    const auto* const table_symbols = table_.symbols().data();
    for (std::size_t k = 0; k < pending_count_; ++k) {
        const slot& s = slots_[probe_.home(pending_[k].hash)];
        if (s.index != 0 && s.tag == static_cast<std::uint32_t>(pending_[k].hash)) {
            __builtin_prefetch(table_symbols + s.offset);
            __builtin_prefetch(table_.counts().data() + (s.index - 1));
        }
    }
    std::size_t begin = 0;
    for (std::size_t k = 0; k < pending_count_; ++k) {
        count({pending_symbols_.data() + begin, pending_[k].end - begin}, pending_[k].hash, pending_[k].count);
        begin = pending_[k].end;
    }
    pending_count_ = 0;
    pending_symbols_.clear();
    open_start_ = 0;
}

void word_counter::place(std::uint64_t hash, std::size_t index, std::size_t offset, std::size_t length) {
    const std::size_t at = probe_.seek(hash, [&](std::size_t i) { return slots_[i].index == 0; });
    slots_[at] = {static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(index + 1),
                  static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
}

void word_counter::count(std::span<const symbol_value> word, std::uint64_t hash, std::uint64_t occurrences) {
    const auto tag = static_cast<std::uint32_t>(hash);
    const symbol_value* const symbols = table_.symbols().data();
    const slot& found = slots_[probe_.seek(hash, [&](std::size_t i) {
        const slot& s = slots_[i];
        return s.index == 0 ||
               (s.tag == tag && s.length == word.size() && std::equal(word.begin(), word.end(), symbols + s.offset));
    })];
    if (found.index != 0) {
        table_.add_occurrences(found.index - 1, occurrences);
        return;
    }
    // A new word; past half full, the index doubles first.
    if (!probe_.holds(table_.size() + 1)) {
        std::vector<slot>(2 * slots_.size()).swap(slots_);
        probe_ = linear_probe(slots_.size());
        std::size_t offset = 0;
        for (std::size_t index = 0; index < table_.size(); ++index) {
            const auto known = table_.word(index);
            place(hash_of(known), index, offset, known.size());
            offset += known.size();
        }
    }
    const std::size_t offset = table_.symbols().size();
    place(hash, table_.append(word, occurrences), offset, word.size());
}

word_table word_counter::finish() && {
    end_word();
    count_batch();
    return std::move(table_);
}

word_table count_words(std::span<const symbol_value> stream) {
    word_counter counter;
    for (const symbol_value value : stream) {
        if (value == word_separator)
            counter.end_word();
        else
            counter.add(value);
    }
    return std::move(counter).finish();
}

}  // namespace varnok
