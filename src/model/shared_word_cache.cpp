#include "model/shared_word_cache.hpp"

#include <new>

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
    : slots_(zeroed<word_slot>(slots)), records_(zeroed<std::uint16_t>(record_units)) {}

std::optional<std::span<const symbol_id>> shared_word_cache::find(const key& k) const noexcept {
    for (std::size_t i = probe_.home(k.hash);; i = probe_.next(i)) {
        word_slot& s = slots_[i];
        const std::uint8_t length = std::atomic_ref(s.length).load(std::memory_order_acquire);
        if (length == 0) return std::nullopt;
        if (length == busy) continue;
        if (const auto ids = s.ids_for(length, k, records_.get())) return ids;
    }
}

void shared_word_cache::insert(const key& k, std::span<const symbol_id> ids) noexcept {
    // At most max_entries words, so at least half of the slots stay free and
    // every walk ends.
    if (entries_.fetch_add(1, std::memory_order_relaxed) >= max_entries) return;
    std::uint32_t offset = 0;
    if (!word_slot::in_slot(k.word.size(), ids.size()))
        offset = static_cast<std::uint32_t>(records_used_.fetch_add(
            word_slot::record_units(k.word.size(), ids.size()), std::memory_order_relaxed));
    const word_slot filled = word_slot::of(k, ids, records_.get(), offset);
    for (std::size_t i = probe_.home(k.hash);; i = probe_.next(i)) {
        word_slot& s = slots_[i];
        std::uint8_t free = 0;
        if (std::atomic_ref(s.length).compare_exchange_strong(free, busy, std::memory_order_relaxed)) {
            s.count = filled.count;
            std::copy(std::begin(filled.ids), std::end(filled.ids), s.ids);
            std::copy(std::begin(filled.head), std::end(filled.head), s.head);
            std::atomic_ref(s.length).store(filled.length, std::memory_order_release);
            return;
        }
    }
}

void shared_word_cache::clear() {
    slots_.reset(zeroed<word_slot>(slots));
    entries_.store(0, std::memory_order_relaxed);
    records_used_.store(0, std::memory_order_relaxed);
}

}  // namespace varnok
