#pragma once
// Memory mapped on its own, outside the allocator's heaps, at an address that
// is a multiple of its size: the blocks of the frame slab and the chunks of
// the frame pool (io/frame_slab.h, io/frame_pool.h). The alignment lets a
// block's header be found from any address inside it; a mapping of its own
// goes back to the system whole the moment it is unmapped, which memory in
// a heap that other blocks share may not.
#include <cstddef>

namespace tovrin {

// Maps `bytes` (a power of two, a multiple of the page size) at a multiple of
// `bytes`; its pages are touched only as they are used. Throws std::bad_alloc
// when the system refuses.
void* mapAlignedBlock(std::size_t bytes);
void unmapAlignedBlock(void* block, std::size_t bytes) noexcept;

}  // namespace tovrin
