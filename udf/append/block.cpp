// Blocks in memory for images (see block.h).
#include "udf/append/block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace udf::append {

// Keeps blocks in a map by block number, each with its usage word, so that an image can be built
// and checked without a drive. LoadImage and Write fill the map and raise the recorded end; Read
// and SaveImage look blocks up through BlockBytes and put zeros where the map has no entry. A
// loaded block counts as written, so while write_once is set a later Write to it is refused.
MemoryBlockTarget::MemoryBlockTarget(uint32_t block_size, uint32_t capacity)
    : block_size_(block_size), capacity_(capacity) {}

bool MemoryBlockTarget::LoadImage(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::vector<uint8_t> block(block_size_);
  uint32_t index = 0;
  // A short last piece ends the loop and is dropped: with 2048-byte blocks, a 5000-byte file
  // yields blocks 0 and 1.
  while (index < capacity_ && std::fread(block.data(), 1, block_size_, file) == block_size_) {
    // Blocks of zeros count as never written, so the recorded end follows the last data.
    if (std::any_of(block.begin(), block.end(), [](uint8_t b) { return b != 0; })) {
      blocks_[index] = Stored{kUsageFixed, block};
      recorded_end_ = std::max(recorded_end_, index + 1);
    }
    ++index;
  }
  std::fclose(file);
  return true;
}

bool MemoryBlockTarget::SaveImage(const std::string& path) const {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  std::vector<uint8_t> zeros(block_size_, 0);
  bool ok = true;
  for (uint32_t i = 0; i < recorded_end_ && ok; ++i) {
    const uint8_t* bytes = BlockBytes(i);
    ok = std::fwrite(bytes ? bytes : zeros.data(), 1, block_size_, file) == block_size_;
  }
  // fclose comes first so that the file is closed even after a failed write; it can itself fail
  // while flushing buffered bytes.
  return std::fclose(file) == 0 && ok;
}

uint32_t MemoryBlockTarget::UsageOf(uint32_t block) const {
  auto it = blocks_.find(block);
  return it == blocks_.end() ? 0 : it->second.usage;
}

const uint8_t* MemoryBlockTarget::BlockBytes(uint32_t block) const {
  auto it = blocks_.find(block);
  return it == blocks_.end() ? nullptr : it->second.bytes.data();
}

bool MemoryBlockTarget::Read(uint32_t block, uint32_t count, uint8_t* out) {
  // The sum is taken in 64 bits, as a 32-bit one could wrap and pass the check.
  if (uint64_t{block} + count > capacity_) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* bytes = BlockBytes(block + i);
    uint8_t* to = out + size_t{i} * block_size_;
    if (bytes) std::memcpy(to, bytes, block_size_);
    else std::memset(to, 0, block_size_);
  }
  return true;
}

bool MemoryBlockTarget::Write(uint32_t block, uint32_t count, const uint8_t* data,
                              uint32_t usage) {
  // Usage 0 is refused because UsageOf returns it for unwritten blocks.
  if (uint64_t{block} + count > capacity_ || usage == 0) return false;
  // The whole range is checked before anything is stored, so a refused write changes no block.
  for (uint32_t i = 0; i < count; ++i) {
    if (write_once && blocks_.count(block + i)) return false;
    if (std::find(failing_.begin(), failing_.end(), block + i) != failing_.end()) return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* from = data + size_t{i} * block_size_;
    blocks_[block + i] = Stored{usage, std::vector<uint8_t>(from, from + block_size_)};
  }
  recorded_end_ = std::max(recorded_end_, block + count);
  return true;
}

}  // namespace udf::append
