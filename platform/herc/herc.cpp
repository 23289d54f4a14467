// The monochrome graphics adapter: registers, display memory and the monitor's picture.
#include "platform/herc/herc.h"

#include <cairo/cairo.h>

#include <algorithm>

namespace platform::herc {

namespace {

// Emulates the card's registers and turns its display memory into a picture. Port writes land in
// the CRTC, mode and configuration registers, drivers fill the memory directly through
// FrameBuffer, and Render combines the two into pixels that WritePicturePng can store. The free
// port functions forward to the adapter held in g_adapter, so InstallAdapter has to run before
// they reach anything.
std::atomic<Adapter*> g_adapter{nullptr};

// The phosphor of the monochrome monitor.
constexpr double kLitRed = 0.70, kLitGreen = 1.0, kLitBlue = 0.55;

}  // namespace

Adapter::Adapter() {
  for (auto& r : crtc_) r = 0;
}

void Adapter::Out8(uint16_t port, uint8_t value) {
  switch (port) {
    // Five bits keep the index within 0 to 31, so the data port cannot reach past the 32 entries
    // of crtc_.
    case kCrtcIndexPort: index_ = value & 0x1F; break;
    case kCrtcDataPort: crtc_[index_] = value; break;
    case kModePort: mode_ = value; break;
    case kConfigPort: config_ = value & 0x03; break;
    default: break;
  }
}

// The order matters for the CRTC: the low byte selects the register before the high byte fills it,
// so 0x340F at 0x3B4 puts 0x34 in register 15.
void Adapter::Out16(uint16_t port, uint16_t value) {
  Out8(port, static_cast<uint8_t>(value & 0xFF));
  Out8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

uint8_t Adapter::In8(uint16_t port) {
  switch (port) {
    case kCrtcIndexPort: return index_;
    case kCrtcDataPort: return crtc_[index_];
    case kStatusPort:
      // Retrace and sync toggle on every read, so a driver that waits for either goes on.
      status_ ^= 0x81;
      return status_;
    default: return 0xFF;
  }
}

Picture Adapter::Render() const {
  Picture p;
  if (!graphics() || !display_on()) {
    p.width = 720;
    p.height = 350;
    p.pixels.assign(static_cast<size_t>(p.width) * p.height, 0);
    return p;
  }
  int columns = crtc(1), rows = crtc(6), lines_per_row = (crtc(9) & 0x1F) + 1;
  int bytes_per_line = 2 * columns;
  // Each bank holds one scan line of every character row; a geometry that would read past the
  // page is cut to what the page holds.
  int bank = static_cast<int>(kPageBytes) / lines_per_row;
  // 45 columns give 90 bytes per line, and 4 scan lines per row give a bank of 32768 / 4 = 8192
  // bytes, room for 91 rows, so 87 rows pass uncut. Zero columns leave the width at 0 and the
  // picture without pixels.
  if (bytes_per_line * rows > bank) rows = bytes_per_line > 0 ? bank / bytes_per_line : 0;
  p.width = 8 * bytes_per_line;
  p.height = rows * lines_per_row;
  p.pixels.assign(static_cast<size_t>(p.width) * p.height, 0);
  size_t page = ((mode_ & kModePage1) && (config_ & kConfigAllowPage1)) ? kPageBytes : 0;
  for (int y = 0; y < p.height; ++y) {
    size_t line = page + static_cast<size_t>(y % lines_per_row) * bank +
                  static_cast<size_t>(y / lines_per_row) * bytes_per_line;
    for (int x = 0; x < p.width; ++x) {
      uint8_t byte = memory_[line + static_cast<size_t>(x / 8)];
      // The leftmost pixel is the high bit: x = 1 shifts by 6 and so tests 0x40.
      p.pixels[static_cast<size_t>(y) * p.width + x] = (byte >> (7 - x % 8)) & 1;
    }
  }
  return p;
}

bool Adapter::WritePng(const std::string& path) const { return WritePicturePng(Render(), path); }

bool WritePicturePng(const Picture& picture, const std::string& path) {
  if (picture.width <= 0 || picture.height <= 0) return false;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return false;
  }
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  const uint32_t lit = (static_cast<uint32_t>(kLitRed * 255) << 16) |
                       (static_cast<uint32_t>(kLitGreen * 255) << 8) | static_cast<uint32_t>(kLitBlue * 255);
  for (int y = 0; y < picture.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < picture.width; ++x) row[x] = picture.Lit(x, y) ? lit : 0;
  }
  // Cairo has to be told that the pixels were changed directly before it reads the surface again.
  cairo_surface_mark_dirty(s);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

void InstallAdapter(Adapter* adapter) { g_adapter = adapter; }
Adapter* InstalledAdapter() { return g_adapter; }

void PortOut8(uint16_t port, uint8_t value) {
  if (Adapter* a = g_adapter) a->Out8(port, value);
}

void PortOut16(uint16_t port, uint16_t value) {
  if (Adapter* a = g_adapter) a->Out16(port, value);
}

uint8_t PortIn8(uint16_t port) {
  Adapter* a = g_adapter;
  return a ? a->In8(port) : 0xFF;
}

uint8_t* FrameBuffer(uint32_t physical) {
  Adapter* a = g_adapter;
  // The end is exclusive: 0xBFFFF is the last address answered, at offset 0xFFFF.
  if (a == nullptr || physical < kFrameAddress || physical >= kFrameAddress + kFrameBytes) return nullptr;
  return a->memory() + (physical - kFrameAddress);
}

}  // namespace platform::herc
