#pragma once

// The allocator's side of bounded memory: large buffers (request heads,
// header blocks under attack) must go back to the system once freed, not
// stay in the heap of the thread that used them.

namespace lumbra::memory {

// Called once at start-up, before any thread starts: allocations from
// 128 KiB up are mapped on their own and unmapped when freed (the
// allocator would otherwise raise that threshold after each such free).
void tuneAllocator() noexcept;

// Much memory was just freed (a connection that held much has ended): free
// pages of every heap are handed back to the system soon, on a thread of
// its own, at most a few times a second however often this is called.
void releaseFreedMemory() noexcept;

} // namespace lumbra::memory
