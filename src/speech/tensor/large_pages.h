// Large buffers on 2 MiB pages for what lives long and is read again and again: the weights and
// the scratch buffers reused from call to call. The kernel backs a buffer with huge pages only
// where asked (transparent huge pages in "madvise" mode, Debian's default), so these ask.
// Tensors' large blocks are mapped by map_pages() (nn/tensor.cpp), also on huge pages: they are
// mapped afresh every window, and there huge pages fault in faster at the same peak memory.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/pages.h"
#include "speech/tensor/tensor.h"

namespace olvadin::speech::nn {

// Memory for at least `bytes`, 64-byte aligned; at or above 2 MiB also 2 MiB aligned and
// advised for huge pages. Throws std::bad_alloc. Release with release_large().
void* allocate_large(size_t bytes);
void release_large(void* p) noexcept;

struct LargeDeleter {
    void operator()(void* p) const noexcept { release_large(p); }
};
template <typename T>
using LargeBuffer = std::unique_ptr<T[], LargeDeleter>;

template <typename T>
LargeBuffer<T> make_large(size_t count) {
    return LargeBuffer<T>(static_cast<T*>(allocate_large(count * sizeof(T))));
}

// A buffer that only grows, for scratch reused across calls.
template <typename T>
class GrowingBuffer {
public:
    T* get(size_t count) {
        if (count > capacity_) {
            data_ = make_large<T>(count);
            capacity_ = count;
        }
        return data_.get();
    }

private:
    LargeBuffer<T> data_;
    size_t capacity_ = 0;
};

// Hands out memory for weights that live as long as their network, packed into shared
// huge-page chunks: one 2 MiB page per small layer would waste most of it.
class WeightArena {
public:
    // 64-byte aligned; the memory lives while any pointer from the same chunk does.
    std::shared_ptr<void> allocate(size_t bytes);

    // Working memory for building one layer at a time, valid until the next call: the layers
    // reuse one buffer instead of each faulting in fresh pages of its own.
    void* scratch(size_t bytes) { return scratch_.get(bytes); }
    // Lets the working memory go once every layer is built.
    void release_scratch() { scratch_ = {}; }

private:
    std::shared_ptr<unsigned char> chunk_;
    size_t used_ = 0, size_ = 0;
    GrowingBuffer<unsigned char> scratch_;
};

// Anonymous page-aligned memory of the caller's own (platform/pages.h).
using platform::map_pages;
using platform::unmap_pages;

// An uninitialised tensor on small pages that the system provides one by one as they are
// first touched: for a buffer sized for the longest case of which most runs use a part.
Tensor empty_on_first_touch(const Shape& shape, DType type);

}  // namespace olvadin::speech::nn
