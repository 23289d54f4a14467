// libFuzzer entry of the machine file parser: any text either parses into drives with letters
// A to Z or is refused with an error that names its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/machine/machine_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::machine::MachineConfig config;
  std::string error;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!platform::machine::ParseMachineFile(text, "/m", &config, &error)) {
    if (error.rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  for (const platform::DriveConfig& d : config.drives) {
    if (d.letter < 'A' || d.letter > 'Z') std::abort();
  }
  return 0;
}
