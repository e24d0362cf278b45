#include "platform/pages.h"

#include "platform/windows/win32.h"

#include <malloc.h>

#include <cstdint>
#include <new>

namespace olvadin::platform {

// Large pages need the "lock pages in memory" privilege, which ordinary accounts lack, so
// `huge` only keeps the 2 MiB alignment of the contract here. It costs no memory: the slack
// around the aligned block is reserved address space, never committed.
void* map_pages(size_t bytes, bool huge) {
    if (bytes == 0) return nullptr;
    if (!huge) return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (bytes > SIZE_MAX - kHugePage) return nullptr;
    // A reservation starts on a 64 KiB boundary; 2 MiB more than asked holds an aligned block.
    void* reserved = VirtualAlloc(nullptr, bytes + kHugePage, MEM_RESERVE, PAGE_READWRITE);
    if (reserved == nullptr) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t aligned = (first + kHugePage - 1) / kHugePage * kHugePage;
    void* p = VirtualAlloc(reinterpret_cast<void*>(aligned), bytes, MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) VirtualFree(reserved, 0, MEM_RELEASE);
    return p;
}

void unmap_pages(void* p, size_t, bool) noexcept {
    if (p == nullptr) return;
    // A huge block starts inside its reservation; the system knows where that begins.
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(p, &info, sizeof info) == 0) return;
    VirtualFree(info.AllocationBase, 0, MEM_RELEASE);
}

void* allocate_aligned(size_t bytes, size_t align) {
    // Windows has no huge-page hint for heap memory: the alignment is all there is to give.
    void* p = _aligned_malloc(bytes != 0 ? bytes : 1, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void free_aligned(void* p) noexcept { _aligned_free(p); }

void trim_heap() noexcept {
    // The C runtime's malloc heap, then the process heap; both give back what they can.
    _heapmin();
    HeapCompact(GetProcessHeap(), 0);
}

}  // namespace olvadin::platform
