// Media identification of the optical I/O layer: how the driver's answers to QOPENMEDIA
// (MEDIA_INFO) and QCHECKDRIVE (DRIVE_INFO) become the drive's Status1 bits and geometry, and
// the per-packet defect bitmap of an open medium. The device requests themselves are the
// caller's; position queries reach the device through the callback.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "devices/manager/ddi.h"

namespace io {

struct IdentifySettings {
  bool writes_enabled = false;  // OP_ENABLEWRITES arrived
  bool use_drtdm = false;       // [Preferences] UseDRTDM
};

// Position query of the device: (seek mode, address, *position) -> answered.
using PositionQuery = std::function<bool(edm::SeekMode mode, uint32_t address, uint32_t* pos)>;

struct Identification {
  uint64_t status1 = 0;
  uint16_t media_status = 0;   // the MEDIA_INFO status word as kept (MI_EOD removed when read-only)
  uint32_t block_size = 0;
  uint32_t packet_blocks = 0;
  uint32_t capacity = 0;
  uint8_t last_track = 0;      // MEDIA_INFO byte 28, passed on uninterpreted
  bool has_geometry = false;
  bool drtdm_capable = false;
  bool drtdm_on = false;
  // The shared pad buffer must hold a whole packet (DVD background-format media).
  bool packet_pad_buffer = false;
};

// Status1 and geometry of a medium that QOPENMEDIA opened. `drive_info` is null when
// QCHECKDRIVE failed.
Identification IdentifyMedium(const edm::MEDIA_INFO& media, const edm::DRIVE_INFO* drive_info,
                              const IdentifySettings& settings, const PositionQuery& query);

// One bit per packet of the open medium.
class DefectBitmap {
 public:
  void Reset(uint32_t packet_blocks, uint32_t capacity);
  // Marks the packet of `block`; blocks beyond the capacity are ignored.
  void Mark(uint32_t block);
  // First block of the first marked packet whose index is at least ceil(block / packet
  // blocks); packet blocks x packet count when none.
  uint32_t Next(uint32_t block) const;
  bool empty() const { return packets_ == 0; }

 private:
  uint32_t packet_blocks_ = 0, capacity_ = 0, packets_ = 0;
  std::vector<uint32_t> bits_;
};

}  // namespace io
