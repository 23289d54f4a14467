// OpticalIoInterface: the per-drive table that the optical I/O layer publishes as the drive
// property "OPTICALIO 5" (the property holds a handle from platform::Addresses() to the table's
// version word). The block I/O layer streams its reads, writes and verifications through it.
// Slots 1, 2 and 23 take the drive handle; the others the handle that OpticalIoOpen returned.
#pragma once

#include <cstdint>

#include "host/op_table.h"

namespace io {

struct OpticalObject;  // the optical layer's per-drive object
using OpticalHandle = OpticalObject*;

// Read and verify completion: (context, blocks transferred, ok, retryable).
using OpticalReadDone = void (*)(void* context, uint32_t blocks, bool ok, bool retryable);
// Write completion: (context, blocks transferred, retryable, hard error).
using OpticalWriteDone = void (*)(void* context, uint32_t blocks, bool retryable, bool hard);

// Storage the caller of the asynchronous slots provides for one request: the device request
// (96 bytes) and the optical layer's bookkeeping after it.
struct OpticalRequestBlock {
  uint8_t ioreq[96];
  void* completion;
  void* context;
  OpticalObject* object;
  OpticalRequestBlock* link;
  uint32_t in_use;
  uint32_t count;
};

inline constexpr uint32_t kOpticalIoVersion = 5;
inline constexpr const char* kOpticalIoProperty = "OPTICALIO 5";

struct OpticalIoInterface {
  uint32_t version;
  /* 1 */ void (*GetGeometry)(host::DriveHandle, uint32_t* block_size, uint32_t* packet_blocks,
                              uint32_t* first_block, uint32_t* capacity);
  /* 2 */ uint32_t (*GetEstimate)(host::DriveHandle, uint32_t* rate);
  /* 3 */ OpticalHandle (*Open)(host::DriveHandle);
  /* 4 */ void (*Close)(OpticalHandle);
  /* 5 */ uint32_t (*Format)(OpticalHandle, uint32_t op_flags);
  /* 6 */ void (*Cancel)(OpticalHandle);
  /* 7 */ uint32_t (*GetEndOfData)(OpticalHandle, uint32_t* next_writable, uint32_t* end);
  /* 8 */ uint32_t (*GetSessionRange)(OpticalHandle, uint32_t* start, uint32_t* end);
  /* 9 */ uint32_t (*CloseSession)(OpticalHandle, uint32_t flag);
  /* 10 */ uint32_t (*BeginRead)(OpticalHandle);
  /* 11 */ void (*ReadAsync)(OpticalHandle, uint32_t block, uint32_t count, void* buffer,
                             OpticalRequestBlock* request, OpticalReadDone done, void* context);
  /* 12 */ void (*VerifyAsync)(OpticalHandle, uint32_t block, uint32_t count, void* buffer,
                               OpticalRequestBlock* request, OpticalReadDone done,
                               void* context);
  /* 13 */ void (*EndRead)(OpticalHandle);
  /* 14 */ uint32_t (*Pad)(OpticalHandle, uint32_t block, uint32_t count);
  /* 15 */ uint32_t (*BeginWrite)(OpticalHandle);
  /* 16 */ void (*WriteAsync)(OpticalHandle, uint32_t block, uint32_t count, void* buffer,
                              OpticalRequestBlock* request, OpticalWriteDone done, void* context);
  /* 17 */ void (*EndWrite)(OpticalHandle);
  /* 18 */ void (*MarkDefect)(OpticalHandle, uint32_t block);
  /* 19 */ uint32_t (*NextDefect)(OpticalHandle, uint32_t block);
  /* 20 */ void (*ClearError)(OpticalHandle);
  /* 21 */ uint32_t (*SetStreaming)(OpticalHandle, uint32_t on, uint32_t on2);
  /* 22 */ uint32_t (*WriteAltPartition)(OpticalHandle, uint32_t bytes, const void* data);
  /* 23 */ void (*GetMediaMetrics)(host::DriveHandle, host::MediaMetrics* metrics);
};

}  // namespace io
