// The ApiRequest block: header and field access at explicit offsets.
#include "host/control/api_request.h"

#include <cstring>

#include "platform/core/bytes.h"

namespace host::control {

// Keeps one request as a flat byte array that is read and written by offset, with no struct laid
// over it. The numeric, text and byte accessors check their range with Fits first, so an offset
// taken from a bad request cannot reach outside the array. FromWire admits a received block, and
// DirectTransferBytes derives a transfer size from three of its fields.
void ApiRequest::Init(uint16_t cmd) {
  bytes_.fill(0);
  Put16(kVersionOffset, kApiRequestVersion);
  Put16(kCommandOffset, cmd);
}

// Fits compares the width with the space left instead of adding it to the offset, so a huge offset
// cannot wrap past the check.
uint16_t ApiRequest::Get16(size_t off) const {
  return Fits(off, 2) ? platform::Get16(bytes_.data(), off) : 0;
}
uint32_t ApiRequest::Get32(size_t off) const {
  return Fits(off, 4) ? platform::Get32(bytes_.data(), off) : 0;
}
uint64_t ApiRequest::Get64(size_t off) const {
  return Fits(off, 8) ? platform::Get64(bytes_.data(), off) : 0;
}
void ApiRequest::Put16(size_t off, uint16_t v) {
  if (Fits(off, 2)) platform::Put16(bytes_.data(), off, v);
}
void ApiRequest::Put32(size_t off, uint32_t v) {
  if (Fits(off, 4)) platform::Put32(bytes_.data(), off, v);
}
void ApiRequest::Put64(size_t off, uint64_t v) {
  if (Fits(off, 8)) platform::Put64(bytes_.data(), off, v);
}

void ApiRequest::PutText(size_t off, size_t width, std::string_view text) {
  // With width 0 the terminator below would land on the byte before the field.
  if (width == 0 || !Fits(off, width)) return;
  platform::PutText(bytes_.data(), off, width, text);
  bytes_[off + width - 1] = 0;
}

std::string ApiRequest::GetText(size_t off, size_t width) const {
  if (!Fits(off, width)) return {};
  return platform::GetText(bytes_.data(), off, width);
}

void ApiRequest::PutBytes(size_t off, std::span<const uint8_t> src) {
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (Fits(off, src.size()) && !src.empty()) std::memcpy(bytes_.data() + off, src.data(), src.size());
}

void ApiRequest::GetBytes(size_t off, std::span<uint8_t> dst) const {
  if (Fits(off, dst.size()) && !dst.empty()) std::memcpy(dst.data(), bytes_.data() + off, dst.size());
}

std::optional<ApiRequest> ApiRequest::FromWire(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  ApiRequest r;
  std::memcpy(r.bytes_.data(), bytes.data(), kSize);
  // Only length and version are checked; command and arguments pass as received.
  if (r.version() != kApiRequestVersion) return std::nullopt;
  return r;
}

uint64_t DirectTransferBytes(const ApiRequest& r) {
  // Three 32-bit words can exceed 64 bits: such a product saturates, so no range check passes.
  uint64_t bytes = 0;
  // Two 32-bit factors always fit in 64 bits, so only the second multiplication can overflow.
  if (__builtin_mul_overflow(static_cast<uint64_t>(r.Get32(field::kDirectFrameCount)),
                             static_cast<uint64_t>(r.Get32(field::kDirectBlockSize)), &bytes) ||
      __builtin_mul_overflow(bytes, static_cast<uint64_t>(r.Get32(field::kDirectFrameBlocks)),
                             &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

}  // namespace host::control
