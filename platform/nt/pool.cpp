// The tagged pool: blocks from the C++ heap, recorded by address with their tag and serial.
#include "platform/nt/pool.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/nt/status.h"

namespace platform::nt {

namespace {

// A block of exactly this size is still allowed; one byte more is refused.
constexpr size_t kMaxBlock = size_t{1} << 30;

struct PoolState {
  std::mutex mu;
  std::map<void*, PoolBlock> blocks;
  uint64_t next_serial = 1;
  std::function<bool(size_t, uint32_t)> injector;
};

PoolState& State() {
  static PoolState state;
  return state;
}

}  // namespace

// Takes the lowest byte first, the reverse of PoolTag: 0x206B6444 gives 0x44, 0x64, 0x6B, 0x20,
// which reads "Ddk ".
std::string PoolTagText(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

void* ExAllocatePoolWithTag(PoolType type, size_t size, uint32_t tag) {
  PoolState& s = State();
  std::function<bool(size_t, uint32_t)> injector;
  {
    std::lock_guard g(s.mu);
    // The injector is copied and then called without the lock, so it may call pool functions
    // itself without deadlocking on the mutex.
    injector = s.injector;
  }
  if (size > kMaxBlock) return nullptr;
  if (injector && injector(size, tag)) return nullptr;
  // malloc(0) may return null, which would look like a refusal, so an empty request gets one byte.
  // The record still says size 0.
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  // A recognisable pattern: drivers that read a block before writing it see the same bytes
  // in every run.
  std::memset(block, 0xA5, size);
  std::lock_guard g(s.mu);
  // Serials only grow, so a block that lands on a previously freed address still counts as new to
  // a PoolLeakChecker.
  s.blocks[block] = PoolBlock{block, size, tag, type, s.next_serial++};
  return block;
}

void* ExAllocatePool(PoolType type, size_t size) {
  return ExAllocatePoolWithTag(type, size, PoolTag("None"));
}

namespace {
// A null `tag` means the caller gave none, and the tag comparison is skipped.
void FreeBlock(void* block, const uint32_t* tag) {
  if (!block) {
    ReportKernelFault("pool free of a null block");
    return;
  }
  PoolState& s = State();
  {
    std::lock_guard g(s.mu);
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) {
      ReportKernelFault("pool free of a block that is not allocated");
      return;
    }
    if (tag && it->second.tag != *tag) {
      ReportKernelFault("pool block tagged '" + PoolTagText(it->second.tag) +
                        "' freed with tag '" + PoolTagText(*tag) + "'");
      return;
    }
    // The record goes before the memory does. In the other order, another thread could be given
    // the same address and record it, and this erase would then remove the new block's record.
    s.blocks.erase(it);
  }
  std::free(block);
}
}  // namespace

void ExFreePoolWithTag(void* block, uint32_t tag) { FreeBlock(block, &tag); }
void ExFreePool(void* block) { FreeBlock(block, nullptr); }

std::vector<PoolBlock> PoolOutstanding() {
  PoolState& s = State();
  std::lock_guard g(s.mu);
  std::vector<PoolBlock> out;
  // The map is ordered by address, so the result is not in allocation order; sort by serial if
  // that matters.
  for (const auto& [address, block] : s.blocks) out.push_back(block);
  return out;
}

PoolLeakChecker::PoolLeakChecker() {
  PoolState& s = State();
  std::lock_guard g(s.mu);
  // This is the serial the next block will get. After five allocations it is 6, so Leaks() passes
  // over blocks 1 to 5 even if they are still outstanding.
  first_serial_ = s.next_serial;
}

std::vector<PoolBlock> PoolLeakChecker::Leaks() const {
  std::vector<PoolBlock> leaks;
  for (const PoolBlock& b : PoolOutstanding())
    if (b.serial >= first_serial_) leaks.push_back(b);
  return leaks;
}

std::string PoolLeakChecker::Report() const {
  std::string report;
  for (const PoolBlock& b : Leaks()) {
    report += "leaked " + std::to_string(b.size) + " bytes tagged '" + PoolTagText(b.tag) + "'\n";
  }
  return report;
}

void SetPoolFailureInjector(std::function<bool(size_t, uint32_t)> injector) {
  PoolState& s = State();
  std::lock_guard g(s.mu);
  s.injector = std::move(injector);
}

}  // namespace platform::nt
