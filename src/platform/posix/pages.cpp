#include "platform/pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace olvadin::platform {
namespace {

size_t mapped_length(size_t bytes, bool huge) { return huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes; }

void advise(void* p, size_t bytes, bool huge) {
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    (void)madvise(p, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
    (void)p, (void)bytes, (void)huge;
#endif
}

}  // namespace

void* map_pages(size_t bytes, bool huge) {
    const size_t length = mapped_length(bytes, huge);
    // Huge pages only fill whole, aligned 2 MiB ranges; the system places a mapping anywhere,
    // which left up to 4 MiB of each block on small pages: a fault per 4 KiB, each window.
    // So the mapping starts on a boundary and ends on one (the last page's unused part is
    // only resident once that page is).
    const size_t slack = huge ? kHugePage : 0;
    void* raw = mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto* first = static_cast<unsigned char*>(raw);
    auto* p = first;
    if (huge) {
        // The slack before the boundary and what is left of it after the block go back.
        const size_t before = (kHugePage - reinterpret_cast<uintptr_t>(first) % kHugePage) % kHugePage;
        p = first + before;
        if (before > 0) munmap(first, before);
        if (slack > before) munmap(p + length, slack - before);
    }
    advise(p, length, huge);
    return p;
}

void unmap_pages(void* p, size_t bytes, bool huge) noexcept { munmap(p, mapped_length(bytes, huge)); }

void* allocate_aligned(size_t bytes, size_t align) {
    void* p = nullptr;
    if (posix_memalign(&p, align, bytes) != 0) throw std::bad_alloc();
    // Only a hint: without transparent huge pages the buffer stays on small pages.
    if (align >= kHugePage) advise(p, bytes, true);
    return p;
}

void free_aligned(void* p) noexcept { std::free(p); }

void trim_heap() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace olvadin::platform
