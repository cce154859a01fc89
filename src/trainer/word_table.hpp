// Distinct words: every distinct word of a corpus once, with its number of
// occurrences. The table is the seam between reading a corpus and learning
// merges: the reader fills it in one pass, and everything after that pass
// works on the distinct words alone, each occurrence weighing its word's
// count.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "model/open_addressing.hpp"
#include "model/types.hpp"

namespace varnok {

// The most symbols that the trainer's 32-bit signed node indices address.
inline constexpr std::size_t max_nodes = std::numeric_limits<std::int32_t>::max();

// Words with their counts, in the order they were added. A word is a
// non-empty run of symbol values other than the word separator. The trainer
// does not need the words to be distinct: a word added twice weighs the sum
// of its counts.
class word_table {
public:
    // symbol_limit: the most symbols the table may hold in all, at most
    // max_nodes.
    explicit word_table(std::size_t symbol_limit = max_nodes) : symbol_limit_(symbol_limit) {}

    std::size_t size() const noexcept { return counts_.size(); }
    std::span<const symbol_value> word(std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {symbols_.data() + begin, ends_[i] - begin};
    }
    std::uint64_t count(std::size_t i) const noexcept { return counts_[i]; }
    std::span<const std::uint64_t> counts() const noexcept { return counts_; }
    // Every word's symbols, back to back.
    std::span<const symbol_value> symbols() const noexcept { return symbols_; }

    // Makes room for this many words and symbols in all, up to the limit.
    void reserve(std::size_t words, std::size_t symbols) {
        ends_.reserve(words);
        counts_.reserve(words);
        symbols_.reserve(std::min(symbols, symbol_limit_));
    }
    // Appends a non-empty word occurring count times and returns its index.
    // Throws std::length_error, before changing anything, when the table
    // would then hold more symbols than its limit.
    std::size_t append(std::span<const symbol_value> word, std::uint64_t count);
    void add_occurrences(std::size_t i, std::uint64_t count) noexcept { counts_[i] += count; }

    // Throws the std::length_error of a table that would hold more than
    // symbol_limit symbols.
    [[noreturn]] static void refuse(std::size_t symbol_limit);

private:
    std::vector<symbol_value> symbols_;
    std::vector<std::size_t> ends_;
    std::vector<std::uint64_t> counts_;
    std::size_t symbol_limit_;
};

// Gathers the words of a symbol stream, fed value by value (or word by
// word), into a word_table: one hash lookup per word occurrence, one copy per distinct
// word. Lookups wait in small batches so that the memory they touch is
// fetched for the whole batch at once.
class word_counter {
public:
    explicit word_counter(std::size_t symbol_limit = max_nodes);

    // A value of the open word (not the word separator).
    void add(symbol_value value) {
        pending_symbols_.push_back(value);
        hash_ = (hash_ + value) * hash_multiplier;
    }
    // Closes the open word, if any.
    void end_word() {
        if (pending_symbols_.size() != open_start_) close_word();
    }
    // Takes a whole word that occurs count times, with no word open: how
    // tables counted apart are joined into one.
    void add_word(std::span<const symbol_value> word, std::uint64_t count) {
        for (const symbol_value value : word) add(value);
        close_word(count);
    }
    // Room in the index for this many distinct words, before the first
    // word: the index then does not grow (and rehash) until they are passed.
    void reserve(std::size_t words);
    // Closes the open word and hands over the table.
    word_table finish() &&;

private:
    static constexpr std::uint64_t hash_seed = 0x243F6A8885A308D3ULL;
    static constexpr std::uint64_t hash_multiplier = 0x9E3779B97F4A7C15ULL;
    static constexpr std::size_t batch_size = 16;

    // A slot of the index over the table's words; index 0 marks it empty.
    struct slot {
        std::uint32_t tag;     // the hash's low 32 bits
        std::uint32_t index;   // the word's index in the table, plus one
        std::uint32_t offset;  // where its symbols start in the table
        std::uint32_t length;
    };
    // A closed word waiting for its lookup.
    struct pending_word {
        std::uint64_t hash;
        std::size_t end;  // in pending_symbols_
        std::uint64_t count;
    };

    void close_word(std::uint64_t count = 1);
    void count_batch();
    void count(std::span<const symbol_value> word, std::uint64_t hash, std::uint64_t occurrences);
    void place(std::uint64_t hash, std::size_t index, std::size_t offset, std::size_t length);
    static std::uint64_t hash_of(std::span<const symbol_value> word);

    word_table table_;
    std::vector<slot> slots_;  // open addressing, at most half full
    linear_probe probe_;
    // The pending words' symbols back to back, then the open word's.
    std::vector<symbol_value> pending_symbols_;
    std::size_t open_start_ = 0;
    std::array<pending_word, batch_size> pending_;
    std::size_t pending_count_ = 0;
    std::uint64_t hash_ = hash_seed;
};

// The words of a symbol stream with their counts.
word_table count_words(std::span<const symbol_value> stream);

}  // namespace varnok
