// Extent I/O, packets and frames of the rewritable formatter.
#include "udf/rewrite/extent_io.h"

#include <algorithm>
#include <cstring>

#include "host/status_bits.h"

namespace udf::rewrite {

namespace rt = host::rt;
namespace s1 = host::status1;

// Reads and writes extents through frames, each standing for one packet of the drive and found by
// the physical block where it begins. An extent is translated to physical addresses and cut at
// packet boundaries; mapping a packet's frame gives it a read or write buffer of the block layer,
// and letting go of the last map of a dirty frame submits it. WriteCompletion later ends the
// write, resubmits it, parks the frame for relocation or records the loss. Maps and references are
// counted separately and must be paired; a submitted write holds one of both until its completion.
const io::BlockIoInterface* BindBlockIo(host::DriveHandle drive, bool* readable, bool* writable,
                                        bool* formattable, bool* append_only) {
  const io::BlockIoInterface* table = io::FindBlockIo(drive);
  uint32_t status2 = 0;
  // A drive without GetStatus counts as status 0, so the flags asked for come out false, while the
  // table is still returned.
  uint64_t status = drive->GetStatus ? drive->GetStatus(drive, &status2) : 0;
  const uint64_t base = s1::PHYSMOUNTED | s1::PHYSFORMATTED | s1::FIXEDCAPACITY;
  bool mounted = (status & base) == base;
  if (readable) *readable = mounted && (status & s1::PHYSREADABLE);
  // A medium that reports itself formattable is writable here only if it also reports rewrites;
  // one without that bit needs just the writable bit and no write protection.
  if (writable) {
    *writable = mounted && (status & s1::PHYSWRITABLE) && !(status & s1::WRITEPROTECTED) &&
                (!(status & s1::PHYSFORMATTABLE) || (status & s1::REWRITES));
  }
  if (formattable) {
    // The formatted bit is not asked for, so a blank disc can be formattable while readable and
    // writable are both false.
    const uint64_t f = s1::DUALDENSITY | s1::PHYSFORMATTABLE | s1::PHYSMOUNTED;
    *formattable = (status & f) == f && !(status & s1::WRITEPROTECTED);
  }
  if (append_only) *append_only = (status & s1::APPENDONLY) != 0;
  return table;
}

// ---- ExtentIo ----

ExtentIo* ExtentIo::OpenExtentIo(host::DriveHandle drive, ExtentIoVolume* volume) {
  auto* x = new (std::nothrow) ExtentIo;
  if (!x) return nullptr;
  x->drive_ = drive;
  x->volume_ = volume;
  x->lock_ = rt::SemAlloc();
  bool readable = false;
  x->table_ = BindBlockIo(drive, &readable, &x->writable_, nullptr, &x->append_only_);
  // Without a table, a readable medium and a lock the handle stays null, and the half-built object
  // leaves through Release; the destructor frees only what was obtained.
  if (x->table_ && readable && x->lock_) x->handle_ = x->table_->Open(drive);
  if (!x->handle_) {
    x->Release();
    return nullptr;
  }
  x->Refresh(drive);
  return x;
}

void ExtentIo::Refresh(host::DriveHandle drive) {
  bool readable = false;
  BindBlockIo(drive, &readable, &writable_, nullptr, &append_only_);
  // The write flags are already renewed at this point; when the medium is not readable, the
  // earlier geometry, capacity and session range stay in force.
  if (!readable || !handle_) return;
  uint32_t size = 0, ignored = 0, packet = 0, a = 0, b = 0, c = 0, d = 0;
  table_->GetGeometry(drive, &size, &ignored, &packet, &a, &b, &c, &d);
  // A sector size below 512 is ignored and a packet size of 0 becomes 1, because the address
  // arithmetic divides by both values.
  if (size >= 512) block_size_ = size;
  packet_blocks_ = std::max<uint32_t>(1, packet);
  uint32_t capacity = 0;
  table_->GetCapacity(handle_, 0, &capacity);
  capacity_ = capacity_copy_ = capacity;
  uint32_t start = 0, end = 0;
  table_->GetSessionRange(handle_, &start, &end);
  session_start_ = start;
  session_end_ = end;
}

ExtentIo::~ExtentIo() {
  if (handle_) table_->Close(handle_);
  if (lock_) rt::SemFree(lock_);
}

void ExtentIo::Release() {
  if (--refs_ != 0) return;
  // Everything still held is written (or given up) before the handle closes.
  for (int round = 0; round < 8; ++round) {
    // Letting go of the current frame may queue its write, and WaitIdle below lets completions
    // run, which may park further frames. One pass is therefore not enough, and the loop ends
    // early once no frame is left.
    DropCurrent();
    std::vector<UdfFrame*> parked = ParkedFrames();
    if (!parked.empty()) {
      // Packets whose writes failed and that no relocation pass took: their data is lost, and
      // the volume says so rather than closing over it in silence.
      if (volume_->space) volume_->space->read_only = true;
      volume_->content_read_only = true;
      volume_->writes_lost = true;
      if (volume_->report) volume_->report(kOpResultWriteFailure);
    }
    for (UdfFrame* f : parked) DropParkedFrame(f);
    WaitIdle();
    if (!current_ && frames_.empty()) break;
  }
  delete this;
}

bool ExtentIo::HasHardwareDefectMapping() {
  uint32_t status2 = 0;
  return (drive_->GetStatus(drive_, &status2) & s1::HARDWARE_DEFECT_MAPPING) != 0;
}

void ExtentIo::GetGeometry(uint32_t* block_size, uint32_t* packet_blocks, uint32_t* capacity,
                           uint32_t* last_block, uint32_t* session_start,
                           uint32_t* session_end) const {
  if (block_size) *block_size = block_size_;
  if (packet_blocks) *packet_blocks = packet_blocks_;
  if (capacity) *capacity = capacity_;
  if (last_block) *last_block = capacity_copy_;
  if (session_start) *session_start = session_start_;
  if (session_end) *session_end = session_end_;
}

size_t ExtentIo::frame_count() const { return frames_.size(); }

// Parked frames count as pending too, since WriteCompletion marks them dirty when it parks them.
bool ExtentIo::HasPendingFrames() const {
  for (const UdfFrame* f : frames_)
    if (f->dirty || f->write_queued) return true;
  return false;
}

// The result is a separate list, so a caller may drop or requeue frames while walking it, although
// that can remove them from frames_.
std::vector<UdfFrame*> ExtentIo::ParkedFrames() const {
  std::vector<UdfFrame*> out;
  for (UdfFrame* f : frames_)
    if (f->state & 1) out.push_back(f);
  return out;
}

void ExtentIo::DropParkedFrame(UdfFrame* frame) {
  if (!(frame->state & 1)) return;
  frame->state &= ~1u;
  // Cleared before the unmap, which would otherwise submit the frame again. The map and reference
  // given back below are those FrameSubmit took and the failed completion left in place.
  frame->dirty = false;
  FrameUnmap(frame);
  frame->Release();
}

void ExtentIo::RequeueParkedFrame(UdfFrame* frame, uint32_t block) {
  if (!(frame->state & 1)) return;
  frame->state &= ~1u;
  frame->dirty = true;
  // The frame is still mapped by its failed write, so this only changes the target address. The
  // unmap that follows submits it, unless someone else still maps it; then the last unmap does.
  FrameMove(frame, block);
  FrameUnmap(frame);
  frame->Release();
}

// ---- Address translation ----

uint32_t ExtentIo::LogicalToPhysical(const UDF_EXTENT& extent) const {
  if (extent.partition == kRefAbsolute || !volume_->space) return extent.block;
  Partition* p = FindPartition(volume_->space, static_cast<uint16_t>(extent.partition));
  if (!p || extent.block >= p->length) return extent.block;
  // Entries must be sorted by original, as the search stops at the first one not below the block.
  // Only an exact match is mapped: with an entry 64 to 5000, block 64 gives 5000 but block 65
  // gives 65 plus the partition start. Callers therefore ask for the first block of a packet.
  for (const SparingEntry& e : p->sparing) {
    if (e.original < extent.block) continue;
    if (e.original == extent.block) return e.mapped;
    break;
  }
  return extent.block + p->start;
}

// Gives the block's regular place even if its packet is spared, which is what the callers need to
// find its position within a packet.
uint32_t ExtentIo::LogicalToPhysicalNoSparing(const UDF_EXTENT& extent) const {
  if (extent.partition == kRefAbsolute || !volume_->space) return extent.block;
  Partition* p = FindPartition(volume_->space, 0);
  if (!p || extent.block >= p->length) return extent.block;
  return extent.block + p->start;
}

uint32_t ExtentIo::PhysicalToLogical(uint32_t block, uint16_t partition) const {
  if (partition != 0) return 0xFFFFFFFFu;
  Partition* p = volume_->space ? FindPartition(volume_->space, 0) : nullptr;
  if (!p) return block;
  for (const SparingEntry& e : p->sparing) {
    // Unlike the forward translation, this covers the whole spared packet: with packets of 32
    // blocks and an entry 64 to 5000, block 5003 gives 67. The first test keeps the unsigned
    // subtraction from wrapping.
    if (e.mapped <= block && block - e.mapped < packet_blocks_) return e.original + (block - e.mapped);
  }
  return block >= p->start ? block - p->start : block;
}

bool ExtentIo::ExtentFits(const UDF_EXTENT& extent) const {
  uint64_t last = uint64_t{extent.block} + BlocksFor(extent.Length(), block_size_);
  // Makes last the final block inside the extent: 4096 bytes at block 10 with 2048-byte blocks end
  // at 11. An empty extent is tested as if it held its first block, and the 64-bit sum cannot
  // wrap.
  if (extent.Length() != 0) --last;
  if (extent.partition == kRefAbsolute) return last < capacity_;
  Partition* p = volume_->space ? FindPartition(volume_->space, static_cast<uint16_t>(extent.partition))
                                : nullptr;
  return p && last < p->length;
}

// ---- Frames ----

UdfFrame* ExtentIo::FrameLookup(uint32_t block, bool fresh, uint32_t kind, uint32_t value,
                                uint32_t hint) {
  // The search and the insertion happen under one lock, so two threads asking for the same block
  // get the same frame. The caller receives a reference to release, or null when memory or a lock
  // is lacking.
  rt::SemLock(lock_);
  UdfFrame* frame = nullptr;
  for (UdfFrame* f : frames_) {
    if (f->block == block) {
      frame = f;
      frame->AddRef();
      break;
    }
  }
  if (!frame) {
    frame = new (std::nothrow) UdfFrame;
    if (frame) {
      frame->lock = rt::SemAlloc();
      if (!frame->lock) {
        delete frame;
        frame = nullptr;
      }
    }
    if (frame) {
      frame->owner = this;
      frame->serial = serial_++;
      frame->block = block;
      // The fresh flag matters only for a new frame; one already held keeps its contents, which
      // may be newer than the medium.
      frame->must_read = !fresh;
      frames_.push_back(frame);
    }
  }
  if (frame) {
    // Kinds accumulate over the lookups of a frame, and WriteCompletion tests them, while value
    // and hint are those of the latest lookup.
    frame->kinds |= kind;
    frame->value = value;
    frame->hint = hint;
  }
  rt::SemUnlock(lock_);
  return frame;
}

UdfFrame* ExtentIo::FrameGet(const UDF_EXTENT& extent, uint32_t kind, uint32_t value) {
  return FrameLookup(LogicalToPhysical(extent), false, kind, value, extent.Length());
}

UdfFrame* ExtentIo::FrameNew(const UDF_EXTENT& extent, uint32_t kind, uint32_t value,
                             uint32_t hint) {
  UdfFrame* f = FrameLookup(LogicalToPhysical(extent), true, kind, value, hint);
  DiagPrintf(volume_->trace, "  %x  _UDFEXTENTIO::FrameNew(%x:%u+%x)-%s\n",
             LogicalToPhysical(extent), extent.block, static_cast<uint16_t>(extent.partition),
             extent.Length(), f ? "ok" : "error");
  return f;
}

// Moves the frame from a read buffer to a write buffer, keeping its contents. Both callers hold
// the frame's lock. On failure the frame keeps what it had.
bool ExtentIo::TakeWriteBuffer(UdfFrame* f) {
  if (f->write_buffer) return true;
  void* data = nullptr;
  uint32_t blocks = 0;
  // The buffer is keyed like the reads (partition 0), so that a read of the packet before it
  // reaches the medium finds the new data in the layer's cache.
  io::BLOCKIO_BUFFER wb = table_->GetWriteBuffer(handle_, 0, 0, f->block, 1, &data, &blocks);
  if (!wb || !data || blocks == 0) {
    if (wb) table_->FreeWriteBuffer(handle_, wb);
    return false;
  }
  ++write_buffers_taken_;
  size_t packet = size_t{block_size_} * packet_blocks_;
  size_t usable = std::min(packet, size_t{blocks} * block_size_);
  // With 32 blocks of 2048 bytes and 16 valid ones, 32768 bytes are copied and the other 32768
  // zeroed, so no leftover buffer contents reach the medium.
  size_t keep = f->data ? std::min(usable, size_t{f->valid} * block_size_) : 0;
  if (keep) std::memcpy(data, f->data, keep);
  std::memset(static_cast<uint8_t*>(data) + keep, 0, usable - keep);
  // Released only after the copy, because f->data still points into the read buffer until then.
  if (f->read_buffer) table_->ReleaseReadBuffer(handle_, f->read_buffer);
  f->read_buffer = nullptr;
  f->write_buffer = wb;
  f->data = static_cast<uint8_t*>(data);
  f->valid = std::min(blocks, packet_blocks_);
  return true;
}

bool ExtentIo::FrameMap(UdfFrame* f) {
  // Counted even if no buffer can be had, so a failed FrameMap needs its FrameUnmap as well. A
  // later map then tries again, since data is still null.
  ++f->maps;
  rt::SemLock(f->lock);
  if (!f->data) {
    void* data = nullptr;
    uint32_t blocks = 0;
    // A frame that need not be read starts as a zeroed write buffer without touching the medium.
    if (!f->must_read) {
      io::BLOCKIO_BUFFER wb = table_->GetWriteBuffer(handle_, 0, 0, f->block, 1, &data, &blocks);
      if (wb && data && blocks) {
        ++write_buffers_taken_;
        f->write_buffer = wb;
        f->data = static_cast<uint8_t*>(data);
        f->valid = std::min(blocks, packet_blocks_);
        std::memset(f->data, 0, size_t{f->valid} * block_size_);
      } else if (wb) {
        table_->FreeWriteBuffer(handle_, wb);
      }
    } else {
      io::BLOCKIO_BUFFER rb = table_->ReadBuffer(handle_, 0, f->block, 1, &data, &blocks);
      if (rb && data && blocks) {
        f->read_buffer = rb;
        f->data = static_cast<uint8_t*>(data);
        f->valid = std::min(blocks, packet_blocks_);
      } else if (rb) {
        table_->ReleaseReadBuffer(handle_, rb);
      }
    }
  }
  // FrameSubmit can queue only a write buffer, so a dirty frame that holds just a read buffer is
  // switched over here.
  if (f->data && f->dirty && !f->write_buffer) TakeWriteBuffer(f);
  bool ok = f->data != nullptr;
  rt::SemUnlock(f->lock);
  return ok;
}

void ExtentIo::FrameUnmap(UdfFrame* f) {
  if (f->maps == 0) return;
  if (--f->maps != 0) return;
  if (f->dirty) {
    // Once this write is out, the medium holds the contents, so a later map must read them back
    // and not start from zeros. The buffers are kept for now: the submission maps the frame again,
    // and the completion's unmap frees them.
    f->must_read = true;
    FrameMove(f, f->block);
    return;
  }
  rt::SemLock(f->lock);
  if (f->read_buffer) table_->ReleaseReadBuffer(handle_, f->read_buffer);
  if (f->write_buffer) table_->FreeWriteBuffer(handle_, f->write_buffer);
  f->read_buffer = f->write_buffer = nullptr;
  f->data = nullptr;
  f->valid = 0;
  rt::SemUnlock(f->lock);
}

// An unmapped frame is submitted at once. A mapped one only gets its new address, and its write
// waits for the last unmap.
void ExtentIo::FrameMove(UdfFrame* f, uint32_t block) {
  if (f->maps == 0) {
    FrameSubmit(f, block);
  } else if (block != f->block) {
    rt::SemLock(f->lock);
    f->block = block;
    if (f->write_buffer) table_->SetWriteAddress(handle_, f->write_buffer, 0, block);
    rt::SemUnlock(f->lock);
  }
}

void ExtentIo::FrameSubmit(UdfFrame* f, uint32_t block) {
  // This reference and the map below belong to the write in flight, so that frame and buffer
  // outlive the callers; WriteCompletion gives both back or leaves them with a parked frame.
  f->AddRef();
  FrameMap(f);
  f->caller_waiting = false;
  if (block != f->block) {
    rt::SemLock(f->lock);
    f->block = block;
    if (f->write_buffer) table_->SetWriteAddress(handle_, f->write_buffer, 0, block);
    rt::SemUnlock(f->lock);
  }
  if (!f->write_buffer || f->write_queued) {
    if (!f->write_queued) {
      // Nothing could be queued (no buffer): the frame stays dirty for a later attempt.
      --f->maps;
      --f->refs;
    }
    return;
  }
  // Saved before the write, because a completion that runs inside WriteAsync can unmap the frame,
  // which sets valid to 0, or release it. After a successful WriteAsync, f is not touched here.
  uint32_t valid = f->valid;
  // Both flags change before the call, since the completion may run inside it. A FrameWrite made
  // while the write is under way sets dirty again, and the last unmap then submits the frame once
  // more.
  f->write_queued = true;
  f->dirty = false;
  if (!table_->WriteAsync(handle_, f->write_buffer, 1, WriteCompletion, f)) {
    f->write_queued = false;
    f->dirty = true;
    // The counts are lowered directly, as above when there is no buffer: FrameUnmap and Release
    // would both try to submit the still dirty frame again.
    --f->maps;
    --f->refs;
    return;
  }
  Partition* p = volume_->space ? FindPartition(volume_->space, 0) : nullptr;
  // Raises the high-water mark that UsedBetween and OpenExtent rely on. With a partition at 288,
  // writing 32 blocks at 320 ends at 351, logical block 63, so a mark of 40 becomes 63. Blocks
  // that translate past the partition's length are left out.
  if (p && valid && block + valid - 1 >= p->start) {
    uint32_t logical = PhysicalToLogical(block + valid - 1, 0);
    if (logical < p->length && (logical > volume_->space->highest_used_block))
      volume_->space->highest_used_block = logical;
  }
}

void ExtentIo::WriteCompletion(void* context, io::BLOCKIO_BUFFER, uint32_t, uint32_t, uint32_t,
                               uint32_t requested, uint32_t written, uint32_t retry, uint32_t,
                               uint32_t hard) {
  auto* f = static_cast<UdfFrame*>(context);
  ExtentIo* x = f->owner;
  ExtentIoVolume* v = x->volume_;
  std::vector<rt::Thread*> waiters;
  // Taken off the list first and woken last, so that the threads find the frame's state settled
  // and can queue up afresh if they must wait again.
  waiters.swap(x->waiters_);
  f->write_queued = false;
  bool ro = v->space && v->space->read_only;
  if (!ro && retry) {
    // Dirty again, the frame is submitted anew by the unmap below if that was its last map. On a
    // volume already read-only no retry is made.
    f->dirty = true;
    x->FrameUnmap(f);
    f->Release();
  } else if (!ro && written == requested) {
    v->progress_done += 2 * written;
    f->caller_waiting = false;
    x->FrameUnmap(f);
    f->Release();
  } else if (f->caller_waiting) {
    f->state |= 2;  // the waiting caller learns of the failure
    x->FrameUnmap(f);
    f->Release();
  } else {
    if (f->kinds & kFrameWaited) f->caller_waiting = false;
    // FrameSubmit cleared dirty, so unless a newer change was made, the release below drops the
    // data without another attempt.
    if (ro || hard) {
      if (v->space) v->space->read_only = true;
      v->content_read_only = true;
      v->write_failed = true;
      v->writes_lost = true;
      if (v->report) v->report(kOpResultWriteFailure);
      x->FrameUnmap(f);
      f->Release();
    } else if (f->kinds & (kFrameVolume | kFrameAnchor | kFrameEntry | kFrameData)) {
      // Kept mapped and referenced until the relocation pass spares or moves it: volume
      // structures as much as entries and data.
      f->state |= 1;
      // Together with state bit 1 this marks contents that still have to reach the medium;
      // UdfFrame::Release sees the bit and does not resubmit. DropParkedFrame or
      // RequeueParkedFrame later gives back the map and reference.
      f->dirty = true;
      v->write_failed = true;
      f->value = requested;
    } else {
      x->FrameUnmap(f);
      f->Release();
    }
  }
  for (rt::Thread* t : waiters) rt::Unblock(t);
}

void ExtentIo::Destroy(UdfFrame* f) {
  // The frame leaves the list before its buffers go, so that no later lookup can hand it out.
  rt::SemLock(lock_);
  frames_.erase(std::remove(frames_.begin(), frames_.end(), f), frames_.end());
  rt::SemUnlock(lock_);
  if (f->dirty) {
    // A change that never found a write buffer is lost: the volume no longer matches memory.
    if (volume_->space) volume_->space->read_only = true;
    volume_->content_read_only = true;
    volume_->write_failed = true;
    volume_->writes_lost = true;
    if (volume_->report) volume_->report(kOpResultWriteFailure);
  }
  if (f->read_buffer) table_->ReleaseReadBuffer(handle_, f->read_buffer);
  if (f->write_buffer) table_->FreeWriteBuffer(handle_, f->write_buffer);
  if (f->lock) rt::SemFree(f->lock);
  delete f;
}

void UdfFrame::Release() {
  // The submission takes a reference of its own, so a queued frame survives the decrement below.
  // If nothing could be queued, the last release destroys a still dirty frame, and Destroy records
  // the loss.
  if (dirty && !(state & 1)) {
    must_read = true;
    owner->FrameMove(this, block);
  }
  if (refs == 0 || --refs != 0) return;
  owner->Destroy(this);
}

bool UdfFrame::FrameRead(uint32_t offset, uint32_t count, uint8_t* destination) {
  if (count == 0) return true;
  uint32_t b = owner->block_size_;
  rt::SemLock(lock);
  uint64_t have = data ? uint64_t{valid} * b : 0;
  uint64_t end = uint64_t{offset} + count;
  // The destination is filled in full, but only with zeros past the valid blocks. With two valid
  // blocks of 2048 bytes, reading 2000 bytes at 3000 copies 1096, zeroes 904 and returns false.
  uint64_t copy = offset < have ? std::min<uint64_t>(end, have) - offset : 0;
  if (copy) std::memcpy(destination, data + offset, copy);
  std::memset(destination + copy, 0, count - copy);
  rt::SemUnlock(lock);
  return end <= have;
}

void ExtentIo::MakeCurrent(UdfFrame* f) {
  if (current_ == f) return;
  // Keeping the last written frame mapped and referenced lets successive small writes to one
  // packet gather in its buffer; otherwise each unmap would submit it. It goes out when another
  // packet is written or DropCurrent runs.
  f->AddRef();
  // The map may wait for the frame's lock or its packet, and another thread (a flush beside a
  // writer) may change the current frame meanwhile: the frame given up is the one current once
  // the map is done, never one read before it, which would be let go twice while the frame
  // made current in between kept its map for good and never reached the medium.
  FrameMap(f);
  UdfFrame* old = current_;
  current_ = f;
  if (old) {
    FrameUnmap(old);
    old->Release();
  }
}

void ExtentIo::DropCurrent() {
  UdfFrame* old = current_;
  current_ = nullptr;
  if (old) {
    FrameUnmap(old);
    old->Release();
  }
}

bool UdfFrame::FrameWrite(uint32_t offset, uint32_t count, const uint8_t* bytes) {
  if (count == 0) return true;
  ExtentIo* x = owner;
  uint32_t b = x->block_size_;
  uint64_t packet = uint64_t{b} * x->packet_blocks_;
  // The caller must have mapped the frame with success, and one write may not cross the packet's
  // end.
  if (!data || maps == 0 || uint64_t{offset} + count > packet) return false;
  x->MakeCurrent(this);
  rt::SemLock(lock);
  // The change goes only into a buffer of our own: a read buffer is the layer's cache.
  bool ok = x->TakeWriteBuffer(this);
  if (ok) {
    // Counts blocks from the packet's start: 100 bytes at 5000 with 2048-byte blocks make 3 valid
    // blocks.
    uint32_t blocks = static_cast<uint32_t>((uint64_t{offset} + count + b - 1) / b);
    if (blocks > valid) valid = blocks;
    if (bytes) std::memcpy(data + offset, bytes, count);
    else std::memset(data + offset, 0, count);
    dirty = true;
  }
  rt::SemUnlock(lock);
  return ok;
}

bool ExtentIo::FlushFrames() {
  // The current frame is let go first, so that its changes are queued before the flush is asked
  // for.
  DropCurrent();
  if (!handle_) return false;
  table_->Flush(handle_);
  return true;
}

void ExtentIo::WaitIdle() {
  for (;;) {
    bool queued = false;
    for (const UdfFrame* f : frames_) queued = queued || f->write_queued;
    if (!queued) break;
    FlushFrames();
    // Looked at again because the flush may have completed the writes already; blocking then would
    // wait for a wake-up that has passed. Only queued writes are waited for, so a dirty frame that
    // is still mapped can remain afterwards.
    queued = false;
    for (const UdfFrame* f : frames_) queued = queued || f->write_queued;
    if (!queued) break;
    WaitForCompletion();
  }
  serial_ = 0;
}

void ExtentIo::WaitForCompletion() {
  // Every waiter is woken: a flush and a waited write may wait at the same time. Wake-ups are
  // counted, so one that comes early only makes the caller look again.
  rt::Thread* self = rt::Active();
  // A thread still listed after an early wake-up is not added twice, so one completion wakes it
  // once.
  if (std::find(waiters_.begin(), waiters_.end(), self) == waiters_.end())
    waiters_.push_back(self);
  rt::Block();
}

bool ExtentIo::WriteAndWait(UdfFrame* f, uint32_t block) {
  WaitIdle();
  f->state &= ~2u;
  // Noted before the submission, because an immediate completion may already have freed the
  // buffer.
  bool has_buffer = f->write_buffer != nullptr;
  FrameSubmit(f, block);
  // Queued, or (when the layer completed at once) submitted without a failure to queue.
  bool queued = f->write_queued || (has_buffer && !f->dirty);
  // Set after the submission (which clears it); the completion cannot run before this thread
  // blocks, since both hold the runtime lock.
  if (queued) f->caller_waiting = true;
  FlushFrames();
  while (f->write_queued) WaitForCompletion();
  bool ok = queued && !(f->state & 3);
  // Gives up the caller's own reference, on failure too, so the frame must not be used afterwards
  // without another one. The result is taken before this.
  f->Release();
  return ok;
}

// ---- Extents ----

bool ExtentIo::ReadExtent(const UDF_EXTENT& extent, uint32_t offset, uint32_t count,
                          uint8_t* destination, uint32_t kind, uint32_t value) {
  if (count == 0) return true;
  if (extent.partition == kRefEmbedded) {
    uint32_t length = 0;
    const uint8_t* bytes = ExtentEmbeddedBytes(&extent, &length);
    // Embedded bytes are limited by both lengths. A read beyond them copies what there is and
    // returns false.
    length = std::min(length, extent.Length());
    if (!bytes || offset > length) return false;
    uint32_t n = std::min(count, length - offset);
    std::memcpy(destination, bytes + offset, n);
    return n == count;
  }
  // These two types read as zeros without touching the medium.
  if (extent.Type() == kExtentAllocated || extent.Type() == kExtentUnallocated) {
    std::memset(destination, 0, count);
    return true;
  }
  if (offset >= extent.Length()) return false;
  uint32_t available = extent.Length() - offset;
  uint32_t wanted = count;
  count = std::min(count, available);
  uint32_t b = block_size_, p = packet_blocks_;
  UDF_EXTENT at = extent;
  at.block = extent.block + offset / b;
  uint32_t in_packet = offset % b;
  while (count) {
    // Packets are aligned to physical addresses, and the partition need not start on a boundary.
    // With its start at 40 and packets of 32, block 30 lies at 70, so k is 6 and the packet begins
    // at block 24. Block 3 lies at 43, so k is 11 and the packet begins before the partition, at
    // absolute block 32.
    uint32_t k = LogicalToPhysicalNoSparing(at) % p;
    UDF_EXTENT packet = at;
    if (at.block >= k) {
      packet.block = at.block - k;
    } else {
      packet.partition = kRefAbsolute;
      packet.block = LogicalToPhysicalNoSparing(at) - k;
    }
    uint32_t off = in_packet + k * b;
    UdfFrame* f = FrameGet(packet, kind, value);
    if (!f) return false;
    FrameMap(f);
    uint32_t n = std::min<uint32_t>(count, b * p - off);
    bool ok = f->FrameRead(off, n, destination);
    FrameUnmap(f);
    f->Release();
    if (!ok) return false;
    destination += n;
    count -= n;
    in_packet = 0;
    at.block = packet.partition == kRefAbsolute ? at.block + (p - k) : packet.block + p;
  }
  // A read past the extent's end delivers the bytes that exist and still returns false.
  return wanted <= available;
}

// Tests the blocks from the first up to, but not including, the second. A set bitmap bit means
// free; those above the high-water mark count as unused, those past the partition's length as
// used.
bool ExtentIo::UsedBetween(const Partition* part, uint32_t from, uint32_t to) const {
  uint32_t highest = volume_->space->highest_used_block;
  for (uint32_t block = from; block < to; ++block) {
    if (block > highest) break;
    if (block >= part->length) return true;
    if (!(BitmapReadWord(part, block) & 1u)) return true;
  }
  return false;
}

ExtentFrameList* ExtentIo::OpenExtent(const UDF_EXTENT& extent, bool write, uint32_t kind,
                                      uint32_t value, uint32_t hint) {
  uint32_t b = block_size_, p = packet_blocks_;
  uint32_t physical = LogicalToPhysicalNoSparing(extent);
  uint32_t lead = physical % p;  // blocks of the first packet before the extent
  uint64_t length = extent.Length();
  // With lead 6, packets of 32 blocks of 2048 bytes and 102400 bytes, the extent's 50 blocks and
  // the lead make 56 blocks, thus 2 packets. An empty extent still gets one.
  uint64_t packets = (length + uint64_t{lead} * b + uint64_t{b} * p - 1) / (uint64_t{b} * p);
  if (packets == 0) packets = 1;
  uint64_t end = uint64_t{extent.block} + (length + b - 1) / b;
  auto* list = new (std::nothrow) ExtentFrameList;
  if (!list) {
    if (volume_->report) volume_->report(kOpResultNoResources);
    return nullptr;
  }
  list->owner_ = this;
  list->extent_ = extent;
  list->start_offset_ = lead * b;
  // The list keeps this object alive until ListRelease; the failure path below gives the reference
  // back.
  AddRef();
  bool relative = extent.partition != kRefAbsolute;
  Partition* part = relative && volume_->space
                        ? FindPartition(volume_->space, static_cast<uint16_t>(extent.partition))
                        : nullptr;
  int64_t first = int64_t{extent.block} - lead;
  bool failed = false;
  for (uint64_t i = 0; i < packets; ++i) {
    int64_t f = first + static_cast<int64_t>(i * p);
    UDF_EXTENT at = extent;
    if (f < 0) {
      // The packet begins before the partition: it is addressed physically.
      at.partition = kRefAbsolute;
      at.block = static_cast<uint32_t>(int64_t{physical} - lead + static_cast<int64_t>(i * p));
    } else {
      at.block = static_cast<uint32_t>(f);
    }
    at.length_word = 0;
    at.SetLength(b * p);
    UdfFrame* frame = nullptr;
    bool fresh = false;
    if (write && f >= 0) {
      // A packet that the medium's end cuts short ends there.
      uint64_t shift = uint64_t{physical} - extent.block;  // physical minus logical
      uint64_t packet_end = static_cast<uint64_t>(f) + p;
      if (packet_end + shift > capacity_ && capacity_ > shift) packet_end = capacity_ - shift;
      // A packet overwritten in full need not be read. Otherwise only its blocks outside the
      // extent matter: for blocks 30 to 79 with packets at 24 and 56, these are 24 to 29 and 80 to
      // 87. If one is in use, the packet is read first so that its data survives.
      bool whole = static_cast<uint64_t>(f) >= extent.block && packet_end <= end;
      if (whole) {
        fresh = true;
      } else if (relative && part) {
        bool used = static_cast<uint64_t>(f) < extent.block &&
                    UsedBetween(part, static_cast<uint32_t>(f), extent.block);
        if (!used && end < packet_end)
          used = UsedBetween(part, static_cast<uint32_t>(end), static_cast<uint32_t>(packet_end));
        fresh = !used;
      }
    } else if (relative && part && f >= 0 && part->number == 0 &&
               static_cast<uint64_t>(f) > volume_->space->highest_used_block) {
      fresh = true;  // nothing there was ever written or is in use
    }
    frame = fresh ? FrameNew(at, kind, value, hint) : FrameGet(at, kind, value);
    if (!frame) {
      failed = true;
      break;
    }
    list->frames_.push_back(frame);
  }
  if (failed) {
    for (UdfFrame* frame : list->frames_) frame->Release();
    delete list;
    Release();
    if (volume_->report) volume_->report(kOpResultNoResources);
    return nullptr;
  }
  return list;
}

bool ExtentFrameList::Select(uint32_t index) {
  if (mapped_ == static_cast<int32_t>(index)) return frames_[index]->data != nullptr;
  if (mapped_ >= 0) owner_->FrameUnmap(frames_[mapped_]);
  // Set before the map, as even a failed map is counted and must be undone. The list holds one map
  // at a time.
  mapped_ = static_cast<int32_t>(index);
  return owner_->FrameMap(frames_[index]);
}

bool ExtentFrameList::ListRead(uint32_t offset, uint32_t count, uint8_t* destination) {
  uint64_t packet = uint64_t{owner_->block_size_} * owner_->packet_blocks_;
  // Offsets count from the extent, positions from the first packet. With 6 lead blocks of 2048
  // bytes and 65536-byte packets, offset 60000 becomes 72288: packet 1, byte 6752.
  uint64_t pos = uint64_t{offset} + start_offset_;
  while (count) {
    uint64_t index = pos / packet;
    if (index >= frames_.size()) return false;
    uint32_t off = static_cast<uint32_t>(pos % packet);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, packet - off));
    Select(static_cast<uint32_t>(index));
    if (!frames_[index]->FrameRead(off, n, destination)) return false;
    destination += n;
    count -= n;
    pos += n;
  }
  return true;
}

bool ExtentFrameList::ListWrite(uint32_t offset, uint32_t count, const uint8_t* data) {
  uint64_t packet = uint64_t{owner_->block_size_} * owner_->packet_blocks_;
  uint64_t pos = uint64_t{offset} + start_offset_;
  bool ok = true;
  while (count) {
    uint64_t index = pos / packet;
    if (index >= frames_.size()) return false;
    uint32_t off = static_cast<uint32_t>(pos % packet);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, packet - off));
    Select(static_cast<uint32_t>(index));
    // A failed packet does not stop the others; the result is false at the end. Null data writes
    // zeros.
    if (!frames_[index]->FrameWrite(off, n, data)) ok = false;
    if (data) data += n;
    count -= n;
    pos += n;
  }
  return ok;
}

void ExtentFrameList::ListRelease() {
  // Unmapped first: the list's reference may be the frame's last.
  if (mapped_ >= 0) owner_->FrameUnmap(frames_[mapped_]);
  for (UdfFrame* f : frames_) f->Release();
  // Kept aside because the list is deleted first, and this may be the last reference to the owner.
  ExtentIo* owner = owner_;
  delete this;
  owner->Release();
}

bool ExtentIoSource::Read(uint32_t block, uint32_t count, uint8_t* buffer) {
  uint64_t bytes = uint64_t{count} * geometry_.block_size;
  UDF_EXTENT extent;
  extent.partition = kRefAbsolute;
  while (bytes) {
    // An extent's length has 30 bits, so a long read goes in pieces of 536870912 bytes. With
    // 2048-byte blocks that is 262144 whole blocks, so the next piece starts on a block boundary.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytes, 1u << 29));
    extent.block = block;
    extent.length_word = 0;
    extent.SetLength(n);
    if (!io_->ReadExtent(extent, 0, n, buffer, kFrameVolume, block)) return false;
    block += n / geometry_.block_size;
    buffer += n;
    bytes -= n;
  }
  return true;
}

}  // namespace udf::rewrite
