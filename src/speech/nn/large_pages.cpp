#include "speech/nn/large_pages.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace olvadin::speech::nn {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kCacheLine = 64;

}  // namespace

void* allocate_large(size_t bytes) {
    const size_t align = bytes >= kHugePage ? kHugePage : kCacheLine;
    void* p = nullptr;
    if (posix_memalign(&p, align, bytes) != 0) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only a hint: without transparent huge pages the buffer stays on small pages.
    if (align == kHugePage) (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

void release_large(void* p) noexcept { std::free(p); }

std::shared_ptr<void> WeightArena::allocate(size_t bytes) {
    constexpr size_t kChunk = 16 * kHugePage;
    bytes = (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
    if (bytes > kChunk / 4) {
        // A large tensor gets its own chunk rather than leaving most of a shared one unused.
        return {allocate_large(bytes), LargeDeleter()};
    }
    if (!chunk_ || used_ + bytes > size_) {
        chunk_ = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(allocate_large(kChunk)), LargeDeleter());
        used_ = 0;
        size_ = kChunk;
    }
    void* p = chunk_.get() + used_;
    used_ += bytes;
    return {chunk_, p};
}

#if defined(__linux__)
namespace {

size_t mapped_length(size_t bytes, bool huge) { return huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes; }

}  // namespace
#endif

void* map_pages(size_t bytes, bool huge) {
#if defined(__linux__)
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
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    (void)madvise(p, length, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#endif
    return p;
#else
    (void)huge;
    return std::aligned_alloc(kCacheLine, (bytes + kCacheLine - 1) / kCacheLine * kCacheLine);
#endif
}

void unmap_pages(void* p, size_t bytes, bool huge) noexcept {
#if defined(__linux__)
    munmap(p, mapped_length(bytes, huge));
#else
    (void)bytes;
    (void)huge;
    std::free(p);
#endif
}

Tensor empty_on_first_touch(const Shape& shape, DType type) {
#if defined(__linux__)
    const size_t bytes = static_cast<size_t>(element_count(shape)) * element_size(type);
    if (bytes == 0) return Tensor::empty(shape, type);
    // A huge page would make 2 MiB resident for the first byte written.
    void* p = map_pages(bytes, false);
    if (!p) throw std::bad_alloc();
    return Tensor::wrap(p, shape, type, std::shared_ptr<void>(p, [bytes](void* q) { unmap_pages(q, bytes, false); }));
#else
    return Tensor::empty(shape, type);
#endif
}

}  // namespace olvadin::speech::nn
