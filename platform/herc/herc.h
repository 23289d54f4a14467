// The machine's second display: a Hercules-compatible monochrome graphics adapter. Drivers reach
// it as the hardware is reached, through its I/O ports (the 6845 CRTC at 0x3B4/0x3B5, the mode
// control at 0x3B8, the configuration switch at 0x3BF) and its 64 KB of display memory at
// physical address 0xB0000 (B000:0000). The adapter keeps what was written; Render pictures what
// its monitor shows now, from the CRTC's geometry and the mode bits, and WritePng stores that.
//
// A machine has at most one adapter (InstallAdapter). Without one, port reads answer 0xFF (an
// empty bus), port writes go nowhere and FrameBuffer answers null, as on a machine without the
// card.
//
// Locking: the port and memory accesses of the one driver that programs the card are not
// serialised here (that driver has its own lock); Render may run beside them from any thread
// and sees each byte either before or after a write.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::herc {

inline constexpr uint16_t kCrtcIndexPort = 0x3B4;
inline constexpr uint16_t kCrtcDataPort = 0x3B5;
inline constexpr uint16_t kModePort = 0x3B8;
inline constexpr uint16_t kStatusPort = 0x3BA;
inline constexpr uint16_t kConfigPort = 0x3BF;
inline constexpr uint32_t kFrameAddress = 0xB0000;
inline constexpr uint32_t kFrameBytes = 0x10000;
inline constexpr uint32_t kPageBytes = 0x8000;

// Mode control bits.
inline constexpr uint8_t kModeGraphics = 0x02;
inline constexpr uint8_t kModeDisplayOn = 0x08;
inline constexpr uint8_t kModePage1 = 0x80;
// Configuration switch bits.
inline constexpr uint8_t kConfigAllowGraphics = 0x01;
inline constexpr uint8_t kConfigAllowPage1 = 0x02;

// What the monitor shows: width x height pixels, one byte each (0 dark, 1 lit).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  bool Lit(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] != 0; }
};

class Adapter {
 public:
  Adapter();

  void Out8(uint16_t port, uint8_t value);
  // A 16-bit write: the low byte to `port`, the high byte to `port` + 1.
  void Out16(uint16_t port, uint16_t value);
  uint8_t In8(uint16_t port);
  uint8_t* memory() { return memory_.data(); }
  const uint8_t* memory() const { return memory_.data(); }

  uint8_t crtc(int index) const { return crtc_[index & 0x1F].load(); }
  uint8_t mode() const { return mode_; }
  uint8_t config() const { return config_; }
  bool graphics() const { return (mode_ & kModeGraphics) && (config_ & kConfigAllowGraphics); }
  bool display_on() const { return (mode_ & kModeDisplayOn) != 0; }

  // The monitor's picture. Graphics mode: the CRTC's displayed characters across times 16
  // pixels, its displayed rows times the scan lines per row down, scan line y at byte
  // (y mod lines per row) x 8192 + (y div lines per row) x bytes per line of the page shown.
  // Text mode shows no picture here (the card's character generator is not emulated): a dark
  // 720x350 screen, as is a switched-off display.
  Picture Render() const;
  bool WritePng(const std::string& path) const;

 private:
  std::array<uint8_t, kFrameBytes> memory_{};
  std::array<std::atomic<uint8_t>, 32> crtc_{};
  std::atomic<uint8_t> index_{0};
  std::atomic<uint8_t> mode_{0};
  std::atomic<uint8_t> config_{0};
  uint8_t status_ = 0;
};

// The machine's adapter (null: none). The machine owns it; it must outlive its installation.
void InstallAdapter(Adapter* adapter);
Adapter* InstalledAdapter();

// Port and memory access as a driver does it, to the installed adapter or to nothing.
void PortOut8(uint16_t port, uint8_t value);
void PortOut16(uint16_t port, uint16_t value);
uint8_t PortIn8(uint16_t port);
// The display memory at a physical address inside B000:0000 to B000:FFFF; null without an
// adapter or outside that range.
uint8_t* FrameBuffer(uint32_t physical);

// Writes a picture as a PNG (lit pixels in the monitor's phosphor colour on black).
bool WritePicturePng(const Picture& picture, const std::string& path);

}  // namespace platform::herc
