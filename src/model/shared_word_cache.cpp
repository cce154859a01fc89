#include "model/shared_word_cache.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include <sys/mman.h>

namespace varnok {

namespace {

template <class T>
T* zeroed(std::size_t count) {
    void* p = std::calloc(count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

}  // namespace

// Slots are read before they are written, and on a page that was only read
// the first write faults again: while the process runs on several cores, the
// kernel then interrupts each of them to drop the page's old mapping. With
// 4 KiB pages that was half the kernel time of a batch on two threads. So the
// slots have a mapping of their own, with huge pages asked for: where the
// system lends them (and aligns a mapping this large to them, as Linux does
// from 6.7), the whole table takes a few such faults. As before, the mapping
// is zeroed and only the pages touched take memory.
shared_word_cache::slot* shared_word_cache::mapped_slots() {
    void* p = mmap(nullptr, slots_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)madvise(p, slots_bytes, MADV_HUGEPAGE);  // a hint: without it, pages of 4 KiB
    return static_cast<slot*>(p);
}

void shared_word_cache::unmap::operator()(slot* p) const noexcept { munmap(p, slots_bytes); }

shared_word_cache::shared_word_cache()
    : slots_(mapped_slots()), records_(zeroed<std::uint8_t>(word_cache::records_at_cap)) {}

std::optional<std::span<const symbol_id>> shared_word_cache::find(const key& k) const noexcept {
    for (std::size_t i = probe_.home(k.hash);; i = probe_.next(i)) {
        slot& s = slots_[i];
        const std::uint8_t length = std::atomic_ref(s.length).load(std::memory_order_acquire);
        if (length == 0) return std::nullopt;
        // A busy slot's length is none a word has.
        if (length != k.word.size() || s.hash != k.hash) continue;
        const std::uint8_t* record = records_.get() + s.record;
        if (word_cache::same_word(record, s.count, k.word)) return word_cache::ids_of(record, s.count);
    }
}

bool shared_word_cache::claim(room& mine, std::size_t size) noexcept {
    if (mine.cache != this || mine.fill != fill_) mine = room{this, fill_};
    // A full cache is seen without writing the counter.
    if (full()) return false;
    const std::uint32_t words = mine.block;
    const std::size_t bytes = std::max(size, words * block_bytes_a_word);
    const std::uint64_t before =
        used_.fetch_add(std::uint64_t{words} << entries_shift | bytes, std::memory_order_relaxed);
    // At most max_entries words, so at least half of the slots stay free and
    // every walk ends; and only records that fit the block of records.
    const std::size_t entries = entries_of(before);
    const std::size_t record = before & ((std::uint64_t{1} << entries_shift) - 1);
    if (entries >= max_entries || record + bytes > word_cache::records_at_cap) return false;
    mine.words = static_cast<std::uint32_t>(std::min<std::size_t>(words, max_entries - entries));
    mine.record = static_cast<std::uint32_t>(record);
    mine.record_end = static_cast<std::uint32_t>(record + bytes);
    mine.block = std::min(largest_block, 2 * words);
    return true;
}

void shared_word_cache::insert(const key& k, std::span<const symbol_id> ids, room& mine) noexcept {
    const std::size_t size = word_cache::record_bytes(k.word.size(), ids.size());
    if ((mine.cache != this || mine.fill != fill_ || mine.words == 0 || mine.record_end - mine.record < size) &&
        !claim(mine, size))
        return;
    const std::uint32_t record = mine.record;
    mine.record += static_cast<std::uint32_t>(size);
    --mine.words;
    word_cache::write_record(records_.get() + record, k.word, ids);
    for (std::size_t i = probe_.home(k.hash);; i = probe_.next(i)) {
        slot& s = slots_[i];
        std::uint8_t free = 0;
        if (std::atomic_ref(s.length).compare_exchange_strong(free, busy, std::memory_order_relaxed)) {
            s.hash = k.hash;
            s.record = record;
            s.count = static_cast<std::uint8_t>(ids.size());
            std::atomic_ref(s.length).store(static_cast<std::uint8_t>(k.word.size()), std::memory_order_release);
            return;
        }
    }
}

void shared_word_cache::clear() {
    slots_.reset(mapped_slots());
    used_.store(0, std::memory_order_relaxed);
    ++fill_;
}

}  // namespace varnok
