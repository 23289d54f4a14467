// The 16-bit device status every handler of the driver returns, and the driver status codes it
// carries. Bits 0-5 hold the code, bits 6-7 a qualifier that tells variants of one code apart
// (3 on NOT_READY marks a condition that is waited out), bits 8-15 the origin of the code inside
// the driver. The worker spreads the three parts over the request record.
#pragma once

#include <cstdint>

namespace devices {

using DevStatus = uint16_t;

enum StatusCode : uint8_t {
  kSuccess = 0,
  kVersionMismatch = 1,
  kAlreadyInstalled = 2,
  kBadBlock = 3,
  kBlankBlock = 4,
  kDeletedBlock = 5,
  kFilemarkEncountered = 6,
  kSeekError = 7,
  kFormatFailed = 9,
  kCtlrError = 11,
  kNoIntr = 12,
  kDriveCommError = 13,
  kDriveError = 14,
  kTimeout = 15,
  kNotReady = 16,
  kDiagError = 18,
  kInvalidMedia = 19,
  kNoMedia = 20,
  kNoDrive = 21,
  kNewMedia = 22,
  kRemoveMedia = 23,
  kWriteProtect = 25,
  kBadRequest = 26,
  kOutOfResource = 27,
  kNoDmaBuffer = 29,
  kInvalidCommand = 32,
  kDriveUnavailable = 33,
  kNearEndOfMedia = 34,
  kDataCommError = 37,
  kEndOfMedia = 38,
  kErrorPending = 39,
  kWrongBlockSize = 41,
  kAborted = 62,
  kInProgress = 63,
};

// Origins of a status inside the driver.
enum StatusOrigin : uint8_t {
  kOriginDispatchTape = 0x06,
  kOriginTransport = 0x21,
  kOriginSense = 0x23,
  kOriginWorker = 0x26,
  kOriginLookup = 0x41,
  kOriginSleep = 0x35,
};

constexpr DevStatus MakeStatus(uint8_t origin, uint8_t qualifier, uint8_t code) {
  return static_cast<DevStatus>((origin << 8) | ((qualifier & 3) << 6) | (code & 0x3F));
}
constexpr uint8_t CodeOf(DevStatus s) { return s & 0x3F; }
constexpr uint8_t QualifierOf(DevStatus s) { return (s >> 6) & 3; }
constexpr uint8_t OriginOf(DevStatus s) { return static_cast<uint8_t>(s >> 8); }
constexpr bool Failed(DevStatus s) { return CodeOf(s) != kSuccess; }
constexpr bool IsCode(DevStatus s, StatusCode c) { return CodeOf(s) == c; }

// Statuses the worker itself gives.
inline constexpr DevStatus kStatusAborted = 0x267E;
inline constexpr DevStatus kStatusErrorPending = 0x2667;
inline constexpr DevStatus kStatusSleepInterrupted = 0x350C;
// A held streaming write that is reported as not written.
inline constexpr DevStatus kStatusHeldUnwritten = 0x0767;

}  // namespace devices
