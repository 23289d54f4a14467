// CRC-32 of the container file (the ISO 3309 / IEEE 802.3 polynomial, reflected 0xEDB88320,
// register preset to all ones, result inverted), eight bytes per step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cofs {

// The CRC of `size` bytes; `crc` continues an earlier run (0 to start).
uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

}  // namespace cofs
