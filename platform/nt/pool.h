// Tagged pool. Every block a driver takes from the pool carries a four-character tag and is
// recorded until it is freed, so that a test can name exactly what a driver leaked. Freeing a
// block that is not allocated, or with the wrong tag, is a kernel fault and frees nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::nt {

enum PoolType {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
};

// The tag of four characters as they stand in memory, read as a little-endian 32-bit value:
// PoolTag("Ddk ") is 0x206B6444.
constexpr uint32_t PoolTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24);
}
// The tag as text ("Ddk "); bytes outside printable ASCII show as '?'.
std::string PoolTagText(uint32_t tag);

// Returns nullptr when the pool refuses (fault injection, or a size past 1 GiB). A new block
// holds no particular contents.
void* ExAllocatePoolWithTag(PoolType type, size_t size, uint32_t tag);
// Allocation under the tag "None".
void* ExAllocatePool(PoolType type, size_t size);
void ExFreePoolWithTag(void* block, uint32_t tag);
void ExFreePool(void* block);

struct PoolBlock {
  void* address;
  size_t size;
  uint32_t tag;
  PoolType type;
  uint64_t serial;  // allocation order
};

// Blocks allocated now and not freed.
std::vector<PoolBlock> PoolOutstanding();

// Records the pool as it stands at construction; Leaks() lists the blocks allocated since
// then and still not freed. Typical use: construct before the driver loads, check after it
// unloads.
class PoolLeakChecker {
 public:
  PoolLeakChecker();
  std::vector<PoolBlock> Leaks() const;
  // Empty when nothing leaked, else one line per leaked block ("leaked 64 bytes tagged 'Ddk '").
  std::string Report() const;

 private:
  uint64_t first_serial_;
};

// Lets a test refuse chosen allocations: the injector sees (size, tag) and answers true to make
// that allocation fail. An empty function removes the injector.
void SetPoolFailureInjector(std::function<bool(size_t size, uint32_t tag)> injector);

}  // namespace platform::nt
