// The append-only formatter's block device: every block the formatter reads or writes on a
// drive passes through it. It sits on the drive's block I/O table ("BLOCKIO 17"), gathers the
// formatter's writes into whole packets at the append point and hands each packet to the block
// I/O layer as one asynchronous write; it serves reads from packets still in memory, from a
// three-slot cache of recently read packets, or from the medium.
//
// When a packet write fails, the completion only records the failure. The formatter's own
// threads later call ProcessReissues, which places the packet at the new append point, repairs
// every reference to the moved blocks through the formatter's hooks and writes it again (up to
// eight times), or gives it up to the formatter's write-failure handling. So completions never
// take a lock the formatter may hold while it waits for them.
//
// The packets and the views of them handed to callers are reference-counted sector buffers
// (SectorBuffer, below): a packet lives while a view, the current-packet slot, a read cache slot
// or a write of it holds it, and a write packet goes to the medium only once no view of it is
// held.
//
// Locking: all entries (a sector buffer's operations too) and the block I/O layer's
// completions run under the runtime lock (host/rt.h), which guards the packet list, the views
// and the counters. The device gives the runtime lock up only where it waits for the block I/O
// layer (a read, WaitIdle); no packet list change spans such a wait.
#pragma once

#include <cstdint>
#include <vector>

#include "host/op_table.h"
#include "host/rt.h"
#include "io/block_io.h"
#include "udf/append/block.h"
#include "udf/append/ranges.h"

namespace udf::append {

// What the drive's Status1 says of its medium, and the block I/O table (null when the drive
// publishes none).
struct MediumClass {
  const io::BlockIoInterface* table = nullptr;
  bool readable = false;
  bool writable = false;
  bool erasable = false;
  bool append_only = false;
  bool multi_session = false;
  // Written in packets at an append point (a write-once disc, also once it is closed): link
  // blocks between the packets cannot be read.
  bool packet_written = false;
};
MediumClass ClassifyMedium(host::DriveHandle drive);

// Closes the open session of a writable append-only medium (or prepares an erasable one).
bool PrepareMediumForWriting(host::DriveHandle drive);

// The formatter's side of relocation and write failures. Called only from ProcessReissues, on a
// formatter thread that may take the formatter's locks.
class DeviceHooks {
 public:
  virtual ~DeviceHooks() = default;
  // `count` consecutive blocks at the append point for a moved packet (absolute block).
  virtual bool AllocateRelocation(uint32_t count, uint32_t* block) = 0;
  // The append point after a relocation.
  virtual void AdoptAppendAddress(uint32_t block) = 0;
  // A packet went to the medium padded to its end: nothing can be appended below `block`.
  virtual void SkipTo(uint32_t block) = 0;
  // Blocks of one usage moved from `old_block` to `new_block` (absolute blocks); `key` and
  // `value` are what the writer passed. False when they cannot move.
  // `data` holds the blocks' bytes in the packet, to be retagged where needed.
  virtual bool MoveBlocks(uint32_t usage, uint32_t key, uint32_t value, uint32_t old_block,
                          uint32_t new_block, uint32_t count, uint8_t* data) = 0;
  // Blocks of one usage could not be recorded and are dropped.
  virtual void WriteFailed(uint32_t usage, uint32_t key, uint32_t value, uint32_t count,
                           bool hard) = 0;
  // Every waiting packet has been placed again (or given up): references to moved blocks that
  // had already reached the medium can be written afresh now.
  virtual void RelocationsDone() {}
};

// A packet gives up after this many placements at new blocks, and a retryable failure is sent
// again at the same place at most this many times before it counts as a failure.
inline constexpr uint32_t kReissueBudget = 8;
inline constexpr uint32_t kRetryLimit = 8;

class BlockDevice;

// A reference-counted buffer of sectors. A packet (no parent) owns the block I/O layer's read or
// write buffer of one or more whole packets of the medium; a view (with a parent) names the
// blocks from its first block to the end of its packet and holds one reference on the packet
// while it is itself referenced. The device hands out views; whoever gets one releases it.
//
// References on a packet are held by its referenced views, the current-packet slot, a read cache
// slot, and an outstanding write (which stays while the packet waits to be placed again). A
// packet is destroyed at its last release: it leaves the packet list, gives its buffer back and
// destroys its views. A view of a write packet stays in its packet's list after its last release
// (it records whose blocks they are, for moves); a view made for reading is destroyed then.
class SectorBuffer {
 public:
  // State bits.
  static constexpr uint32_t kReadPacket = 0x1;
  static constexpr uint32_t kWaitingReissue = 0x2;

  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;

  void AddRef() { ++references_; }
  void Release();
  // Copies bytes from the buffer's data; false when the range leaves the buffer.
  bool ReadBytes(uint32_t offset, uint32_t count, uint8_t* destination) const;
  // Copies bytes (zeros when `source` is null) into a buffer of a write packet that is not being
  // written; marks the packet modified and raises its highest written block.
  bool WriteBytes(uint32_t offset, uint32_t count, const uint8_t* source);

  uint32_t references() const { return references_; }
  SectorBuffer* parent() const { return parent_; }
  SectorBuffer* packet() { return parent_ ? parent_ : this; }
  uint32_t first_block() const { return first_; }
  uint32_t block_count() const { return blocks_; }
  uint8_t* data() const { return data_; }
  uint32_t usage() const { return usage_; }
  uint32_t key() const { return key_; }
  uint32_t value() const { return value_; }
  uint32_t state() const { return state_; }
  bool modified() const { return modified_; }
  bool writing() const { return writing_; }
  uint32_t highest() const { return highest_; }
  // A packet's views in block order.
  const std::vector<SectorBuffer*>& views() const { return views_; }

 private:
  friend class BlockDevice;
  SectorBuffer(BlockDevice* device, SectorBuffer* parent) : device_(device), parent_(parent) {}
  ~SectorBuffer() = default;

  uint32_t references_ = 1;
  BlockDevice* device_;
  SectorBuffer* parent_;             // null for a packet
  std::vector<SectorBuffer*> views_;  // a packet's views, ascending first block
  uint32_t first_ = 0;               // medium block
  io::BLOCKIO_BUFFER read_buffer_ = nullptr;   // packets only, at most one of the two
  io::BLOCKIO_BUFFER write_buffer_ = nullptr;
  uint8_t* data_ = nullptr;
  bool writing_ = false;   // a write of the packet is outstanding
  bool modified_ = false;
  bool write_ = false;     // made for writing (else it holds read data)
  bool in_list_ = false;   // a write packet in the device's packet list
  bool failed_ = false;    // given up: its data go to the failure hook
  bool hard_ = false;      // the failure was a hard error
  uint32_t usage_ = 0;
  uint32_t key_ = 0;
  uint32_t value_ = 0;
  uint32_t budget_ = kReissueBudget;
  uint32_t retries_ = 0;
  uint32_t blocks_ = 0;          // a view: to the end of its run; a packet: the blocks it holds
  uint32_t packet_blocks_ = 0;   // a packet: blocks of one packet of the medium
  uint32_t highest_ = 0;         // a packet: blocks written from its start
  uint32_t state_ = 0;
};

class BlockDevice final : public BlockTarget {
 public:
  // Binds the drive's block I/O table; null when the drive has none or no readable medium.
  // The device starts with one reference.
  static BlockDevice* Create(host::DriveHandle drive);

  void AddRef() { ++references_; }
  void Release();
  void SetHooks(DeviceHooks* hooks) { hooks_ = hooks; }

  uint32_t BlockSize() const override { return block_size_; }
  uint32_t Capacity() const override { return capacity_; }
  bool Read(uint32_t block, uint32_t count, uint8_t* out) override;
  bool Write(uint32_t block, uint32_t count, const uint8_t* data, uint32_t usage) override {
    return WriteOwned(block, count, data, usage, 0, 0);
  }
  // For file data `key` is the node id and `value` the file block index of the first block;
  // for virtual-partition blocks `key` is the first virtual block.
  bool WriteOwned(uint32_t block, uint32_t count, const uint8_t* data, uint32_t usage,
                  uint32_t key, uint32_t value) override {
    return WriteViews(block, count, data, usage, key, value, nullptr);
  }
  // As WriteOwned; the views of VAT data (usage 0x30) are handed to `kept` instead of being
  // released, and their packets are not written while the caller holds them. A later write of
  // the VAT file entry (usage 0x22) links them to it and lets them go.
  bool WriteKeepingViews(uint32_t block, uint32_t count, const uint8_t* data, uint32_t usage,
                         uint32_t key, uint32_t value, std::vector<SectorBuffer*>* kept) {
    return WriteViews(block, count, data, usage, key, value, kept);
  }

  // A view of the block for reading: from a packet in memory, the read cache or the medium;
  // `bytes` is the block size times the blocks to the end of the packet. Null when the block
  // cannot be read.
  SectorBuffer* GetReadBuffer(uint32_t block, uint32_t usage, uint32_t key, uint32_t* bytes);
  // A view of the block in a write packet, cut to `*bytes` (rounded up to blocks) or `*bytes`
  // cut to what the packet holds. Null when no write packet can hold the block.
  SectorBuffer* GetWriteView(uint32_t block, uint32_t* bytes, uint32_t usage, uint32_t key,
                             uint32_t value);
  // Sends a write packet (or a view's packet) to the medium unless one of its views is still
  // referenced, it has no write buffer, or a write of it is outstanding.
  void WritePacket(SectorBuffer* buffer);

  // Geometry and the drive's positions as last read.
  bool usable() const { return usable_; }
  bool writable() const { return writable_; }
  bool multi_session() const { return multi_session_; }
  uint32_t packet_blocks() const { return packet_blocks_; }
  uint32_t write_unit() const { return write_unit_; }
  uint32_t next_writable() const { return next_writable_; }
  uint32_t recorded_end() const { return recorded_end_; }
  uint32_t session_start() const { return session_start_; }
  host::DriveHandle drive() const { return drive_; }

  bool RefreshGeometry(bool adopt);
  // The drive's append address and recorded end, asked afresh.
  bool QueryWritableRange(uint32_t* recorded_end, uint32_t* next);

  // Writes the current packet when it holds changes. True when the medium takes writes.
  bool FlushCurrent();
  // Waits until no packet write is outstanding (with `flush`, the current packet first).
  void WaitIdle(bool flush);
  // Moves and writes again the packets whose writes failed, and hands those that cannot be
  // placed any more to the write-failure hook. False when data were lost.
  bool ProcessReissues(bool wait);
  // A file block still waiting in a packet that is not being written: its medium block, to be
  // written again in place. A block of a packet already being written stops counting as the
  // file's (it becomes filler) and false comes back.
  bool ClaimPendingWrite(uint32_t node, uint32_t file_block, uint32_t* block);
  // File blocks [first, first + count) of `node` that wait in packets stop counting as the
  // file's.
  void DisownFileBlocks(uint32_t node, uint32_t first, uint32_t count);
  // The bytes of a written block that still waits in a packet not yet sent to the medium (so
  // they may still change), or null.
  uint8_t* PendingBlock(uint32_t block);

  // Blocks the formatter has read as recorded data: reads there may be large.
  void AddWrittenRange(uint32_t block, uint32_t count) { ranges_.Add(block, count); }
  const WrittenRangeList& written_ranges() const { return ranges_; }

  bool HasUnwrittenChanges() const;
  bool WritesBeyond(uint32_t block) const override;
  // The packet being filled holds the block, or (on append-only media) a new one starts there.
  uint32_t PacketEnd(uint32_t block, uint32_t packet) const override;
  uint32_t outstanding() const { return outstanding_; }
  uint32_t waiting_reissue() const { return waiting_; }
  // Data given up after their reissues (for tests and the unmount's answer).
  uint32_t lost_packets() const { return lost_; }

  // The block I/O handle, for the session close and the medium preparation.
  const io::BlockIoInterface* table() const { return table_; }
  io::BlockIoHandle handle() const { return handle_; }

 private:
  friend class SectorBuffer;
  struct CacheSlot {
    SectorBuffer* packet = nullptr;  // holds a reference
    uint16_t age = 0;
  };

  BlockDevice() = default;
  ~BlockDevice() override;
  bool Bind(host::DriveHandle drive);

  // Writes blocks through write views; with `kept` and usage VAT data the views go to the
  // caller instead of being released.
  bool WriteViews(uint32_t block, uint32_t count, const uint8_t* data, uint32_t usage,
                  uint32_t key, uint32_t value, std::vector<SectorBuffer*>* kept);
  SectorBuffer* FindPacket(uint32_t block);
  SectorBuffer* WritePacketFor(uint32_t block);
  SectorBuffer* MakeView(SectorBuffer* packet, uint32_t first, uint32_t blocks);
  static bool InUse(const SectorBuffer* packet);
  void SendWrite(SectorBuffer* packet);
  void MergeViews(SectorBuffer* packet);
  void LinkVatViews(uint32_t entry);
  void ReleasePacket(SectorBuffer* packet);
  void ViewReleased(SectorBuffer* view);
  void Destroy(SectorBuffer* packet);
  void Unlist(SectorBuffer* packet);
  void SplitView(SectorBuffer* packet, uint32_t at);
  void ClearViews(SectorBuffer* packet, uint32_t first, uint32_t count);
  SectorBuffer* CachedPacket(uint32_t block);
  void CachePacket(SectorBuffer* packet);
  void DropCached(uint32_t first, uint32_t blocks);
  SectorBuffer* ReadPacket(uint32_t block);
  bool Relocate(SectorBuffer* packet);
  void GiveUp(SectorBuffer* packet);
  static void Completed(void* context, io::BLOCKIO_BUFFER buffer, uint32_t partition,
                        uint32_t zero, uint32_t position, uint32_t requested, uint32_t written,
                        uint32_t retry, uint32_t zero2, uint32_t hard);
  void OnCompleted(SectorBuffer* packet, uint32_t requested, uint32_t written, bool retry,
                   bool hard);

  host::DriveHandle drive_ = nullptr;
  const io::BlockIoInterface* table_ = nullptr;
  io::BlockIoHandle handle_ = nullptr;
  io::ReadAheadHook* hook_ = nullptr;
  DeviceHooks* hooks_ = nullptr;
  uint32_t references_ = 1;

  uint32_t block_size_ = 0;
  uint32_t packet_blocks_ = 1;
  uint32_t write_unit_ = 1;
  uint32_t capacity_ = 0;
  uint32_t next_writable_ = 0;
  uint32_t recorded_end_ = 0;
  uint32_t session_start_ = 0;
  uint32_t written_end_ = 0;  // end of the highest packet this device has recorded
  WrittenRangeList ranges_;   // ranges known to be recorded, for large reads
  bool usable_ = false;
  bool writable_ = false;
  bool append_only_ = false;
  bool packet_written_ = false;
  bool multi_session_ = false;

  std::vector<SectorBuffer*> packets_;  // write packets, ascending first block
  SectorBuffer* current_ = nullptr;     // holds a reference
  CacheSlot cache_[3];
  uint32_t outstanding_ = 0;
  uint32_t waiting_ = 0;
  uint32_t lost_ = 0;
  bool reissuing_ = false;
  host::rt::Thread* waiter_ = nullptr;
};

}  // namespace udf::append
