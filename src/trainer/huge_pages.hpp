// Memory for large tables, asking the system for huge pages, so that lookups
// spread over a large table do not miss the address cache too.
#pragma once

#include <cstddef>

namespace varnok {

void* allocate_huge(std::size_t bytes);
void free_huge(void* p, std::size_t bytes) noexcept;

template <class T>
struct huge_page_allocator {
    using value_type = T;
    huge_page_allocator() = default;
    template <class U>
    huge_page_allocator(const huge_page_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_huge(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { free_huge(p, n * sizeof(T)); }
    friend bool operator==(const huge_page_allocator&, const huge_page_allocator&) = default;
};

}  // namespace varnok
