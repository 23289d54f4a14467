// Little-endian field access for records laid out in bytes (disc descriptors, device-control
// buffers, INI and registry values, the control protocol). Every multi-byte field is read and
// written at an explicit offset through these helpers, never through a cast of a byte pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace platform {

inline uint8_t Get8(const void* base, size_t off) {
  return static_cast<const uint8_t*>(base)[off];
}
inline void Put8(void* base, size_t off, uint8_t v) { static_cast<uint8_t*>(base)[off] = v; }

inline uint16_t Get16(const void* base, size_t off) {
  const auto* p = static_cast<const uint8_t*>(base) + off;
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void Put16(void* base, size_t off, uint16_t v) {
  auto* p = static_cast<uint8_t*>(base) + off;
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline uint32_t Get32(const void* base, size_t off) {
  const auto* p = static_cast<const uint8_t*>(base) + off;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put32(void* base, size_t off, uint32_t v) {
  auto* p = static_cast<uint8_t*>(base) + off;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint64_t Get64(const void* base, size_t off) {
  return static_cast<uint64_t>(Get32(base, off)) | (static_cast<uint64_t>(Get32(base, off + 4)) << 32);
}
inline void Put64(void* base, size_t off, uint64_t v) {
  Put32(base, off, static_cast<uint32_t>(v));
  Put32(base, off + 4, static_cast<uint32_t>(v >> 32));
}

// Big-endian helpers, for SCSI command blocks and ISO 9660 both-endian fields.
inline uint16_t GetBe16(const void* base, size_t off) {
  const auto* p = static_cast<const uint8_t*>(base) + off;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void PutBe16(void* base, size_t off, uint16_t v) {
  auto* p = static_cast<uint8_t*>(base) + off;
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t GetBe32(const void* base, size_t off) {
  const auto* p = static_cast<const uint8_t*>(base) + off;
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutBe32(void* base, size_t off, uint32_t v) {
  auto* p = static_cast<uint8_t*>(base) + off;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Fixed-width text fields: copies at most `width` bytes, pads with `pad`.
inline void PutText(void* base, size_t off, size_t width, std::string_view text, char pad = '\0') {
  auto* p = static_cast<char*>(base) + off;
  size_t n = text.size() < width ? text.size() : width;
  std::memcpy(p, text.data(), n);
  std::memset(p + n, pad, width - n);
}
// Reads a fixed-width text field up to its first NUL (never past `width`).
inline std::string GetText(const void* base, size_t off, size_t width) {
  const auto* p = static_cast<const char*>(base) + off;
  size_t n = 0;
  while (n < width && p[n] != '\0') ++n;
  return std::string(p, n);
}

}  // namespace platform
