// What the driver knows of the open tape: block size and density, how positions, partitions and
// the remaining capacity are asked of the drive, the cartridge's geometry on the drives that
// write the floppy-interface formats, and the write-behind queue of those drives. One record per
// driver, reset by every QOPENMEDIA; touched only by the worker thread.
#pragma once

#include <cstdint>

namespace devices {

struct TapeState {
  // How the drive is asked for positions: READ POSITION with logical block numbers, READ
  // POSITION with the drive's own addresses, the vendor block-address commands, or not at all.
  enum PositionMode : uint8_t { kReadPosition = 0, kDeviceAddress = 1, kVendor = 2, kNoPosition = 3 };
  // How partitions are made: not at all, by the vendor partition command, by the medium
  // partition page.
  enum PartitionMode : uint8_t { kNoPartitions = 0, kPartitionCommand = 1, kPartitionPage = 2 };
  // How the remaining capacity is read: not at all, the tape capacity log page, the sense data.
  enum CapacityMethod : uint8_t { kNoCapacity = 0, kCapacityPage = 1, kCapacityInSense = 2 };
  static constexpr uint32_t kUnknown = 0xFFFFFFFF;

  uint32_t block_size = 0;  // the fixed block length in use; 0 is variable-block mode
  uint8_t density = 0;
  uint16_t max_blocks = 0xFFFF;  // per transfer; halved after NO_DMA_BUFFER
  uint8_t partition = 0;
  uint8_t partitions = 1;
  PartitionMode partition_mode = kNoPartitions;
  PositionMode position_mode = kReadPosition;
  bool position_page = false;    // the compression page tells whether READ POSITION is used
  uint32_t position = 0;         // logical block, kUnknown when not known
  bool parity = false;           // the odd half of a physical block (512-byte blocks on 1024)
  bool translate = true;         // physical addresses go through the density tables
  bool variant = false;          // the density tables' Exabyte 8 mm variant
  bool geometry = false;         // the drive reports the tape geometry page
  bool atapi = false;            // the drive reports the capabilities page
  bool wait = false;             // motions are confirmed with READ POSITION
  // The geometry of a formatted cartridge (valid with `geometry`).
  uint16_t sectors = 0, segments = 0, tracks = 0;
  uint8_t head_sectors = 0, cylinders = 0, heads = 0;  // MEDIA_INFO bytes 17, 18 and 19
  uint8_t capacity_code = 0;     // geometry page byte 2
  uint32_t geometry_capacity_mb = 0;
  CapacityMethod capacity_method = kNoCapacity;
  uint32_t capacity_mb = 0;
  bool readable = true;
  bool new_medium = false;
  bool tape_alert = false;       // the TapeAlert log page is there
  bool page34 = false;
  // Write-behind of the drives with the geometry page: blocks written since the queue was last
  // settled, and the drive's buffer in blocks.
  uint32_t pending = 0;
  uint32_t limit = 0;
  uint8_t last_kind = 0;         // 0 read, 1 write, 2 verify
  uint32_t written_kb = 0;
  bool probe = false;            // probe the block size at the next open
  bool async_closed = false;
};

}  // namespace devices
