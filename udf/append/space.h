// The volume fields the sequential allocator works on: the medium's capacity and next writable
// block, the volume's error marks and the packet size. They live in the volume object; the
// allocator and the VAT table reach them through this record so that both can be used (and
// tested) on their own.
#pragma once

#include <cstdint>
#include <functional>

namespace udf::append {

// Bits of VolumeFlags that the allocator sets.
inline constexpr uint32_t kVolumeReserveShort = 0x2;    // a reservation did not fit
inline constexpr uint32_t kVolumeReserveForced = 0x4;   // a required reservation was forced
inline constexpr uint32_t kVolumeMediumFull = 0x8000;   // nothing more can be allocated

// Media flag: the medium can be used for allocation.
inline constexpr uint32_t kMediaAllocatable = 0x1000000;

// First-error codes the allocator reports.
inline constexpr int32_t kErrorNoResources = 2;
inline constexpr int32_t kErrorMediaFull = 4;

struct AppendSpace {
  uint32_t capacity = 0;            // blocks of the medium
  uint32_t next_writable = 0;       // absolute block the next write goes to
  uint32_t media_flags = 0;
  uint32_t volume_flags = 0;
  uint32_t blocks_per_packet = 1;
  bool bridge_on_close = false;
  uint64_t next_unique_id = 0;
  // Sets the operation's first error (host::ReportException in the formatter).
  std::function<void(int32_t)> report;
  void Report(int32_t code) {
    if (report) report(code);
  }
};

}  // namespace udf::append
