#include "platform/memory.hpp"

#include <malloc.h>
#include <windows.h>

namespace lumbra::platform {

// The C runtime's heap maps large allocations on its own already.
void tuneAllocator(int, int) noexcept {}

void returnFreedMemory() noexcept {
    ::_heapmin();
}

// Windows aligns mappings to its 64 KiB granularity; large pages need a
// privilege a server does not have, so the blocks use small ones.
void* mapBlock(std::size_t size) noexcept {
    return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmapBlock(void* block, std::size_t /*size*/) noexcept {
    ::VirtualFree(block, 0, MEM_RELEASE);
}

} // namespace lumbra::platform
