// Multi-request runs of the optical I/O layer, kept apart from the device requests so that
// their bounds can be checked: the zero pad before an append position and the packet-by-packet
// write of an alternate partition.
#pragma once

#include <cstdint>
#include <functional>

#include "devices/manager/ddi.h"

namespace io {

struct PadWriteResult {
  uint32_t moved = 0;
  uint8_t status = edm::SUCCESS;  // the driver status of the request
};

// Writes `count` blocks of zeros from `block` in requests of at most `max_request` blocks.
// A request that moves fewer blocks than asked fails the pad; when it failed with
// DELETED_BLOCK the rest is padded again, on SEEKEOD media from the end-of-data position that
// `end_of_data` reports. Every round must move the pad on: a round that moves nothing, an
// end-of-data that cannot be read or does not move, or more than kMaxPadRounds rounds end it.
// Returns true when every block was written; false for a count of 0.
inline constexpr uint32_t kMaxPadRounds = 16;
bool PadRun(uint32_t block, uint32_t count, uint32_t max_request, bool seek_eod,
            const std::function<PadWriteResult(uint32_t block, uint32_t count)>& write,
            const std::function<bool(uint32_t* position)>& end_of_data);

// Writes `bytes` of `data` packet by packet from block 0. The last packet, when the caller's
// bytes do not fill it, goes out of a zero-filled copy, so nothing past the caller's buffer is
// read. Stops at the first failed write; returns whether all were written.
bool WriteAltPartitionRun(uint32_t bytes, const void* data, uint32_t block_size,
                          uint32_t packet_blocks,
                          const std::function<bool(uint32_t block, uint32_t count,
                                                   const void* data)>& write);

}  // namespace io
