// libFuzzer entry of the second screen: any text echoed on the adapter stays inside its display
// memory and leaves the layout within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "diag/screen.h"
#include "platform/herc/herc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::herc::Adapter adapter;
  platform::herc::InstallAdapter(&adapter);
  diag::ScreenReset();
  // The first bytes place a drawing call at any position; the rest is echoed text.
  if (size >= 4) {
    int x = static_cast<int8_t>(data[0]) * 8, y = static_cast<int8_t>(data[1]) * 4;
    diag::ScreenDrawText(reinterpret_cast<const char*>(data + 4), static_cast<int>(size - 4), x, y);
    diag::ScreenFillRect(x, y, data[2] * 4, data[3] * 2, static_cast<int8_t>(data[2]) % 2 - 1);
  }
  diag::ScreenWrite(reinterpret_cast<const char*>(data), size);
  diag::ScreenLayout l = diag::GetScreenLayout();
  if (l.pane_count != 0 && (l.row >= l.total_rows || l.column > l.pane_width || l.pane_count < 3)) std::abort();
  return 0;
}
