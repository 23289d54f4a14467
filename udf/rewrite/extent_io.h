// Extent I/O of the rewritable formatter: every block it reads or writes passes through one
// ExtentIo per mounted volume. It binds the drive's block I/O table ("BLOCKIO 17"), keeps the
// geometry, translates partition addresses through the sparing tables, and keeps one UdfFrame
// per packet in use: a reference-counted packet buffer that is read from the medium or made
// fresh, changed in memory and queued as a whole packet with an asynchronous write.
//
// Callers work on extents: OpenExtent gives an ExtentFrameList covering an extent, through
// which the writers put bytes at offsets; ReadExtent reads bytes of an extent. Everything is
// written in whole packets and only when a frame is given up or flushed. The most recently
// written frame stays mapped so that many small writes into one packet become one write.
//
// Locking: all of this runs under the runtime lock (host/rt.h); the owner's runtime semaphore
// guards the frame list, each frame's semaphore its data and buffers. Completions run on the
// block I/O layer's writer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "host/drive.h"
#include "host/rt.h"
#include "io/block_io.h"
#include "udf/common/primitives.h"
#include "udf/common/trace.h"
#include "udf/rewrite/block_source.h"
#include "udf/rewrite/partition.h"

namespace udf::rewrite {

// What a frame holds; the OR of every opener's kind is kept on the frame.
enum FrameKind : uint32_t {
  kFrameVolume = 1,   // descriptor sequences, file set, space bitmap, sparing tables
  kFrameAnchor = 2,   // anchors and the integrity sequence
  kFrameEntry = 4,    // file entries and directory data
  kFrameWaited = 8,   // a caller waits for this frame's write
  kFrameData = 16,    // file data
};

inline constexpr uint32_t kOpResultNoResources = 2;
inline constexpr uint32_t kOpResultWriteFailure = 6;

// The drive's answers derived from Status1 (each wanted one non-null).
const io::BlockIoInterface* BindBlockIo(host::DriveHandle drive, bool* readable, bool* writable,
                                        bool* formattable, bool* append_only);

class ExtentIo;

// One packet of one ExtentIo.
struct UdfFrame {
  ExtentIo* owner = nullptr;
  uint32_t refs = 1;
  uint32_t maps = 0;
  uint32_t serial = 0;
  uint32_t block = 0;  // physical block of the packet's first block (the key)
  io::BLOCKIO_BUFFER read_buffer = nullptr;
  io::BLOCKIO_BUFFER write_buffer = nullptr;
  uint8_t* data = nullptr;
  uint32_t valid = 0;  // leading blocks of the packet the data holds
  bool write_queued = false;
  bool caller_waiting = false;
  bool dirty = false;
  bool must_read = false;
  uint32_t kinds = 0;
  uint32_t value = 0;
  uint32_t hint = 0;
  // bit 0: the last write failed and waits for relocation; bit 1: a write waited for failed
  uint32_t state = 0;
  host::rt::Semaphore* lock = nullptr;

  void AddRef() { ++refs; }
  void Release();
  bool FrameRead(uint32_t offset, uint32_t count, uint8_t* destination);
  bool FrameWrite(uint32_t offset, uint32_t count, const uint8_t* data);
};

// The frames covering one extent, one per packet.
class ExtentFrameList {
 public:
  bool ListRead(uint32_t offset, uint32_t count, uint8_t* destination);
  // Null data writes zeros. Goes on after a failed packet; the AND of all results.
  bool ListWrite(uint32_t offset, uint32_t count, const uint8_t* data);
  // Gives up every frame (a dirty frame is queued) and frees the list.
  void ListRelease();

 private:
  friend class ExtentIo;
  bool Select(uint32_t index);

  ExtentIo* owner_ = nullptr;
  UDF_EXTENT extent_;
  uint32_t start_offset_ = 0;  // byte offset of the extent's start in its first packet
  int32_t mapped_ = -1;
  std::vector<UdfFrame*> frames_;
};

// The volume fields the completions and translations use.
struct ExtentIoVolume {
  SpaceVolume* space = nullptr;  // partitions, HighestUsedBlock, VOLF_READONLY
  bool write_failed = false;     // a write failed: the relocation pass has work
  bool writes_lost = false;      // something could not be written and was given up
  bool content_read_only = false;
  std::atomic<uint32_t> progress_done{0};  // completions add to it; the progress slot reads it
  DiagWindow trace = 0;
  std::function<void(uint32_t code)> report;
};

class ExtentIo {
 public:
  // Builds the object for the drive: binding, BLOCKIO handle, geometry, capacity, session
  // range. Null when no handle could be opened.
  static ExtentIo* OpenExtentIo(host::DriveHandle drive, ExtentIoVolume* volume);

  void Refresh(host::DriveHandle drive);
  void AddRef() { ++refs_; }
  void Release();
  bool IsWritable() const { return writable_; }
  bool IsAppendOnly() const { return append_only_; }
  bool HasHardwareDefectMapping();
  void GetGeometry(uint32_t* block_size, uint32_t* packet_blocks, uint32_t* capacity,
                   uint32_t* last_block, uint32_t* session_start, uint32_t* session_end) const;
  UdfFrame* FrameGet(const UDF_EXTENT& extent, uint32_t kind, uint32_t value);
  UdfFrame* FrameNew(const UDF_EXTENT& extent, uint32_t kind, uint32_t value, uint32_t hint);
  void FrameMove(UdfFrame* frame, uint32_t block);
  // Gives up the current frame and starts the queued writes; true when a handle exists.
  bool FlushFrames();
  // Waits until no frame has a write queued.
  void WaitIdle();
  // Writes the frame at `block` and waits for its completion; gives up the caller's reference.
  // False when the write could not be queued or failed.
  bool WriteAndWait(UdfFrame* frame, uint32_t block);
  bool ReadExtent(const UDF_EXTENT& extent, uint32_t offset, uint32_t count, uint8_t* destination,
                  uint32_t kind, uint32_t value);
  // Null (after reporting no resources) when a frame could not be had.
  ExtentFrameList* OpenExtent(const UDF_EXTENT& extent, bool write, uint32_t kind,
                              uint32_t value, uint32_t hint);
  void SetPartitions(SpaceVolume* space) { volume_->space = space; }
  uint32_t LogicalToPhysical(const UDF_EXTENT& extent) const;
  uint32_t LogicalToPhysicalNoSparing(const UDF_EXTENT& extent) const;
  uint32_t PhysicalToLogical(uint32_t block, uint16_t partition) const;
  bool ExtentFits(const UDF_EXTENT& extent) const;

  // A frame changed in memory and not yet queued, or a write in flight.
  bool HasPendingFrames() const;
  // Frames parked after a failed write (state bit 0), for the relocation pass.
  std::vector<UdfFrame*> ParkedFrames() const;
  // Ends a parked frame's wait without relocating it: its mapping and reference go.
  void DropParkedFrame(UdfFrame* frame);
  // Ends a parked frame's wait by writing it again at `block` (its spare packet).
  void RequeueParkedFrame(UdfFrame* frame, uint32_t block);

  const io::BlockIoInterface* table() const { return table_; }
  io::BlockIoHandle handle() const { return handle_; }
  uint32_t block_size() const { return block_size_; }
  uint32_t packet_blocks() const { return packet_blocks_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t write_buffers_taken() const { return write_buffers_taken_; }
  size_t frame_count() const;

 private:
  friend struct UdfFrame;
  friend class ExtentFrameList;
  ExtentIo() = default;
  ~ExtentIo();
  ExtentIo(const ExtentIo&) = delete;
  ExtentIo& operator=(const ExtentIo&) = delete;

  UdfFrame* FrameLookup(uint32_t block, bool fresh, uint32_t kind, uint32_t value, uint32_t hint);
  bool FrameMap(UdfFrame* frame);
  void FrameUnmap(UdfFrame* frame);
  void FrameSubmit(UdfFrame* frame, uint32_t block);
  bool TakeWriteBuffer(UdfFrame* frame);
  void MakeCurrent(UdfFrame* frame);
  void DropCurrent();
  // Blocks the calling thread until the next write completion.
  void WaitForCompletion();
  void Destroy(UdfFrame* frame);
  bool UsedBetween(const Partition* p, uint32_t from, uint32_t to) const;
  static void WriteCompletion(void* context, io::BLOCKIO_BUFFER buffer, uint32_t partition,
                              uint32_t zero, uint32_t position, uint32_t requested,
                              uint32_t written, uint32_t retry, uint32_t zero2, uint32_t hard);

  uint32_t refs_ = 1;
  const io::BlockIoInterface* table_ = nullptr;
  io::BlockIoHandle handle_ = nullptr;
  host::DriveHandle drive_ = nullptr;
  ExtentIoVolume* volume_ = nullptr;
  std::vector<UdfFrame*> frames_;
  uint32_t serial_ = 0;
  std::vector<host::rt::Thread*> waiters_;  // threads waiting for a write's completion
  uint32_t block_size_ = 2048;
  uint32_t packet_blocks_ = 32;
  uint32_t capacity_ = 0;
  uint32_t capacity_copy_ = 0;
  uint32_t session_start_ = 0;
  uint32_t session_end_ = 0;
  bool writable_ = false;
  bool append_only_ = false;
  UdfFrame* current_ = nullptr;
  host::rt::Semaphore* lock_ = nullptr;
  uint32_t write_buffers_taken_ = 0;
};

// The descriptor readers' block source over a mounted drive's extent I/O.
class ExtentIoSource : public BlockSource {
 public:
  ExtentIoSource(ExtentIo* io, const MediaGeometry& geometry) : io_(io), geometry_(geometry) {}
  const MediaGeometry& Geometry() const override { return geometry_; }
  bool Read(uint32_t block, uint32_t count, uint8_t* buffer) override;

 private:
  ExtentIo* io_;
  MediaGeometry geometry_;
};

}  // namespace udf::rewrite
