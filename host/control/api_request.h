// The 128-byte ApiRequest block of the control protocol and the offsets of every command's
// fields inside it. The same block carries a command in and its reply out.
//
//   0  u16  Version (3)        2  u16  Command        4  u8  Success (set by the host)
//   5  11 bytes zero           16 ... 127  the command's arguments and replies
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/control/protocol.h"

namespace host::control {

class ApiRequest {
 public:
  static constexpr size_t kSize = 128;
  static constexpr size_t kVersionOffset = 0;
  static constexpr size_t kCommandOffset = 2;
  static constexpr size_t kSuccessOffset = 4;
  static constexpr size_t kDataOffset = 16;

  ApiRequest() { bytes_.fill(0); }
  // A zero-filled block with Version 3 and the command code.
  explicit ApiRequest(uint16_t command) { Init(command); }
  void Init(uint16_t command);

  uint16_t version() const { return Get16(kVersionOffset); }
  uint16_t command() const { return Get16(kCommandOffset); }
  uint8_t success() const { return bytes_[kSuccessOffset]; }
  void set_success(uint8_t value) { bytes_[kSuccessOffset] = value; }

  // Field access at explicit offsets; an access that would run past the block reads 0 or writes
  // nothing.
  uint16_t Get16(size_t off) const;
  uint32_t Get32(size_t off) const;
  uint64_t Get64(size_t off) const;
  void Put16(size_t off, uint16_t v);
  void Put32(size_t off, uint32_t v);
  void Put64(size_t off, uint64_t v);
  // A fixed-width text field: a bounded copy padded with zeros whose last byte is then forced to
  // zero, so a field of `width` bytes carries at most width-1 characters.
  void PutText(size_t off, size_t width, std::string_view text);
  // The text of a field up to its first zero byte, never past `width`.
  std::string GetText(size_t off, size_t width) const;
  void PutBytes(size_t off, std::span<const uint8_t> src);
  void GetBytes(size_t off, std::span<uint8_t> dst) const;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t, kSize> bytes() const { return bytes_; }

  // A received block: exactly 128 bytes with Version 3, else nullopt (the host answers such a
  // block with a reply length of 0).
  static std::optional<ApiRequest> FromWire(std::span<const uint8_t> bytes);

  friend bool operator==(const ApiRequest&, const ApiRequest&) = default;

 private:
  static bool Fits(size_t off, size_t width) { return off <= kSize && width <= kSize - off; }
  std::array<uint8_t, kSize> bytes_;
};
static_assert(sizeof(ApiRequest) == ApiRequest::kSize);

// Byte positions of the command fields inside the ApiRequest.
namespace field {
inline constexpr size_t kDrive = 16;  // s16 drive letter of every command that names a drive

// 1 CMD_GET_DRIVE_STATUS
inline constexpr size_t kStatus1 = 16;  // u64
inline constexpr size_t kStatus2 = 24;
inline constexpr size_t kStatus3 = 28;
inline constexpr size_t kMediaInstanceOut = 32;
// 2 CMD_GET_FORMAT_NAME: s16 index in, char[16] name out
inline constexpr size_t kFormatIndex = 16;
inline constexpr size_t kFormatNameOut = 16;
inline constexpr size_t kFormatNameWidth = 16;
// 3 CMD_GET_FORMAT_CAPS: name in at 20, FormatCaps out at 16
inline constexpr size_t kFormatCapsName = 20;
inline constexpr size_t kFormatCaps = 16;
// 5, 6, 7 operation handle; 5 replies with the 40-byte OpStatus
inline constexpr size_t kOpHandle = 16;
inline constexpr size_t kOpStatus = 16;
// 8 CMD_GET_USER_NOTIFICATION
inline constexpr size_t kNotifyDrive = 16;
inline constexpr size_t kNotifyCode = 18;
// 9 CMD_GET_MEDIA_STATS
inline constexpr size_t kMediaStats = 16;
// 10, 11 callback record; 10 replies, 11, 12 and 15 take, the watcher handle
inline constexpr size_t kCallbackRecord = 16;
inline constexpr size_t kWatcherHandle = 16;
// 13, 14 media information
inline constexpr size_t kMediaInfoValue = 16;
inline constexpr size_t kMediaLabel = 20;
inline constexpr size_t kMediaLabelWidth = 80;
inline constexpr size_t kMediaFormatName = 100;
inline constexpr size_t kMediaFormatNameWidth = 16;
// 40 CMD_GET_PROPERTY: name at 18; 41 CMD_SET_PROPERTY: value at 20, name at 24
inline constexpr size_t kGetPropertyName = 18;
inline constexpr size_t kSetPropertyValue = 20;
inline constexpr size_t kSetPropertyName = 24;
inline constexpr size_t kPropertyNameWidth = 40;
inline constexpr size_t kPropertyValueOut = 16;
// 42, 43 configuration strings
inline constexpr size_t kConfigStringKey = 20;
inline constexpr size_t kConfigKeyWidth = 40;
inline constexpr size_t kConfigStringValue = 60;
inline constexpr size_t kConfigStringWidth = 64;
// 44, 45 configuration values
inline constexpr size_t kConfigValue = 20;  // the default (44) or the new value (45)
inline constexpr size_t kConfigValueKey = 24;
inline constexpr size_t kConfigValueOut = 16;
// 46 CMD_GET_DRIVE_CAPS
inline constexpr size_t kCaps = 16;
// 60 to 65: the media instance the caller holds
inline constexpr size_t kMediaInstanceIn = 20;
inline constexpr size_t kMediaMetrics = 16;
inline constexpr size_t kAppendValue = 24;
inline constexpr size_t kFilemarkValue1 = 24;
inline constexpr size_t kFilemarkValue2 = 28;
inline constexpr size_t kFilemarkValue3 = 32;
inline constexpr size_t kResult32 = 16;
// 64, 65 direct reads and writes
inline constexpr size_t kDirectPartition = 24;
inline constexpr size_t kDirectAddress = 28;
inline constexpr size_t kDirectFrameCount = 32;
inline constexpr size_t kDirectBlockSize = 36;
inline constexpr size_t kDirectFrameBlocks = 40;
inline constexpr size_t kDirectBuffer = 44;  // 32-bit address handle of the caller's buffer
// The reply of 64 and 65 is the count of blocks moved (what the drive's DirectRead or
// DirectWrite reports), not bytes and not frames.
inline constexpr size_t kDirectBlocksMoved = 16;
// 66 CMD_GET_DRIVE_PROGRESS
inline constexpr size_t kDriveProgress = 16;
// 67 CMD_PNP_DEVICE
inline constexpr size_t kPnpValue = 16;
// 4, 68 start an operation
inline constexpr size_t kOpType = 18;
inline constexpr size_t kOpMediaInstance = 20;
inline constexpr size_t kOpFlags = 24;
inline constexpr size_t kOpFormatName = 28;
inline constexpr size_t kOpFormatNameWidth = 16;
inline constexpr size_t kOpLabel = 44;
inline constexpr size_t kOpLabelWidth = 50;
inline constexpr size_t kOpExtraLength = 96;
inline constexpr size_t kOpExtraData = 100;  // 32-bit address handle of the extra data
inline constexpr size_t kOpHandleOut = 16;
// 69 CMD_GET_FILE_SYSTEM_STATUS
inline constexpr size_t kFsStatus = 16;
inline constexpr size_t kFsStatusZero = 20;
}  // namespace field

// The bytes a direct read or write (64, 65) moves to or from the caller's buffer: frame count x
// block size x frame blocks, computed without wrapping (a product beyond 64 bits gives
// UINT64_MAX), so that a range check made with it covers the whole transfer.
uint64_t DirectTransferBytes(const ApiRequest& r);

}  // namespace host::control
