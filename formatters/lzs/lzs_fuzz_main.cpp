// libFuzzer entry of the LZS decoder.
#include <cstddef>
#include <cstdint>

#include "formatters/lzs/lzs_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lzs::FuzzDecoder(data, size);
  return 0;
}
