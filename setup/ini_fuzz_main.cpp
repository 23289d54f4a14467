// libFuzzer entry of the INI object model.
#include <cstddef>
#include <cstdint>

#include "setup/setup_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup::FuzzIniFile(data, size);
  return 0;
}
