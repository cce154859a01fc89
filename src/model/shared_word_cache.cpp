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
    : slots_(zeroed<slot>(slots)), records_(zeroed<std::uint16_t>(record_units)) {}

std::optional<std::span<const symbol_id>> shared_word_cache::find(const key& k) const noexcept {
    for (std::size_t i = probe_.home(k.hash);; i = probe_.next(i)) {
        slot& s = slots_[i];
        const std::uint8_t length = std::atomic_ref(s.length).load(std::memory_order_acquire);
        if (length == 0) return std::nullopt;
        if (length == busy || length != k.word.size() || s.head[0] != k.head[0] || s.head[1] != k.head[1] ||
            s.head[2] != k.head[2])
            continue;
        if (word_cache::in_slot(length, s.count)) return std::span<const symbol_id>(s.ids, s.count);
        const std::uint16_t* record = records_.get() + word_cache::record_of(s);
        const std::string_view tail = k.word.substr(std::min(k.word.size(), word_cache::head_bytes));
        if (std::memcmp(record + s.count, tail.data(), tail.size()) == 0)
            return std::span<const symbol_id>(record, s.count);
    }
}

void shared_word_cache::insert(const key& k, std::span<const symbol_id> ids) noexcept {
    // At most max_entries words, so at least half of the slots stay free and
    // every walk ends.
    if (entries_.fetch_add(1, std::memory_order_relaxed) >= max_entries) return;
    slot filled{static_cast<std::uint8_t>(k.word.size()), static_cast<std::uint8_t>(ids.size()), {},
                {k.head[0], k.head[1], k.head[2]}};
    if (word_cache::in_slot(k.word.size(), ids.size())) {
        std::copy(ids.begin(), ids.end(), filled.ids);
    } else {
        const auto offset = static_cast<std::uint32_t>(records_used_.fetch_add(
            word_cache::record_units(k.word.size(), ids.size()), std::memory_order_relaxed));
        std::uint16_t* record = records_.get() + offset;
        std::copy(ids.begin(), ids.end(), record);
        if (k.word.size() > word_cache::head_bytes)
            std::memcpy(record + ids.size(), k.word.data() + word_cache::head_bytes,
                        k.word.size() - word_cache::head_bytes);
        std::memcpy(filled.ids, &offset, sizeof offset);
    }
    for (std::size_t i = probe_.home(k.hash);; i = probe_.next(i)) {
        slot& s = slots_[i];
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
    slots_.reset(zeroed<slot>(slots));
    entries_.store(0, std::memory_order_relaxed);
    records_used_.store(0, std::memory_order_relaxed);
}

}  // namespace varnok
