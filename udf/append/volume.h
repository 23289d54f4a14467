// The append-only formatter's per-volume object: the medium and allocator fields, the extents
// of the volume structures read or placed, the identifiers and times that the descriptor
// writers put on the medium, and the counts kept for the integrity descriptor.
//
// Locking: the volume lock guards the descriptor writes and the VAT; the fields are read and
// changed only by the thread holding it (or by the mount, under the drive's exclusive guard).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "udf/append/block.h"
#include "udf/append/space.h"
#include "udf/append/vat.h"
#include "udf/common/primitives.h"
#include "udf/common/trace.h"

namespace udf::append {

inline constexpr uint16_t kUdfRevision150 = 0x150;

// Media flags beyond kMediaAllocatable.
inline constexpr uint32_t kMediaWritable = 0x1;          // the medium takes writes
inline constexpr uint32_t kMediaVirtualMap = 0x2000000;  // a virtual partition map was read

// Volume flags: a mount or format is in progress; an unmount is in progress.
inline constexpr uint32_t kVolumeMounting = 0x1;
inline constexpr uint32_t kVolumeUnmounting = 0x8;

// Progress modes and their units.
inline constexpr uint32_t kProgressFormat = 1;
inline constexpr uint32_t kProgressVatSearch = 4;
inline constexpr uint32_t kProgressClose = 8;
inline constexpr uint32_t kProgressCloseUnits = 16269;
inline constexpr uint32_t kFormatUnits = 100;
inline constexpr uint32_t kFormatSeconds = 10;
inline constexpr uint32_t kCloseMaxSeconds = 400;

// User notification: a VAT is being searched for backwards.
inline constexpr uint32_t kNotifyRecoveryMountStarted = 18;

class BlockDevice;

// FixupFlags: VAT data moved after their entry was recorded; the entry must be recorded again.
inline constexpr uint8_t kFixupVatMoved = 0x80;

struct FormatterVolume {
  AppendSpace space;
  VatTable vat;
  BlockTarget* device = nullptr;
  BlockDevice* block_device = nullptr;  // the drive's block device when `device` is one
  uint8_t fixup_flags = 0;
  // Set by the Abort slot while a mount or close runs; read between their steps.
  std::atomic<bool> abort_requested{false};
  // Progress of a format, VAT search or close (see the GetProgress slot), read by the progress
  // slot on another thread while the mount or unmount runs.
  std::atomic<uint32_t> progress_mode{0};
  std::atomic<uint32_t> progress_start{0};  // milliseconds of the timer, 0 before the first query
  std::atomic<uint32_t> progress_total{0};
  std::atomic<uint32_t> progress_done{0};
  uint32_t block_size = 2048;
  uint32_t session_start = 0;
  uint32_t recorded_end = 0;        // first block after the last session's recorded data
  uint32_t first_recorded_end = 0;  // the recorded end as the drive first reported it
  DiagWindow trace = 0;

  // The root directory's name and times as the name tree holds them.
  std::u16string label;
  uint32_t root_create_time = 0;
  uint32_t root_modify_time = 0;

  uint32_t modify_time = 0;
  int32_t modify_zone = 0;
  uint16_t descriptor_version = 0;  // 0: not yet known, 2 is taken
  uint16_t tag_serial = 1;
  uint16_t udf_revision = 0;        // 0: not yet known, 1.50 is taken
  uint16_t newer_revision = 0;

  UDF_EXTENT main_vds;
  UDF_EXTENT reserve_vds;
  UDF_EXTENT integrity;
  UDF_EXTENT fsd;
  UDF_EXTENT root_icb;
  bool virtual_map_read = false;

  uint32_t file_count = 0;
  uint32_t directory_count = 0;
  uint8_t clean = 0;                // 1: what is recorded matches memory
  bool fsd_dirty = false;
  bool own_implementation = false;  // the volume was written by this formatter
  bool vat_search_failed = false;
  bool loss_reported = false;       // an unmount has told that written data were given up
  // Virtual blocks of directory data and allocation extent descriptors read from the medium,
  // and those of them that more than one node named (not reused by any).
  std::unordered_set<uint32_t> metadata_blocks;
  std::unordered_set<uint32_t> shared_metadata_blocks;
  std::vector<uint8_t> vat_icb;     // the last VAT file entry read or written
  uint32_t vat_entry_block = 0;     // the absolute block it was written to (0: not written)

  // Sends a user notification for the drive (the host's NotifyUser).
  std::function<void(uint32_t)> notify;

  FormatterVolume() { VatInit(&vat, &space, block_size); }
  ~FormatterVolume() { VatDestroy(&vat); }
  FormatterVolume(const FormatterVolume&) = delete;
  FormatterVolume& operator=(const FormatterVolume&) = delete;
};

}  // namespace udf::append
