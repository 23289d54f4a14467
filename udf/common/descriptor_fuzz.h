// The fuzz entry of the descriptor parsers, shared by the libFuzzer target and the bounded
// random-input run of the normal test suite.
#pragma once

#include <cstddef>
#include <cstdint>

namespace udf {

inline constexpr uint32_t kFuzzBlockSize = 512;

// Feeds `size` bytes to every descriptor parser. When bit 0 of the first byte is set, the tags at
// the start of each 512-byte block get a valid checksum and CRC first, so the parsers behind the
// tag check see the remaining bytes.
void FuzzDescriptors(const uint8_t* data, size_t size);

}  // namespace udf
