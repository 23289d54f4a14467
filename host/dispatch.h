// The control protocol's host side: the two control codes of the control device and the
// dispatch of one 128-byte ApiRequest to the host's commands. Requests run in the caller's
// thread inside a runtime system context; the host keeps no state per client.
#pragma once

#include <cstdint>

namespace host {

inline constexpr uint32_t kStatusInvalidDeviceRequest = 0xC00000AF;
// The device driver manager's refresh requests of commands 67 and 69.
inline constexpr uint32_t kRefreshQuery = 0;
inline constexpr uint32_t kRefreshIfPending = 1;

// Runs one request block in place: the reply length, 128, or 0 for a block of the wrong length
// or version (left untouched). The first call of all tells the runtime that the file system
// started. Callers hold the runtime lock.
uint32_t DispatchApiRequest(uint8_t* buffer, uint32_t length);

// One device-control request of the control device, buffered (the same buffer in and out):
// its status (0 or kStatusInvalidDeviceRequest) and *returned bytes.
uint32_t ControlDeviceIoControl(uint32_t code, uint8_t* buffer, uint32_t in_length,
                                uint32_t out_length, uint32_t* returned);

// Forgets that the file system started (driver stop).
void ResetDispatchState();

}  // namespace host
