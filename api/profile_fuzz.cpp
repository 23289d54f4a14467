// Fuzz target for the profile parser and editor: any text, any change. A write must read back,
// and an edit never touches bytes outside the text it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* keys[] = {"Key", "key0", "", nullptr};
  const char* sections[] = {"Sec", "sec0", "", "Preferences"};
  const char* key = keys[data[0] & 3];
  const char* section = sections[(data[0] >> 2) & 3];
  const char* match = (data[0] & 0x10) ? "val" : nullptr;
  bool remove = data[0] & 0x20;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  api::ProfileFind(text, section, key, match);
  api::ProfileEdit edit = api::ProfileEditText(text, section, key, match, remove ? nullptr : "value");
  if (edit.ok && edit.changed && !remove && key && !match) {
    auto back = api::ProfileFind(edit.text, section, key, nullptr);
    if (!back || *back != "value") std::abort();
  }
  return 0;
}
