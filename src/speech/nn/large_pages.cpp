#include "speech/nn/large_pages.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace olvadin::speech::nn {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kCacheLine = 64;

class LargePageAllocator final : public c10::Allocator {
public:
    c10::DataPtr allocate(size_t bytes) const override {
        // LibTorch asks for zero bytes for empty tensors; a real pointer keeps it simple.
        void* p = allocate_large(bytes == 0 ? 1 : bytes);
        return {p, p, &release_large, c10::Device(c10::DeviceType::CPU)};
    }
    c10::DeleterFnPtr raw_deleter() const override { return &release_large; }
};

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

void use_large_pages_for_tensors() {
    static LargePageAllocator allocator;
    // Above the priority of LibTorch's own registration, so a later default cannot replace it.
    c10::SetCPUAllocator(&allocator, 1);
}

}  // namespace olvadin::speech::nn
