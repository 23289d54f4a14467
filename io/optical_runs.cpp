// The pad and alternate-partition runs.
#include "io/optical_runs.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace io {

// Both functions split a long write into bounded requests and hand each one to a caller-supplied
// callback, so no device is touched here. PadRun keeps a position and a remaining count across
// rounds, and goes round again only after a short write reported as a deleted block.
// WriteAltPartitionRun sends whole packets in ascending order and has no retry.
bool PadRun(uint32_t block, uint32_t count, uint32_t max_request, bool seek_eod,
            const std::function<PadWriteResult(uint32_t, uint32_t)>& write,
            const std::function<bool(uint32_t*)>& end_of_data) {
  if (count == 0 || max_request == 0) return false;
  uint32_t position = block, remaining = count;
  for (uint32_t round = 0; round < kMaxPadRounds; ++round) {
    bool failed = false;
    uint8_t last_error = edm::SUCCESS;
    uint32_t moved_this_round = 0;
    while (remaining > 0 && !failed) {
      uint32_t n = std::min(remaining, max_request);
      PadWriteResult r = write(position, n);
      // Clamped so that an overlarge count from the callback cannot wrap `remaining` below zero.
      uint32_t moved = std::min(r.moved, n);
      position += moved;
      remaining -= moved;
      moved_this_round += moved;
      if (r.status != edm::SUCCESS) last_error = r.status;
      if (moved < n) failed = true;  // the missing blocks stay in `remaining`
    }
    if (!failed) return true;
    // A short write that reported SUCCESS ends here too, since `last_error` is still SUCCESS.
    if (last_error != edm::DELETED_BLOCK) return false;
    if (seek_eod) {
      uint32_t eod = 0;
      if (!end_of_data || !end_of_data(&eod) || eod == position) return false;
      // Only the position jumps; `remaining` is kept. With 4 blocks from 10, one moved and end of
      // data at 12, the next request is 3 blocks at 12.
      position = eod;
    } else if (moved_this_round == 0) {
      return false;  // nothing moves the pad on: do not go round again
    }
  }
  return false;
}

bool WriteAltPartitionRun(uint32_t bytes, const void* data, uint32_t block_size,
                          uint32_t packet_blocks,
                          const std::function<bool(uint32_t, uint32_t, const void*)>& write) {
  if (bytes == 0 || data == nullptr || block_size == 0 || packet_blocks == 0) return false;
  const uint64_t packet_bytes = uint64_t{block_size} * packet_blocks;
  // Rounds up in 64 bits: 32868 bytes in packets of 32768 give 2, the second carrying 100 bytes
  // and 32668 zeros.
  const uint64_t packets = (bytes + packet_bytes - 1) / packet_bytes;
  const auto* in = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> tail;
  for (uint64_t p = 0; p < packets; ++p) {
    uint64_t offset = p * packet_bytes;
    const void* source = in + offset;
    if (offset + packet_bytes > bytes) {
      tail.assign(packet_bytes, 0);
      std::memcpy(tail.data(), in + offset, bytes - offset);
      source = tail.data();
    }
    if (!write(static_cast<uint32_t>(p * packet_blocks), packet_blocks, source)) return false;
  }
  return true;
}

}  // namespace io
