// The runtime heap and page runs. Small requests (below 0x4000 bytes) are carved first-fit from
// 84 KB page arenas and zero-filled; larger ones are page runs of their own. Every page run of
// the heap is recorded in one table of 256 entries.
//
// The heap is meant for runtime threads under the runtime lock; it also keeps an inner leaf lock
// so that calls from outside that lock (queue writes from time-out callbacks and completions)
// cannot corrupt it. Each allocation is one atomic step.
#pragma once

#include <cstdint>

namespace runtime {

// Null for size 0 or when memory is exhausted.
void* malloc(uint32_t size);
// Null and pointers that are not from this heap are ignored.
void free(void* p);
// Size 0 frees p and returns null; p null allocates; otherwise allocates the new block, copies
// min(old size, size) bytes and frees p (on failure returns null and p stays valid).
void* realloc(void* p, uint32_t size);

// Page runs of 4096 bytes. Flags bit 0: physically contiguous below 16 MB (aligned to 8, 16 or
// 32 pages); bit 1: locked. Null when no pages are left.
void* PageAlloc(uint32_t pages, uint32_t flags);
void PageFree(void* address);

// The heap's page runs now recorded (arenas and large blocks).
uint32_t HeapPageRuns();
// Gives back every page run of the heap (system exit).
void HeapReleaseAll();

// Sizes the heap lays out.
inline constexpr uint32_t kHeapSmallLimit = 0x4000;
inline constexpr uint32_t kHeapArenaBytes = 0x15000;
inline constexpr uint32_t kHeapTableEntries = 256;

}  // namespace runtime
