// The fuzz entry of the LZS decoder, shared by the libFuzzer target and the bounded run of the
// normal test suite.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lzs {

// Decodes `size` bytes (after the first, which chooses the sizes of the pieces the output is
// taken in) as a sequence of streams; then compresses the same bytes and checks that they
// decode back. Aborts when a round trip comes back different.
void FuzzDecoder(const uint8_t* data, size_t size);

}  // namespace lzs
