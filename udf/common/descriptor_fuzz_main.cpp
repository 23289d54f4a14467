// libFuzzer entry of the descriptor parsers.
#include <cstddef>
#include <cstdint>

#include "udf/common/descriptor_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  udf::FuzzDescriptors(data, size);
  return 0;
}
