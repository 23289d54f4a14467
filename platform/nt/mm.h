// The few memory-manager services the drivers use. The machine has one address space, so a
// mapping of locked pages into a process answers the address the pages already have, and
// "physically contiguous" memory is ordinary pool memory (tag "MmCm") that the pool accounting
// sees like any other block. Mappings are recorded: unmapping what was never mapped is a fault,
// and mappings left at shutdown are reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt/io.h"

namespace platform::nt {

enum MemoryCachingType { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// Null when the pool refuses or `highest_acceptable` is below the block's size.
void* MmAllocateContiguousMemory(size_t size, uint64_t highest_acceptable);
void MmFreeContiguousMemory(void* block);

// Describes non-paged memory: nothing to do beyond the MDL itself.
void MmBuildMdlForNonPagedPool(Mdl* mdl);
// Maps the MDL's pages into the current process (user mode) or system space; answers the
// mapping's address, or null for an MDL without memory.
void* MmMapLockedPagesSpecifyCache(Mdl* mdl, KProcessorMode mode, MemoryCachingType caching,
                                  void* requested_address = nullptr, bool bug_check = false,
                                  uint32_t priority = 0);
void MmUnmapLockedPages(void* address, Mdl* mdl);
// Number of mappings not yet unmapped.
size_t MmOutstandingMappings();

// The size class of the machine's memory, by which drivers size their caches and look-aside
// lists. This machine reports a medium system unless a test sets another class.
enum MmSystemSize { MmSmallSystem = 0, MmMediumSystem = 1, MmLargeSystem = 2 };
MmSystemSize MmQuerySystemSize();
void MmSetSystemSize(MmSystemSize size);

}  // namespace platform::nt
