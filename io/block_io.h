// BlockIoInterface: the per-drive table that the block I/O layer publishes as the drive property
// "BLOCKIO 17" (a handle from platform::Addresses() to the table's version word). Formatters read
// and write whole packets through it; the layer keeps the data in the shared buffer pool and
// runs one writer thread per drive that writes behind in ascending block order and reads ahead.
//
// Slots 1 and 35 take the drive handle, all others the handle BlockIoOpen returned.
// Locking: every slot runs under the runtime lock (host/rt.h). Each drive object has three
// runtime semaphores: the I/O gate, then the I/O lock (the writer holds the lock for a whole
// pass; a caller that needs the device synchronously takes the gate, then the lock, which ends
// the writer's pass at its next decision point), and the completion lock, which orders the
// completions of the verification ring.
#pragma once

#include <cstdint>

#include "host/op_table.h"
#include "host/registry.h"
#include "io/buffer_pool.h"

namespace io {

struct BlockIoDrive;
using BlockIoHandle = BlockIoDrive*;
// Opaque to formatters: a write buffer's request record, or a read buffer's pool reference.
using BLOCKIO_BUFFER = void*;

// completion(context, buffer, partition, 0, write position, blocks requested, blocks written,
// retry flag, 0, hard-error flag).
using BlockIoWriteDone = void (*)(void* context, BLOCKIO_BUFFER buffer, uint32_t partition,
                                  uint32_t zero, uint32_t write_position, uint32_t requested,
                                  uint32_t written, uint32_t retry, uint32_t zero2,
                                  uint32_t hard);
// hook(context, 0, first block of the chunk just issued, &next block, &next count).
using ReadAheadHookFn = void (*)(void* context, uint32_t zero, uint32_t block, uint32_t* next,
                                 uint32_t* count);
struct ReadAheadHook;

inline constexpr uint32_t kBlockIoVersion = 17;
inline constexpr const char* kBlockIoProperty = "BLOCKIO 17";
inline constexpr const char* kBlockIoMediaProperty = "BOIO MEDIA";

struct BlockIoInterface {
  uint32_t version;
  /* 1 */ uint32_t (*GetGeometry)(host::DriveHandle, uint32_t* block_size,
                                  uint32_t* packet_blocks, uint32_t* packet_blocks2,
                                  uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d);
  /* 2 */ BlockIoHandle (*Open)(host::DriveHandle);
  /* 3 */ void (*Close)(BlockIoHandle);
  /* 4 */ uint32_t (*PrepareMedia)(BlockIoHandle, uint32_t flags);
  /* 5 */ uint32_t (*GetStartBlock)(BlockIoHandle, uint32_t partition, uint32_t* first);
  /* 6 */ uint32_t (*GetCapacity)(BlockIoHandle, uint32_t partition, uint32_t* capacity);
  /* 7 */ uint32_t (*GetAppendAddress)(BlockIoHandle, uint32_t partition, uint32_t* next,
                                       uint32_t* end);
  /* 8 */ void (*SetWriteMark)(BlockIoHandle, uint32_t partition, uint32_t block);
  /* 9 */ uint32_t (*GetSessionRange)(BlockIoHandle, uint32_t* start, uint32_t* end);
  /* 10 */ uint32_t (*Reserved10)();
  /* 11 */ uint32_t (*FindFilemark)(BlockIoHandle, uint32_t partition, uint32_t block,
                                    uint32_t count, uint32_t* out);
  /* 12 */ uint32_t (*DirectQuery)(BlockIoHandle);
  /* 13 */ void (*Reserved13)();
  /* 14 */ uint32_t (*Reserved14)();
  /* 15 */ uint32_t (*CloseSession)(BlockIoHandle, uint32_t flag);
  /* 16 */ uint32_t (*CloseDisc)(BlockIoHandle);
  /* 17 */ uint32_t (*Reserved17)();
  /* 18 */ BLOCKIO_BUFFER (*ReadBuffer)(BlockIoHandle, uint32_t partition, uint32_t block,
                                       uint32_t packets, void** data, uint32_t* blocks);
  /* 19 */ void (*ReleaseReadBuffer)(BlockIoHandle, BLOCKIO_BUFFER buffer);
  /* 20 */ BLOCKIO_BUFFER (*GetWriteBuffer)(BlockIoHandle, uint32_t partition, uint32_t zero,
                                           uint32_t block, uint32_t packets, void** data,
                                           uint32_t* blocks);
  /* 21 */ void (*SetWriteAddress)(BlockIoHandle, BLOCKIO_BUFFER buffer, uint32_t partition,
                                   uint32_t block);
  /* 22 */ uint32_t (*WriteAsync)(BlockIoHandle, BLOCKIO_BUFFER buffer, uint32_t packets,
                                  BlockIoWriteDone done, void* context);
  /* 23 */ void (*FreeWriteBuffer)(BlockIoHandle, BLOCKIO_BUFFER buffer);
  /* 24 */ void (*Flush)(BlockIoHandle);
  /* 25 */ uint32_t (*Reserved25)();
  /* 26 */ ReadAheadHook* (*AddReadAheadHook)(BlockIoHandle, ReadAheadHookFn hook,
                                             void* context);
  /* 27 */ void (*RemoveReadAheadHook)(BlockIoHandle, ReadAheadHook* hook);
  /* 28 */ void (*SetFormatRange)(BlockIoHandle, uint32_t zero, uint32_t start, uint32_t end);
  /* 29 */ void (*GetFormatRange)(BlockIoHandle, uint32_t zero, uint32_t* start, uint32_t* end);
  /* 30 */ void (*MarkDefect)(BlockIoHandle, uint32_t zero, uint32_t block);
  /* 31 */ uint32_t (*NextDefect)(BlockIoHandle, uint32_t zero, uint32_t block, uint32_t* next,
                                  uint32_t* mask);
  /* 32 */ void (*YieldToBackgroundFormat)(BlockIoHandle, uint32_t zero, uint32_t block);
  /* 33 */ uint32_t (*VerifyMedia)(BlockIoHandle);
  /* 34 */ uint32_t (*WriteAltPartition)(BlockIoHandle, uint32_t bytes, const void* data);
  /* 35 */ void (*GetMediaMetrics)(host::DriveHandle, host::MediaMetrics* metrics);
};

// The layer's formatter record (priority 30, "boio"); the start routine registers it.
host::FormatterRecord* BlockIoFormatterRecord();
// Registers the record with the host. Returns its number, 0 when refused.
int32_t BlockIoStart();

// The table a drive publishes under "BLOCKIO 17", or null.
const BlockIoInterface* FindBlockIo(host::DriveHandle drive);

// Counters of one drive's object, for tests and the benchmark.
struct BlockIoCounters {
  uint32_t writes_submitted = 0;
  uint32_t reads_submitted = 0;
  uint32_t pads = 0;
  uint32_t write_passes = 0;
  uint32_t defects = 0;
  uint32_t defect_threshold = 0;
};
BlockIoCounters GetBlockIoCounters(BlockIoHandle handle);

// The drive's Flush hook: asks the writer to write everything queued and waits until it is on
// the medium. False when any write failed meanwhile.
bool BlockIoFlushAndWait(BlockIoHandle handle);

}  // namespace io
