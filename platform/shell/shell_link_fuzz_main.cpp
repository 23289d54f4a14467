// libFuzzer entry of the shortcut file's reader: any bytes, and a shortcut read back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/shell/shell_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  platform::shell::ShortcutFields fields;
  if (platform::shell::DecodeShortcut(bytes, &fields) && platform::shell::EncodeShortcut(fields) != bytes) std::abort();
  return 0;
}
