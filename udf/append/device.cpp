// The append-only formatter's block device over the drive's block I/O table (see device.h).
#include "udf/append/device.h"

#include <algorithm>
#include <cstring>

#include "host/host_api.h"
#include "host/status_bits.h"
#include "platform/core/handles.h"

namespace udf::append {

namespace {

namespace s1 = host::status1;

// Reads of the formatter never want the layer's read-ahead.
void NoReadAhead(void*, uint32_t, uint32_t, uint32_t*, uint32_t* count) {
  if (count) *count = 0;
}

// A waiting thread gives the completions this long before it looks again.
constexpr uint32_t kIdlePollMs = 10000;

}  // namespace

MediumClass ClassifyMedium(host::DriveHandle drive) {
  MediumClass c;
  if (!drive) return c;
  c.table = io::FindBlockIo(drive);
  uint32_t status2 = 0;
  uint64_t st = drive->GetStatus(drive, &status2);
  const uint64_t base = s1::PHYSMOUNTED | s1::PHYSFORMATTED | s1::FIXEDCAPACITY;
  c.readable = (st & base) == base && (st & s1::PHYSREADABLE);
  c.writable = (st & base) == base && (st & s1::PHYSWRITABLE) && !(st & s1::WRITEPROTECTED) &&
               !((st & s1::PHYSFORMATTABLE) && (st & s1::WRITEONCE));
  const uint64_t erase = s1::PHYSMOUNTED | s1::PHYSFORMATTABLE | s1::DUALDENSITY;
  c.erasable = (st & erase) == erase && !(st & s1::WRITEPROTECTED);
  c.append_only = st & s1::APPENDONLY;
  c.packet_written = c.append_only || (st & s1::OPTICAL_WRITEONCE);
  c.multi_session = st & s1::SESSIONS;
  return c;
}

bool PrepareMediumForWriting(host::DriveHandle drive) {
  MediumClass c = ClassifyMedium(drive);
  if (!c.table) return false;
  if (!c.erasable && !(c.writable && c.append_only)) return false;
  io::BlockIoHandle h = c.table->Open(drive);
  if (!h) return false;
  uint32_t ok = c.erasable ? c.table->PrepareMedia(h, 7) : c.table->CloseSession(h, 0);
  c.table->Close(h);
  return ok != 0;
}

BlockDevice* BlockDevice::Create(host::DriveHandle drive) {
  auto* device = new (std::nothrow) BlockDevice;
  if (!device) return nullptr;
  if (!device->Bind(drive)) {
    device->Release();
    return nullptr;
  }
  return device;
}

bool BlockDevice::Bind(host::DriveHandle drive) {
  MediumClass c = ClassifyMedium(drive);
  if (!c.table || !c.readable) return false;
  drive_ = drive;
  table_ = c.table;
  handle_ = table_->Open(drive);
  if (!handle_) return false;
  writable_ = c.writable;
  append_only_ = c.append_only;
  packet_written_ = c.packet_written;
  multi_session_ = c.multi_session;
  usable_ = true;
  if (!RefreshGeometry(false)) return false;
  hook_ = table_->AddReadAheadHook(handle_, NoReadAhead, nullptr);
  return true;
}

BlockDevice::~BlockDevice() {
  // Views must have been released by now; whatever still holds packets goes with the device.
  if (SectorBuffer* c = current_) {
    c->modified_ = false;
    current_ = nullptr;
    c->Release();
  }
  for (CacheSlot& s : cache_) {
    SectorBuffer* cached = s.packet;
    s = CacheSlot{};
    if (cached) cached->Release();
  }
  std::vector<SectorBuffer*> left = packets_;
  for (SectorBuffer* p : left) Destroy(p);
  if (handle_) {
    if (hook_) table_->RemoveReadAheadHook(handle_, hook_);
    table_->Close(handle_);
  }
}

void BlockDevice::Release() {
  if (--references_ > 0) return;
  // Writes still outstanding complete into this object: wait for them first.
  if (outstanding_ > 0) WaitIdle(false);
  delete this;
}

bool BlockDevice::RefreshGeometry(bool adopt) {
  if (!usable_) return false;
  uint32_t size = 0, packet = 0, packet2 = 0;
  table_->GetGeometry(drive_, &size, &packet, &packet2, nullptr, nullptr, nullptr, nullptr);
  if (size == 0) {
    usable_ = false;
    return false;
  }
  block_size_ = size;
  packet_blocks_ = std::max<uint32_t>(packet, 1);
  // Packets written at the append point need not start on the packet grid, and the blocks
  // below such a packet's start may be link blocks: its range is not rounded down then.
  ranges_.set_align(packet_written_ ? 1 : packet_blocks_);
  // The smallest power of two of packets whose bytes exceed 32 KB, within the pool's 64 KB.
  write_unit_ = 1;
  while (uint64_t{write_unit_} * packet_blocks_ * block_size_ <= 32768) write_unit_ *= 2;
  table_->GetCapacity(handle_, 0, &capacity_);
  uint32_t next = 0, end = 0;
  if (!table_->GetAppendAddress(handle_, 0, &next, &end)) next = end = 0xFFFFFFFF;
  uint32_t start = 0, recorded = 0;
  if (!table_->GetSessionRange(handle_, &start, &recorded)) start = recorded = 0;
  if (!writable_) {
    if (next == 0xFFFFFFFF) next = recorded;
    if (end == 0xFFFFFFFF) end = capacity_;
  }
  recorded = std::min(recorded, capacity_);
  next_writable_ = next == 0xFFFFFFFF ? recorded : next;
  session_start_ = start;
  // On a medium still open for appending the data end where the next write goes (the session
  // range of a blank disc is the whole disc).
  recorded_end_ = writable_ && append_only_ && next != 0xFFFFFFFF ? next : recorded;
  if (adopt && next_writable_ != recorded_end_) {
    session_start_ = recorded_end_ = next_writable_;
  }
  return true;
}

bool BlockDevice::QueryWritableRange(uint32_t* recorded_end, uint32_t* next) {
  if (!usable_ || !writable_) return false;
  uint32_t n = 0, end = 0;
  if (!table_->GetAppendAddress(handle_, 0, &n, &end)) return false;
  // The layer answers the next writable block and the end of the writable range; the recorded
  // end of an append-only medium is where the next write goes.
  if (n > capacity_) return false;
  next_writable_ = recorded_end_ = n;
  if (recorded_end) *recorded_end = n;
  if (next) *next = n;
  return true;
}

// ---- sector buffers ----

void SectorBuffer::Release() {
  if (--references_ > 0) return;
  if (parent_) {
    device_->ViewReleased(this);
  } else {
    device_->Destroy(this);
  }
}

bool SectorBuffer::ReadBytes(uint32_t offset, uint32_t count, uint8_t* destination) const {
  const uint64_t size = uint64_t{blocks_} * device_->block_size_;
  if (uint64_t{offset} + count > size || (count > 0 && !destination)) return false;
  if (count > 0) std::memcpy(destination, data_ + offset, count);
  return true;
}

bool SectorBuffer::WriteBytes(uint32_t offset, uint32_t count, const uint8_t* source) {
  SectorBuffer* p = parent_ ? parent_ : this;
  // Only a write packet still gathering data takes bytes: one on its way to the medium (or
  // waiting to be placed again, or given up) must not change under the write.
  if (!p->write_ || !p->in_list_ || p->writing_ || p->failed_ ||
      (p->state_ & kWaitingReissue)) {
    return false;
  }
  const uint32_t bs = device_->block_size_;
  if (uint64_t{offset} + count > uint64_t{blocks_} * bs) return false;
  if (count == 0) return true;
  if (source) {
    std::memcpy(data_ + offset, source, count);
  } else {
    std::memset(data_ + offset, 0, count);
  }
  p->modified_ = true;
  const uint32_t end = (first_ - p->first_) + (offset + count + bs - 1) / bs;
  p->highest_ = std::max(p->highest_, end);
  return true;
}

// ---- packets and views ----

SectorBuffer* BlockDevice::FindPacket(uint32_t block) {
  for (SectorBuffer* p : packets_) {
    if (block >= p->first_ && block < p->first_ + p->blocks_) return p;
    if (p->first_ > block) break;
  }
  return nullptr;
}

SectorBuffer* BlockDevice::WritePacketFor(uint32_t block) {
  if (current_ && block >= current_->first_ && block < current_->first_ + current_->blocks_) {
    return current_;
  }
  SectorBuffer* found = FindPacket(block);
  if (found) {
    // A block of a packet that is on its way (or waiting to be placed again) cannot change.
    bool settled = found->writing_ || found->failed_ ||
                   (found->state_ & SectorBuffer::kWaitingReissue);
    return settled ? nullptr : found;
  }
  // On an append-only medium a packet starts where the writes go (after a synchronisation the
  // drive's append point need not lie on the packet grid); elsewhere on the grid.
  uint32_t first = append_only_ ? block : block - block % packet_blocks_;
  uint32_t unit = write_unit_;
  // A unit never overlaps the next packet in the list.
  for (SectorBuffer* p : packets_) {
    if (p->first_ > first) {
      uint32_t room = (p->first_ - first) / packet_blocks_;
      unit = std::min(unit, std::max<uint32_t>(room, 1));
      break;
    }
  }
  void* data = nullptr;
  uint32_t blocks = 0;
  io::BLOCKIO_BUFFER buffer = table_->GetWriteBuffer(handle_, 0, 0, first, unit, &data, &blocks);
  if (buffer && blocks == 0) {
    table_->FreeWriteBuffer(handle_, buffer);
    buffer = nullptr;
  }
  auto* p = buffer ? new (std::nothrow) SectorBuffer(this, nullptr) : nullptr;
  if (!p) {
    if (buffer) table_->FreeWriteBuffer(handle_, buffer);
    host::ReportException(2);
    return nullptr;
  }
  // Blocks about to be written stop being served from packets read earlier.
  DropCached(first, blocks);
  p->first_ = first;
  p->blocks_ = blocks;
  p->packet_blocks_ = packet_blocks_;
  p->write_buffer_ = buffer;
  p->write_ = true;
  p->data_ = static_cast<uint8_t*>(data);
  std::memset(p->data_, 0, size_t{blocks} * block_size_);
  auto at = std::upper_bound(packets_.begin(), packets_.end(), first,
                             [](uint32_t b, const SectorBuffer* q) { return b < q->first_; });
  packets_.insert(at, p);
  p->in_list_ = true;
  // The new packet's first reference is the current-packet slot's. The previous packet at the
  // append point is complete: it goes to the medium (or does when its views are let go).
  SectorBuffer* previous = current_;
  current_ = p;
  if (previous) {
    if (previous->modified_) WritePacket(previous);
    previous->Release();
  }
  return p;
}

SectorBuffer* BlockDevice::MakeView(SectorBuffer* p, uint32_t at, uint32_t blocks) {
  auto* v = new (std::nothrow) SectorBuffer(this, p);
  if (!v) {
    host::ReportException(2);
    return nullptr;
  }
  v->first_ = p->first_ + at;
  v->data_ = p->data_ + size_t{at} * block_size_;
  v->blocks_ = blocks;
  auto pos = std::upper_bound(p->views_.begin(), p->views_.end(), v->first_,
                              [](uint32_t b, const SectorBuffer* w) { return b < w->first_; });
  p->views_.insert(pos, v);
  p->AddRef();
  return v;
}

// A view whose blocks were written anew by another owner gives those blocks up; a view that
// its caller still holds stays as it is.
void BlockDevice::SplitView(SectorBuffer* p, uint32_t at) {
  const uint32_t block = p->first_ + at;
  for (size_t i = 0; i < p->views_.size(); ++i) {
    SectorBuffer* v = p->views_[i];
    if (!v->write_ || v->references_ > 0 || block <= v->first_ ||
        block >= v->first_ + v->blocks_) {
      continue;
    }
    auto* tail = new (std::nothrow) SectorBuffer(this, p);
    if (!tail) {
      host::ReportException(2);
      return;
    }
    const uint32_t head = block - v->first_;
    tail->references_ = 0;
    tail->write_ = true;
    tail->first_ = block;
    tail->data_ = v->data_ + size_t{head} * block_size_;
    tail->blocks_ = v->blocks_ - head;
    tail->usage_ = v->usage_;
    tail->key_ = v->usage_ == kUsageVirtual ? v->key_ + head : v->key_;
    tail->value_ = v->usage_ == kUsageFileData ? v->value_ + head : v->value_;
    tail->state_ = v->state_;
    v->blocks_ = head;
    auto pos = std::upper_bound(p->views_.begin(), p->views_.end(), block,
                                [](uint32_t b, const SectorBuffer* w) { return b < w->first_; });
    p->views_.insert(pos, tail);
  }
}

void BlockDevice::ClearViews(SectorBuffer* p, uint32_t at, uint32_t count) {
  SplitView(p, at);
  SplitView(p, at + count);
  const uint32_t first = p->first_ + at;
  std::erase_if(p->views_, [&](SectorBuffer* v) {
    bool inside = v->write_ && v->references_ == 0 && v->first_ >= first &&
                  v->first_ + v->blocks_ <= first + count;
    if (inside) delete v;
    return inside;
  });
}

bool BlockDevice::InUse(const SectorBuffer* p) {
  return std::any_of(p->views_.begin(), p->views_.end(),
                     [](const SectorBuffer* v) { return v->references_ > 0; });
}

// Runs of views with the same owner become one view, so that a move repairs them in one call.
// Only views nobody holds are absorbed: a held view is still in its caller's hands.
void BlockDevice::MergeViews(SectorBuffer* p) {
  auto joins = [](const SectorBuffer* a, const SectorBuffer* b) {
    if (!b->write_ || b->references_ != a->references_ || b->usage_ != a->usage_ ||
        b->state_ != a->state_) {
      return false;
    }
    const uint32_t distance = b->first_ - a->first_;
    switch (a->usage_) {
      case kUsageFixed:
      case kUsageFiller:
      case kUsageVatData:
        return true;
      case kUsageVirtual:
        return b->key_ == a->key_ + distance;
      case kUsageFileData:
        return b->key_ == a->key_ && b->value_ == a->value_ + distance;
      default:
        return false;
    }
  };
  auto& views = p->views_;
  for (size_t i = 0; i < views.size(); ++i) {
    SectorBuffer* a = views[i];
    if (!a->write_ || a->references_ > 0) continue;
    for (size_t j = i + 1; j < views.size();) {
      SectorBuffer* b = views[j];
      if (b->first_ > a->first_ + a->blocks_) break;
      if (!joins(a, b)) {
        ++j;
        continue;
      }
      a->blocks_ = std::max(a->first_ + a->blocks_, b->first_ + b->blocks_) - a->first_;
      delete b;
      views.erase(views.begin() + static_cast<ptrdiff_t>(j));
    }
  }
}

SectorBuffer* BlockDevice::GetWriteView(uint32_t block, uint32_t* bytes, uint32_t usage,
                                        uint32_t key, uint32_t value) {
  if (!usable_ || !writable_ || !bytes || block >= capacity_) return nullptr;
  SectorBuffer* p = WritePacketFor(block);
  if (!p) return nullptr;
  const uint32_t at = block - p->first_;
  const uint32_t wanted = std::max<uint32_t>((*bytes + block_size_ - 1) / block_size_, 1);
  const uint32_t blocks = std::min(wanted, p->blocks_ - at);
  *bytes = std::min(*bytes, blocks * block_size_);
  ClearViews(p, at, blocks);
  SectorBuffer* v = MakeView(p, at, blocks);
  if (!v) return nullptr;
  v->write_ = true;
  v->usage_ = usage;
  v->key_ = key;
  v->value_ = value;
  p->usage_ |= usage;
  return v;
}

bool BlockDevice::WriteViews(uint32_t block, uint32_t count, const uint8_t* data,
                             uint32_t usage, uint32_t key, uint32_t value,
                             std::vector<SectorBuffer*>* kept) {
  if (!usable_ || !writable_ || usage == 0) return false;
  if (uint64_t{block} + count > capacity_) return false;
  const uint32_t first = block;
  uint64_t left = uint64_t{count} * block_size_;
  while (left > 0) {
    uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(left, uint64_t{1} << 30));
    SectorBuffer* v = GetWriteView(block, &bytes, usage, key, value);
    if (!v) return false;
    SectorBuffer* p = v->parent_;
    bool ok = v->WriteBytes(0, bytes, data);
    if (ok && kept && usage == kUsageVatData) {
      kept->push_back(v);
    } else {
      v->Release();
    }
    if (!ok) return false;
    // A full packet that no later write can reach goes to the medium at once.
    if (p == current_ && p->highest_ == p->blocks_) {
      current_ = nullptr;
      WritePacket(p);
      p->Release();
    }
    const uint32_t blocks = (bytes + block_size_ - 1) / block_size_;
    block += blocks;
    if (data) data += bytes;
    left -= bytes;
    if (usage == kUsageVirtual) key += blocks;
    if (usage == kUsageFileData) value += blocks;
  }
  if ((usage & 0x20) && !(usage & kUsageFileData)) LinkVatViews(first);
  return true;
}

// The VAT file entry just written at `entry` owns the VAT data written before it: their views
// learn its address, and those their writer still holds are let go (and so written).
void BlockDevice::LinkVatViews(uint32_t entry) {
  std::vector<SectorBuffer*> held;
  for (SectorBuffer* p : packets_) {
    for (SectorBuffer* v : p->views_) {
      if (!v->write_ || (v->usage_ & kUsageVatData) != kUsageVatData || v->value_ != 0) {
        continue;
      }
      v->value_ = 1;
      v->key_ = entry;
      if (v->references_ > 0) held.push_back(v);
    }
  }
  for (SectorBuffer* v : held) v->Release();
}

void BlockDevice::WritePacket(SectorBuffer* buffer) {
  if (!buffer) return;
  SectorBuffer* p = buffer->packet();
  // Still in use: the write starts when the last view is let go.
  if (InUse(p)) return;
  if (!p->write_buffer_ || !p->in_list_ || p->writing_ || p->failed_ ||
      (p->state_ & SectorBuffer::kWaitingReissue)) {
    return;
  }
  MergeViews(p);
  p->AddRef();  // the write's reference
  SendWrite(p);
}

void BlockDevice::SendWrite(SectorBuffer* p) {
  p->writing_ = true;
  p->modified_ = false;
  ++outstanding_;
  uint32_t packets = (p->highest_ + packet_blocks_ - 1) / packet_blocks_;
  if (table_->WriteAsync(handle_, p->write_buffer_, packets, Completed, p) == 0) {
    // Refused outright: treated as a failed write of the whole packet.
    OnCompleted(p, p->highest_, 0, false, false);
  }
}

void BlockDevice::ViewReleased(SectorBuffer* v) {
  SectorBuffer* p = v->parent_;
  if (!v->write_) {
    // A view made for reading records nothing: it goes now.
    std::erase(p->views_, v);
    delete v;
  } else {
    MergeViews(p);
  }
  // A packet that left the append point while its views were held goes out now.
  if (p->write_ && p != current_ && p->modified_) WritePacket(p);
  p->Release();
}

void BlockDevice::Unlist(SectorBuffer* p) {
  if (!p->in_list_) return;
  std::erase(packets_, p);
  p->in_list_ = false;
}

void BlockDevice::Destroy(SectorBuffer* p) {
  Unlist(p);
  // A write buffer stays in the layer's pool keyed by its blocks, so reads of them hit there.
  if (p->write_buffer_) table_->FreeWriteBuffer(handle_, p->write_buffer_);
  if (p->read_buffer_) table_->ReleaseReadBuffer(handle_, p->read_buffer_);
  for (SectorBuffer* v : p->views_) delete v;
  delete p;
}

void BlockDevice::Completed(void* context, io::BLOCKIO_BUFFER, uint32_t, uint32_t, uint32_t,
                            uint32_t requested, uint32_t written, uint32_t retry, uint32_t,
                            uint32_t hard) {
  auto* p = static_cast<SectorBuffer*>(context);
  p->device_->OnCompleted(p, requested, written, retry != 0, hard != 0);
}

// Runs on the block I/O layer's completion context: only flags, counts and references; the
// moves and the failure handling wait for ProcessReissues on a formatter thread.
void BlockDevice::OnCompleted(SectorBuffer* p, uint32_t requested, uint32_t written, bool retry,
                              bool hard) {
  p->writing_ = false;
  if (outstanding_ > 0) --outstanding_;
  if (written >= requested && requested > 0) {
    // Recorded: the blocks are read from the medium from now on.
    written_end_ = std::max(written_end_, p->first_ + written);
    ranges_.Add(p->first_, written);
    Unlist(p);
    p->Release();
  } else if (retry && !hard && p->retries_ < kRetryLimit) {
    // A passing condition: the same packet again at the same place, a bounded number of times.
    ++p->retries_;
    SendWrite(p);
  } else {
    bool only_filler = std::all_of(p->views_.begin(), p->views_.end(), [](const SectorBuffer* v) {
      return !v->write_ || v->usage_ == kUsageFiller;
    });
    p->retries_ = 0;
    if (only_filler) {
      // Nothing anybody owns: dropped without repair.
      Unlist(p);
      p->Release();
    } else if (hard || p->budget_ == 0) {
      // The write's reference stays until ProcessReissues gives the packet up.
      p->failed_ = true;
      p->hard_ = hard;
      ++waiting_;
    } else {
      --p->budget_;
      p->state_ |= SectorBuffer::kWaitingReissue;
      p->modified_ = true;
      ++waiting_;
    }
  }
  if (waiter_) host::rt::Unblock(waiter_);
}

bool BlockDevice::FlushCurrent() {
  SectorBuffer* p = current_;
  current_ = nullptr;
  if (p && p->modified_) {
    WritePacket(p);
    // The packet goes out whole: its unwritten tail is padding.
    uint32_t end = p->first_ + (p->highest_ + packet_blocks_ - 1) / packet_blocks_ * packet_blocks_;
    if (hooks_) hooks_->SkipTo(end);
  }
  if (p) p->Release();
  if (!usable_ || !writable_) return false;
  table_->Flush(handle_);
  return true;
}

void BlockDevice::WaitIdle(bool flush) {
  if (flush) FlushCurrent();
  while (outstanding_ > 0) {
    table_->Flush(handle_);
    waiter_ = host::rt::Active();
    if (!waiter_) break;  // no runtime thread: nothing can be waited for
    host::rt::BlockTimeout(kIdlePollMs);
    waiter_ = nullptr;
  }
}

bool BlockDevice::HasUnwrittenChanges() const {
  if (waiting_ > 0) return true;
  for (const SectorBuffer* p : packets_) {
    if (p->modified_) return true;
  }
  return false;
}

// A packet that waits to be placed again lands beyond every block written so far, unless it
// holds only the VAT's own blocks (and filler): those keep their order when they move, and the
// VAT's entry follows its data (or is recorded again after them).
bool BlockDevice::WritesBeyond(uint32_t block) const {
  for (const SectorBuffer* p : packets_) {
    const bool waiting = p->state_ & SectorBuffer::kWaitingReissue;
    if ((p->modified_ || p->writing_ || p->failed_) && p->first_ + p->highest_ > block + 1) {
      return true;
    }
    if (!waiting && !p->failed_) continue;
    bool vat_only = std::all_of(p->views_.begin(), p->views_.end(), [](const SectorBuffer* v) {
      return !v->write_ || v->usage_ == kUsageVatData || v->usage_ == kUsageVatEntry ||
             v->usage_ == kUsageFiller;
    });
    if (!vat_only) return true;
  }
  return false;
}

uint32_t BlockDevice::PacketEnd(uint32_t block, uint32_t packet) const {
  uint32_t start = block - block % packet;
  if (current_ && block >= current_->first_ && block < current_->first_ + current_->blocks_) {
    start = current_->first_;
  } else if (append_only_) {
    start = block;
  }
  return block + (packet - 1 - (block - start) % packet);
}

// ---- reads ----

// The cached read packet that holds the block; every look ages the other slots, and one that
// has not been used for 0xFFFF looks is let go.
SectorBuffer* BlockDevice::CachedPacket(uint32_t block) {
  CacheSlot* hit = nullptr;
  for (CacheSlot& s : cache_) {
    if (s.packet && block >= s.packet->first_ && block < s.packet->first_ + s.packet->blocks_) {
      hit = &s;
    }
  }
  for (CacheSlot& s : cache_) {
    if (!s.packet || &s == hit) continue;
    if (++s.age == 0xFFFF) {
      SectorBuffer* old = s.packet;
      s = CacheSlot{};
      old->Release();
    }
  }
  if (!hit) return nullptr;
  hit->age = 0;
  return hit->packet;
}

// Takes over the new read packet's first reference: a free slot, else the oldest (the later
// slot on equal ages) whose packet is let go.
void BlockDevice::CachePacket(SectorBuffer* p) {
  CacheSlot* slot = nullptr;
  for (CacheSlot& s : cache_) {
    if (!s.packet) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    slot = &cache_[0];
    for (CacheSlot& s : cache_) {
      if (s.age >= slot->age) slot = &s;
    }
    SectorBuffer* old = slot->packet;
    *slot = CacheSlot{};
    old->Release();
  }
  *slot = CacheSlot{p, 0};
}

void BlockDevice::DropCached(uint32_t first, uint32_t blocks) {
  for (CacheSlot& s : cache_) {
    SectorBuffer* p = s.packet;
    if (p && p->first_ < first + blocks && first < p->first_ + p->blocks_) {
      s = CacheSlot{};
      p->Release();
    }
  }
}

// A new read packet that holds the block, from the medium; its first reference is the read
// cache's. Null when the block cannot be read.
SectorBuffer* BlockDevice::ReadPacket(uint32_t block) {
  // Nothing beyond the recorded area of a write-once medium can be read: it is not asked for.
  uint32_t limit = std::max(recorded_end_, written_end_);
  if (limit > 0 && block >= limit) return nullptr;
  uint32_t first = block - block % packet_blocks_;
  uint32_t packets = 0;
  // In a range known to be recorded the read starts at the block's write unit within the
  // range and runs to the range's end, at most one write unit.
  bool listed = false;
  if (const WrittenRangeList::Range* r = ranges_.Find(block)) {
    const uint32_t unit = packet_blocks_ * write_unit_;
    const uint32_t start = r->first + (block - r->first) / unit * unit;
    const uint32_t n = std::min(write_unit_, (r->end() - start) / packet_blocks_);
    if (n > 0 && block - start < n * packet_blocks_) {
      first = start;
      packets = n;
      listed = true;
    }
  }
  if (!listed) {
    // A whole write unit where it stays within the recorded area, else one packet; near the end
    // of the recorded area the packet ends with it, as unrecorded blocks cannot be read.
    packets = write_unit_;
    while (packets > 1 && uint64_t{first} + uint64_t{packets} * packet_blocks_ > limit) packets /= 2;
    if (limit > 0 && uint64_t{first} + packet_blocks_ > limit) {
      first = limit >= packet_blocks_ ? limit - packet_blocks_ : 0;
    }
    for (const SectorBuffer* p : packets_) {
      if (p->first_ > block && p->first_ < first + packets * packet_blocks_) {
        packets = std::max<uint32_t>((p->first_ - first) / packet_blocks_, 1);
        break;
      }
    }
  }
  void* data = nullptr;
  uint32_t blocks = 0;
  io::BLOCKIO_BUFFER buffer = table_->ReadBuffer(handle_, 0, first, packets, &data, &blocks);
  if (listed && (!buffer || !data || block - first >= blocks)) {
    // The range did not read back as recorded: it leaves the list and the block is read as
    // an unlisted one.
    if (buffer) table_->ReleaseReadBuffer(handle_, buffer);
    ranges_.Remove(first, packets * packet_blocks_);
    return ReadPacket(block);
  }
  if (!buffer && packets > 1) {
    packets = 1;
    buffer = table_->ReadBuffer(handle_, 0, first, 1, &data, &blocks);
  }
  if (buffer && (!data || block - first >= blocks)) {
    table_->ReleaseReadBuffer(handle_, buffer);
    buffer = nullptr;
  }
  if (!buffer && packet_written_) {
    // Packets written at the append point need not sit on the packet grid, and the link
    // blocks between them cannot be read (nor can they once the disc is closed): the
    // one-packet window slides back from the block until it lies within one recorded run.
    const uint32_t tried = first;
    for (uint32_t back = 0; back < packet_blocks_ && back <= block && !buffer; ++back) {
      first = block - back;
      if (first == tried || (limit > 0 && uint64_t{first} + packet_blocks_ > limit)) continue;
      buffer = table_->ReadBuffer(handle_, 0, first, 1, &data, &blocks);
      if (buffer && (!data || block - first >= blocks)) {
        table_->ReleaseReadBuffer(handle_, buffer);
        buffer = nullptr;
      }
    }
  }
  if (!buffer || !data || block - first >= blocks) {
    if (buffer) table_->ReleaseReadBuffer(handle_, buffer);
    return nullptr;
  }
  auto* p = new (std::nothrow) SectorBuffer(this, nullptr);
  if (!p) {
    table_->ReleaseReadBuffer(handle_, buffer);
    host::ReportException(2);
    return nullptr;
  }
  p->first_ = first;
  p->blocks_ = blocks;
  p->packet_blocks_ = packet_blocks_;
  p->read_buffer_ = buffer;
  p->data_ = static_cast<uint8_t*>(data);
  p->state_ = SectorBuffer::kReadPacket;
  // A read of an unlisted range that came back tells that the range is recorded.
  if (!listed) ranges_.Add(first, blocks);
  CachePacket(p);
  return p;
}

SectorBuffer* BlockDevice::GetReadBuffer(uint32_t block, uint32_t usage, uint32_t key,
                                         uint32_t* bytes) {
  if (!usable_ || block >= capacity_) return nullptr;
  SectorBuffer* p = FindPacket(block);
  if (!p) p = CachedPacket(block);
  if (!p) p = ReadPacket(block);
  if (!p) return nullptr;
  const uint32_t at = block - p->first_;
  SectorBuffer* v = MakeView(p, at, p->blocks_ - at);
  if (!v) return nullptr;
  v->usage_ = usage;
  v->key_ = key;
  if (bytes) *bytes = v->blocks_ * block_size_;
  return v;
}

bool BlockDevice::Read(uint32_t block, uint32_t count, uint8_t* out) {
  if (!usable_ || uint64_t{block} + count > capacity_) return false;
  if (waiting_ > 0) ProcessReissues(true);
  const size_t bs = block_size_;
  for (uint32_t i = 0; i < count;) {
    uint32_t bytes = 0;
    SectorBuffer* v = GetReadBuffer(block + i, kUsageFixed, 0, &bytes);
    if (!v) return false;
    uint32_t n = std::min(bytes / block_size_, count - i);
    // Blocks of a packet read earlier that a write packet now holds come from the latter.
    if (!v->parent_->write_) {
      for (const SectorBuffer* p : packets_) {
        if (p->first_ > block + i) {
          n = std::min(n, p->first_ - (block + i));
          break;
        }
      }
    }
    bool ok = v->ReadBytes(0, static_cast<uint32_t>(n * bs), out + i * bs);
    v->Release();
    if (!ok) return false;
    i += n;
  }
  return true;
}

// ---- relocation ----

void BlockDevice::GiveUp(SectorBuffer* p) {
  --waiting_;
  p->state_ &= ~SectorBuffer::kWaitingReissue;
  p->failed_ = true;
  p->modified_ = false;
  ++lost_;
  struct Lost {
    uint32_t usage, key, value, count;
  };
  std::vector<Lost> views;
  for (const SectorBuffer* v : p->views_) {
    if (v->write_ && v->usage_ != kUsageFiller) {
      views.push_back({v->usage_, v->key_, v->value_, v->blocks_});
    }
  }
  bool hard = p->hard_;
  Unlist(p);
  p->Release();  // the reference of the failed write
  if (!hooks_) return;
  for (const Lost& v : views) hooks_->WriteFailed(v.usage, v.key, v.value, v.count, hard);
}

bool BlockDevice::Relocate(SectorBuffer* p) {
  uint32_t blocks = (p->highest_ + packet_blocks_ - 1) / packet_blocks_ * packet_blocks_;
  blocks = std::min(std::max(blocks, packet_blocks_), p->blocks_);
  uint32_t to = 0;
  bool movable = std::none_of(p->views_.begin(), p->views_.end(), [](const SectorBuffer* v) {
    return v->write_ && v->usage_ == kUsageFixed;
  });
  if (!movable || !hooks_ || !hooks_->AllocateRelocation(blocks, &to)) {
    GiveUp(p);
    return false;
  }
  struct Dropped {
    uint32_t usage, key, value, count;
  };
  std::vector<Dropped> dropped;
  for (SectorBuffer* v : p->views_) {
    if (!v->write_ || v->usage_ == kUsageFiller) continue;
    const uint32_t at = v->first_ - p->first_;
    if (!hooks_->MoveBlocks(v->usage_, v->key_, v->value_, v->first_, to + at, v->blocks_,
                            v->data_)) {
      dropped.push_back({v->usage_, v->key_, v->value_, v->blocks_});
      v->usage_ = kUsageFiller;
    }
  }
  table_->SetWriteAddress(handle_, p->write_buffer_, 0, to);
  for (SectorBuffer* v : p->views_) v->first_ = to + (v->first_ - p->first_);
  p->first_ = to;
  // At its new place the packet holds only the blocks it was given: the blocks after them are
  // the allocator's next ones, and a write there must make a packet of its own instead of
  // finding this one on its way to the medium.
  p->blocks_ = blocks;
  p->state_ &= ~SectorBuffer::kWaitingReissue;
  --waiting_;
  std::sort(packets_.begin(), packets_.end(),
            [](const SectorBuffer* a, const SectorBuffer* b) { return a->first_ < b->first_; });
  for (const Dropped& v : dropped) hooks_->WriteFailed(v.usage, v.key, v.value, v.count, false);
  WritePacket(p);
  p->Release();  // the reissue's reference; the new write holds its own
  return dropped.empty();
}

bool BlockDevice::ProcessReissues(bool wait) {
  if (reissuing_ || waiting_ == 0) return true;
  reissuing_ = true;
  uint32_t lost_before = lost_;
  // Everything still in flight settles first, so that the append point is known.
  if (wait || outstanding_ > 0) WaitIdle(false);
  std::vector<SectorBuffer*> failed;
  for (SectorBuffer* p : packets_) {
    if (p->failed_) failed.push_back(p);
  }
  for (SectorBuffer* p : failed) GiveUp(p);
  if (waiting_ > 0) {
    // Packets not yet sent lie beyond the failed ones; they move with them, in block order,
    // each held by a reissue reference until it is written again.
    SectorBuffer* current = current_;
    current_ = nullptr;
    for (SectorBuffer* p : packets_) {
      if (!p->writing_ && !(p->state_ & SectorBuffer::kWaitingReissue) && !p->failed_ &&
          p->highest_ > 0) {
        p->state_ |= SectorBuffer::kWaitingReissue;
        p->AddRef();
        ++waiting_;
      }
    }
    if (current) current->Release();
    uint32_t next = 0, end = 0;
    if (!QueryWritableRange(&end, &next)) {
      next = 0;
      for (const SectorBuffer* p : packets_) next = std::max(next, p->first_ + p->blocks_);
      next += packet_blocks_ < 2 ? 1 : 8;
    }
    std::vector<SectorBuffer*> order;
    for (SectorBuffer* p : packets_) {
      if (p->state_ & SectorBuffer::kWaitingReissue) order.push_back(p);
    }
    // A place where nothing could be written at all is not tried again.
    if (!order.empty() && next <= order.front()->first_) next = order.front()->first_ + 1;
    if (hooks_) hooks_->AdoptAppendAddress(next);
    for (SectorBuffer* p : order) Relocate(p);
    if (hooks_) hooks_->RelocationsDone();
  }
  reissuing_ = false;
  return lost_ == lost_before;
}

uint8_t* BlockDevice::PendingBlock(uint32_t block) {
  SectorBuffer* p = FindPacket(block);
  if (!p || p->writing_ || p->failed_ || block - p->first_ >= p->highest_) return nullptr;
  return p->data_ + size_t{block - p->first_} * block_size_;
}

bool BlockDevice::ClaimPendingWrite(uint32_t node, uint32_t file_block, uint32_t* block) {
  for (SectorBuffer* p : packets_) {
    for (SectorBuffer* v : p->views_) {
      if (!v->write_ || v->usage_ != kUsageFileData || v->key_ != node ||
          file_block < v->value_ || file_block >= v->value_ + v->blocks_) {
        continue;
      }
      const uint32_t at = v->first_ + (file_block - v->value_);
      if (!p->writing_ && !(p->state_ & SectorBuffer::kWaitingReissue) && !p->failed_) {
        *block = at;
        return true;
      }
      DisownFileBlocks(node, file_block, 1);
      return false;
    }
  }
  return false;
}

void BlockDevice::DisownFileBlocks(uint32_t node, uint32_t first, uint32_t count) {
  const uint32_t end = first + count;
  auto owned = [&](const SectorBuffer* v) {
    return v->write_ && v->usage_ == kUsageFileData && v->key_ == node;
  };
  for (SectorBuffer* p : packets_) {
    for (size_t i = 0; i < p->views_.size(); ++i) {
      const SectorBuffer* v = p->views_[i];
      if (!owned(v)) continue;
      const uint32_t lo = std::max(first, v->value_);
      const uint32_t hi = std::min(end, v->value_ + v->blocks_);
      if (lo >= hi) continue;
      const uint32_t at = v->first_ - p->first_;
      const uint32_t value = v->value_;
      SplitView(p, at + (lo - value));
      SplitView(p, at + (hi - value));
    }
    for (SectorBuffer* v : p->views_) {
      if (owned(v) && v->value_ >= first && v->value_ + v->blocks_ <= end) {
        v->usage_ = kUsageFiller;
        p->usage_ |= kUsageFiller;
      }
    }
  }
}

}  // namespace udf::append
