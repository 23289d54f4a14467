// Contiguous memory and page mappings over the pool.
#include "platform/nt/mm.h"

#include <atomic>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/nt/pool.h"

namespace platform::nt {

namespace {
constexpr uint32_t kContiguousTag = PoolTag("MmCm");
std::mutex g_mappings_mu;
// Callers hold g_mappings_mu for as long as they use the returned reference.
std::vector<std::pair<void*, Mdl*>>& Mappings() {
  static std::vector<std::pair<void*, Mdl*>> mappings;
  return mappings;
}
}  // namespace

void* MmAllocateContiguousMemory(size_t size, uint64_t highest_acceptable) {
  // The last byte lies at size - 1: with a limit of 0xFFFFFF, 0x1000000 bytes pass and 0x1000001
  // do not. Zero is tested first because size - 1 would wrap.
  if (size == 0 || size - 1 > highest_acceptable) return nullptr;
  return ExAllocatePoolWithTag(NonPagedPool, size, kContiguousTag);
}

void MmFreeContiguousMemory(void* block) { ExFreePoolWithTag(block, kContiguousTag); }

void MmBuildMdlForNonPagedPool(Mdl*) {}

void* MmMapLockedPagesSpecifyCache(Mdl* mdl, KProcessorMode, MemoryCachingType, void*, bool,
                                  uint32_t) {
  if (!mdl || !mdl->StartVa) return nullptr;
  std::lock_guard g(g_mappings_mu);
  Mappings().emplace_back(mdl->StartVa, mdl);
  return mdl->StartVa;
}

void MmUnmapLockedPages(void* address, Mdl* mdl) {
  std::lock_guard g(g_mappings_mu);
  auto& m = Mappings();
  // Address and MDL must both match. One call removes one entry, so an MDL mapped twice needs two
  // unmaps, and a further one is a fault.
  auto it = std::find(m.begin(), m.end(), std::make_pair(address, mdl));
  if (it == m.end()) {
    ReportKernelFault("unmapping pages that are not mapped");
    return;
  }
  m.erase(it);
}

size_t MmOutstandingMappings() {
  std::lock_guard g(g_mappings_mu);
  return Mappings().size();
}

namespace {
std::atomic<int> system_size{MmMediumSystem};
}  // namespace

MmSystemSize MmQuerySystemSize() { return static_cast<MmSystemSize>(system_size.load()); }
void MmSetSystemSize(MmSystemSize size) { system_size = size; }

}  // namespace platform::nt
