// The block interface the append-only formatter writes through: whole blocks by absolute block
// number, each write carrying the usage word that says what the blocks hold (so that the block
// device can repair them when it has to move a packet). The formatter's block device serves it
// over the block I/O layer; MemoryBlockTarget serves it from memory, for building and checking
// images.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace udf::append {

// Usage words passed with writes.
inline constexpr uint32_t kUsageFixed = 0x1;       // must stay where it is
inline constexpr uint32_t kUsageAnchor = 0x2;      // an anchor whose tag can be rebuilt
inline constexpr uint32_t kUsageBridge = 0x3;      // ISO 9660 bridge
inline constexpr uint32_t kUsageVirtual = 0x4;     // a block of the virtual partition
inline constexpr uint32_t kUsageFiller = 0x8;      // padding that moves with its packet
inline constexpr uint32_t kUsageFileData = 0x10;
inline constexpr uint32_t kUsageVatEntry = 0x22;   // the VAT file entry
inline constexpr uint32_t kUsageVatData = 0x30;    // VAT data written in blocks

class BlockTarget {
 public:
  virtual ~BlockTarget() = default;
  virtual uint32_t BlockSize() const = 0;
  virtual uint32_t Capacity() const = 0;
  virtual bool Read(uint32_t block, uint32_t count, uint8_t* out) = 0;
  virtual bool Write(uint32_t block, uint32_t count, const uint8_t* data, uint32_t usage) = 0;
  // As Write, with the owner of the blocks: for file data the node id and the file block index
  // of the first block, for virtual-partition blocks the first virtual block.
  virtual bool WriteOwned(uint32_t block, uint32_t count, const uint8_t* data, uint32_t usage,
                          uint32_t /*key*/, uint32_t /*value*/) {
    return Write(block, count, data, usage);
  }
  // Whether a write already queued ends beyond the (absolute) block, or a packet that failed
  // waits to be placed again (it lands beyond).
  virtual bool WritesBeyond(uint32_t /*block*/) const { return false; }
  // The last block of the packet of `packet` blocks that a write of the (absolute) block falls
  // in: on the packet grid unless the target places packets elsewhere.
  virtual uint32_t PacketEnd(uint32_t block, uint32_t packet) const {
    return block - block % packet + packet - 1;
  }
};

// Blocks in memory. As on a write-once medium, a block can be written once; unwritten blocks
// read as zeros. Writes at chosen blocks can be made to fail.
class MemoryBlockTarget : public BlockTarget {
 public:
  MemoryBlockTarget(uint32_t block_size, uint32_t capacity);
  // Loads an image file (whole blocks); blocks of zeros stay unwritten. False when the file
  // cannot be read.
  bool LoadImage(const std::string& path);
  // Writes blocks 0 to the recorded end, so that the last written block ends the image.
  bool SaveImage(const std::string& path) const;

  uint32_t BlockSize() const override { return block_size_; }
  uint32_t Capacity() const override { return capacity_; }
  bool Read(uint32_t block, uint32_t count, uint8_t* out) override;
  bool Write(uint32_t block, uint32_t count, const uint8_t* data, uint32_t usage) override;

  uint32_t RecordedEnd() const { return recorded_end_; }
  // The usage word of the last write of the block; 0 when it was never written.
  uint32_t UsageOf(uint32_t block) const;
  // The block's bytes; nullptr when it was never written.
  const uint8_t* BlockBytes(uint32_t block) const;
  void FailWritesAt(uint32_t block) { failing_.push_back(block); }
  bool write_once = true;

 private:
  uint32_t block_size_;
  uint32_t capacity_;
  uint32_t recorded_end_ = 0;
  struct Stored {
    uint32_t usage = 0;
    std::vector<uint8_t> bytes;
  };
  std::unordered_map<uint32_t, Stored> blocks_;  // written blocks only
  std::vector<uint32_t> failing_;
};

}  // namespace udf::append
