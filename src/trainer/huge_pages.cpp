// Huge pages: an allocation of at least one huge page is aligned to them and
// rounded up, and the system is asked to back it with them (a hint, which
// it may not follow); a smaller one is an ordinary allocation.
#include "trainer/huge_pages.hpp"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace varnok {
namespace {

constexpr std::size_t huge_page = 2u << 20;

}  // namespace

void* allocate_huge(std::size_t bytes) {
    if (bytes < huge_page) return ::operator new(bytes);
    const std::size_t rounded = (bytes + huge_page - 1) & ~(huge_page - 1);
    void* p = std::aligned_alloc(huge_page, rounded);
    if (p == nullptr) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void free_huge(void* p, std::size_t bytes) noexcept {
    if (bytes < huge_page)
        ::operator delete(p);
    else
        std::free(p);
}

}  // namespace varnok
