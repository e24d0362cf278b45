#include "speech/tensor/large_pages.h"

#include <new>

#include "platform/pages.h"

namespace olvadin::speech::nn {
namespace {

constexpr size_t kHugePage = platform::kHugePage;
constexpr size_t kCacheLine = 64;

}  // namespace

void* allocate_large(size_t bytes) {
    return platform::allocate_aligned(bytes, bytes >= kHugePage ? kHugePage : kCacheLine);
}

void release_large(void* p) noexcept { platform::free_aligned(p); }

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

Tensor empty_on_first_touch(const Shape& shape, DType type) {
    const size_t bytes = static_cast<size_t>(element_count(shape)) * element_size(type);
    if (bytes == 0) return Tensor::empty(shape, type);
    // A huge page would make 2 MiB resident for the first byte written.
    void* p = map_pages(bytes, false);
    if (!p) throw std::bad_alloc();
    return Tensor::wrap(p, shape, type, std::shared_ptr<void>(p, [bytes](void* q) { unmap_pages(q, bytes, false); }));
}

}  // namespace olvadin::speech::nn
