// The per-drive block I/O table ("BLOCKIO 17") as the direct formatter uses it: geometry,
// start blocks and capacity, append address, filemark search, direct queries, frame reads into
// the layer's buffers and queued frame writes. The block I/O layer publishes the table as the
// drive property "BLOCKIO 17", whose value is the table's 32-bit address handle.
#pragma once

#include <cstdint>

#include "host/op_table.h"

namespace formatters {

inline constexpr const char kBlockIoProperty[] = "BLOCKIO 17";

// The seven geometry values of the medium.
struct BlockIoGeometry {
  uint32_t block_size = 0;
  uint32_t frame_address_increment = 0;
  uint32_t frame_blocks = 0;
  uint32_t track_frames = 0;
  uint32_t mfm_format_code = 0;
  uint32_t mfm_volume_table_address = 0;
  uint32_t mfm_media_id = 0;
};

struct BlockIoSession;  // the layer's open handle
struct BlockIoBuffer;   // one of the layer's packet buffers

// Runs on the layer's writer thread when a queued write has finished.
using BlockIoCompletion = void (*)(void* context, uint32_t blocks_written);

struct BlockIoInterface {
  BlockIoSession* (*Open)(host::DriveHandle drive);
  void (*Close)(BlockIoSession* session);
  bool (*GetGeometry)(BlockIoSession* session, BlockIoGeometry* geometry);
  uint32_t (*GetStartBlock)(BlockIoSession* session, uint32_t partition);
  uint32_t (*GetCapacity)(BlockIoSession* session, uint32_t partition);
  bool (*GetAppendAddress)(BlockIoSession* session, uint32_t partition, uint32_t* address,
                           uint32_t flags);
  bool (*FindFilemark)(BlockIoSession* session, uint32_t a, uint32_t b, uint32_t c,
                       uint32_t* out);
  uint32_t (*DirectQuery)(BlockIoSession* session, uint32_t what, uint32_t* out);
  // Reads `frames` frames at the address; the data stays in the returned buffer (null on
  // failure) until ReleaseBuffer, `blocks` receives the blocks read.
  BlockIoBuffer* (*ReadBuffer)(BlockIoSession* session, uint32_t partition, uint32_t address,
                               uint32_t frames, const uint8_t** data, uint32_t* blocks);
  void (*ReleaseBuffer)(BlockIoSession* session, BlockIoBuffer* buffer);
  // A buffer for writing `frames` frames at the address (null when none), of `blocks` blocks.
  BlockIoBuffer* (*GetWriteBuffer)(BlockIoSession* session, uint32_t flags, uint32_t partition,
                                   uint32_t address, uint32_t frames, uint8_t** data,
                                   uint32_t* blocks);
  bool (*WriteAsync)(BlockIoSession* session, BlockIoBuffer* buffer, uint32_t frames,
                     BlockIoCompletion completion, void* context);
  void (*Flush)(BlockIoSession* session);
  void (*FreeWriteBuffer)(BlockIoSession* session, BlockIoBuffer* buffer);
};

}  // namespace formatters
