// libFuzzer entry of the HTTP response check.
#include <cstddef>
#include <cstdint>

#include "setup/setup_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup::FuzzHttpResponse(data, size);
  return 0;
}
