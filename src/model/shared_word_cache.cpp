#include "model/shared_word_cache.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace varnok {

namespace {

template <class T>
T* zeroed(std::size_t count) {
    void* p = std::calloc(count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

}  // namespace

shared_word_cache::shared_word_cache()
    : slots_(zeroed<slot>(slots)), records_(zeroed<std::uint8_t>(word_cache::records_at_cap)) {}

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

void shared_word_cache::insert(const key& k, std::span<const symbol_id> ids) noexcept {
    // At most max_entries words, so at least half of the slots stay free and
    // every walk ends. A full cache is seen without writing the counter.
    if (full()) return;
    const std::size_t size = word_cache::record_bytes(k.word.size(), ids.size());
    const std::uint64_t before =
        used_.fetch_add(std::uint64_t{1} << entries_shift | size, std::memory_order_relaxed);
    if (entries_of(before) >= max_entries) return;
    const auto record = static_cast<std::uint32_t>(before & ((std::uint64_t{1} << entries_shift) - 1));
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
    slots_.reset(zeroed<slot>(slots));
    used_.store(0, std::memory_order_relaxed);
}

}  // namespace varnok
