// Memory straight from the system, for buffers large enough that where their pages come from
// matters: page-aligned mappings, optionally on 2 MiB pages where the system gives them to
// any process (Linux's transparent huge pages; Windows keeps large pages for privileged
// accounts, so there they are never asked for).
#pragma once

#include <cstddef>

namespace olvadin::platform {

constexpr size_t kHugePage = size_t{2} << 20;

// Anonymous, zeroed, page-aligned memory of at least `bytes`; with `huge`, 2 MiB aligned and on
// huge pages where the system has them (a hint). nullptr when there is none. Given back whole
// by unmap_pages() with the same `bytes` and `huge`.
void* map_pages(size_t bytes, bool huge);
void unmap_pages(void* p, size_t bytes, bool huge) noexcept;

// Heap memory aligned to `align` (a power of two, at least the pointer size); throws
// std::bad_alloc. Freed with free_aligned(). With align >= kHugePage it is also advised for
// huge pages where that is a hint any process may give.
void* allocate_aligned(size_t bytes, size_t align);
void free_aligned(void* p) noexcept;

// Gives the heap's free memory back to the system where the allocator keeps it otherwise.
void trim_heap() noexcept;

}  // namespace olvadin::platform
