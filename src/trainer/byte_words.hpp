// Distinct byte words: the corpus loader counts the words of a corpus by
// their UTF-8 bytes, so that a word met again costs a hash and a comparison
// and no decoding. A word is decoded when it is first met, which validates
// it and gives the number of stream values it stands for, and once more when
// the table of distinct words is handed over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/open_addressing.hpp"
#include "trainer/huge_pages.hpp"
#include "trainer/word_table.hpp"

namespace varnok {

// Bytes that may be read past the end of a word's buffer: words are loaded
// eight bytes at a time.
inline constexpr std::size_t word_read_slack = 16;

class byte_word_counter {
public:
    byte_word_counter();

    // Takes one occurrence of the word [begin, end), marked when a
    // whitespace character stands before it (its symbols then start with the
    // space marker): without the bytes TAB, LF, CR, SPACE and NUL, non-empty
    // unless marked, and readable up to word_read_slack bytes past limit.
    // A frequent word is counted at once; the others wait in a small batch,
    // so that the table's cache misses for them overlap, and their bytes
    // must stay in place until flush. Returns the number of stream values
    // that the bytes of the words counted by this call give.
    std::uint64_t add(const char* begin, const char* end, bool marked, const char* limit);
    // Counts the waiting words in the order they came and returns the
    // number of stream values their bytes give. A word met for the first
    // time is decoded with utfcpp's validating decoder, which reads no
    // further than limit, and throws its errors.
    std::uint64_t flush(const char* limit);

    // The words of the symbol stream with their counts, once none waits.
    // Two byte words can give the same symbols (code points above U+FFFF
    // keep their low 16 bits), and one byte word several words (such a code
    // point can fall on a separator or a whitespace value): the table may
    // then hold a word more than once, which weighs the sum of its counts.
    word_table finish() &&;

private:
    static constexpr std::size_t batch_size = 16;
    static constexpr std::uint16_t marked_shape = 32;

    // A word of at most 16 bytes, held in the slot, zero-padded.
    struct short_slot {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::uint64_t count = 0;
        std::uint16_t shape = 0;   // the length, plus marked_shape if marked; 0 marks an empty slot
        std::uint16_t values = 0;  // stream values its bytes give
        std::uint32_t order = 0;   // among the distinct words, by first occurrence
    };
    // A longer word, its bytes in one of long_blocks_.
    struct long_slot {
        std::uint64_t hash = 0;
        const char* bytes = nullptr;
        std::size_t length = 0;  // 0 marks an empty slot
        std::uint64_t values = 0;
        std::uint64_t count = 0;
        std::size_t order = 0;
        bool marked = false;
    };
    // A short word of the small cache in front of short_slots_: the slot
    // that holds it there and the occurrences not yet added to that slot.
    struct hot_word {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::uint16_t shape = 0;  // 0 marks an empty entry
        std::uint16_t values = 0;
        std::uint32_t slot = 0;
        std::uint32_t pending = 0;
    };
    // A word waiting to be counted: its bytes, and for a short word its
    // blocks, which the hash comes from.
    struct waiting_word {
        const char* begin;
        std::size_t length;
        std::uint64_t hash;
        std::uint64_t low;
        std::uint64_t high;
        std::uint16_t shape;
        bool marked;
    };

    std::uint64_t count_short(const waiting_word& word, const char* limit);
    std::uint64_t count_long(const waiting_word& word, const char* limit);
    const char* keep_long(const waiting_word& word);
    void admit_new_word() const;
    void cool_down(std::size_t entries);

    std::vector<short_slot, huge_page_allocator<short_slot>> short_slots_;  // open addressing, at most half full
    std::size_t short_size_ = 0;
    linear_probe short_probe_;
    std::vector<hot_word> hot_;  // direct-mapped by the hash's low bits, a power of two
    std::vector<long_slot> long_slots_;
    std::size_t long_size_ = 0;
    linear_probe long_probe_;
    // The longer words' bytes, back to back in blocks that never move.
    std::vector<std::unique_ptr<char[]>> long_blocks_;
    char* long_free_ = nullptr;
    std::size_t long_block_room_ = 0;
    std::array<waiting_word, batch_size> waiting_;
    std::size_t waiting_count_ = 0;
};

}  // namespace varnok
