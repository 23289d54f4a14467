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

bool Mergeable(uint32_t usage) {
  return usage == kUsageFixed || usage == kUsageFiller || usage == kUsageVatData;
}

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
  if (current_) current_->modified = false;
  current_ = nullptr;
  for (CacheSlot& s : cache_) {
    if (s.buffer) table_->ReleaseReadBuffer(handle_, s.buffer);
  }
  for (Packet* p : packets_) {
    if (p->buffer) table_->FreeWriteBuffer(handle_, p->buffer);
    delete p;
  }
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

// ---- packets ----

BlockDevice::Packet* BlockDevice::FindPacket(uint32_t block) {
  for (Packet* p : packets_) {
    if (block >= p->first && block < p->first + p->blocks) return p;
    if (p->first > block) break;
  }
  return nullptr;
}

BlockDevice::Packet* BlockDevice::WritePacketFor(uint32_t block) {
  if (current_ && block >= current_->first && block < current_->first + current_->blocks) {
    return current_;
  }
  Packet* found = FindPacket(block);
  if (found) {
    // A block of a packet that is on its way (or waiting to be placed again) cannot change.
    return found->writing || found->waiting || found->failed ? nullptr : found;
  }
  // On an append-only medium a packet starts where the writes go (after a synchronisation the
  // drive's append point need not lie on the packet grid); elsewhere on the grid.
  uint32_t first = append_only_ ? block : block - block % packet_blocks_;
  uint32_t unit = write_unit_;
  // A unit never overlaps the next packet in the list.
  for (Packet* p : packets_) {
    if (p->first > first) {
      uint32_t room = (p->first - first) / packet_blocks_;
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
  if (!buffer) {
    host::ReportException(2);
    return nullptr;
  }
  // Blocks about to be written stop being served from packets read earlier.
  for (CacheSlot& s : cache_) {
    if (s.buffer && s.first < first + blocks && first < s.first + s.blocks) {
      table_->ReleaseReadBuffer(handle_, s.buffer);
      s = CacheSlot{};
    }
  }
  auto* p = new Packet;
  p->device = this;
  p->first = first;
  p->blocks = blocks;
  p->buffer = buffer;
  p->data = static_cast<uint8_t*>(data);
  std::memset(p->data, 0, size_t{blocks} * block_size_);
  auto at = std::lower_bound(packets_.begin(), packets_.end(), p,
                             [](const Packet* a, const Packet* b) { return a->first < b->first; });
  packets_.insert(at, p);
  // The previous packet at the append point is complete: it goes to the medium.
  Packet* previous = current_;
  current_ = p;
  if (previous && previous->modified) StartWrite(previous);
  return p;
}

void BlockDevice::AddView(Packet* p, uint32_t first, uint32_t usage, uint32_t key,
                          uint32_t value) {
  SplitView(p, first);
  SplitView(p, first + 1);
  auto it = std::find_if(p->views.begin(), p->views.end(),
                         [&](const View& v) { return v.first == first; });
  if (it != p->views.end()) p->views.erase(it);
  View v{first, 1, usage, key, value};
  auto at = std::lower_bound(p->views.begin(), p->views.end(), v,
                             [](const View& a, const View& b) { return a.first < b.first; });
  at = p->views.insert(at, v);
  // Runs of equal owners stay one view, so a move repairs them in one call.
  auto joins = [](const View& a, const View& b) {
    if (a.usage != b.usage || a.first + a.count != b.first) return false;
    if (Mergeable(a.usage)) return true;
    if (a.usage == kUsageVirtual) return b.key == a.key + a.count;
    if (a.usage == kUsageFileData) return b.key == a.key && b.value == a.value + a.count;
    return false;
  };
  if (at + 1 != p->views.end() && joins(*at, *(at + 1))) {
    at->count += (at + 1)->count;
    p->views.erase(at + 1);
  }
  if (at != p->views.begin() && joins(*(at - 1), *at)) {
    (at - 1)->count += at->count;
    p->views.erase(at);
  }
}

void BlockDevice::SplitView(Packet* p, uint32_t block) {
  for (size_t i = 0; i < p->views.size(); ++i) {
    View v = p->views[i];
    if (block <= v.first || block >= v.first + v.count) continue;
    uint32_t head = block - v.first;
    View tail = v;
    tail.first = block;
    tail.count = v.count - head;
    if (v.usage == kUsageVirtual) tail.key += head;
    if (v.usage == kUsageFileData) tail.value += head;
    p->views[i].count = head;
    p->views.insert(p->views.begin() + static_cast<ptrdiff_t>(i) + 1, tail);
    return;
  }
}

bool BlockDevice::WriteOwned(uint32_t block, uint32_t count, const uint8_t* data,
                             uint32_t usage, uint32_t key, uint32_t value) {
  if (!usable_ || !writable_ || usage == 0) return false;
  if (uint64_t{block} + count > capacity_) return false;
  for (uint32_t i = 0; i < count; ++i) {
    Packet* p = WritePacketFor(block + i);
    if (!p) return false;
    uint32_t at = block + i - p->first;
    uint8_t* to = p->data + size_t{at} * block_size_;
    if (data) std::memcpy(to, data + size_t{i} * block_size_, block_size_);
    else std::memset(to, 0, block_size_);
    p->modified = true;
    p->highest = std::max(p->highest, at + 1);
    AddView(p, at, usage, usage == kUsageVirtual ? key + i : key,
            usage == kUsageFileData ? value + i : value);
    // A full packet that no later write can reach goes to the medium at once.
    if (p == current_ && p->highest == p->blocks) {
      current_ = nullptr;
      StartWrite(p);
    }
  }
  return true;
}

void BlockDevice::StartWrite(Packet* p) {
  if (!p->buffer || p->writing || p->waiting || p->failed) return;
  p->writing = true;
  p->modified = false;
  ++outstanding_;
  uint32_t packets = (p->highest + packet_blocks_ - 1) / packet_blocks_;
  if (table_->WriteAsync(handle_, p->buffer, packets, Completed, p) == 0) {
    // Refused outright: treated as a failed write of the whole packet.
    OnCompleted(p, p->highest, 0, false, false);
  }
}

void BlockDevice::Completed(void* context, io::BLOCKIO_BUFFER, uint32_t, uint32_t, uint32_t,
                            uint32_t requested, uint32_t written, uint32_t retry, uint32_t,
                            uint32_t hard) {
  auto* p = static_cast<Packet*>(context);
  p->device->OnCompleted(p, requested, written, retry != 0, hard != 0);
}

// Runs on the block I/O layer's completion context: only flags, counts and releases; the
// moves and the failure handling wait for ProcessReissues on a formatter thread.
void BlockDevice::OnCompleted(Packet* p, uint32_t requested, uint32_t written, bool retry,
                              bool hard) {
  p->writing = false;
  if (outstanding_ > 0) --outstanding_;
  if (written >= requested && requested > 0) {
    written_end_ = std::max(written_end_, p->first + written);
    ranges_.Add(p->first, written);
    Destroy(p);
  } else if (retry && !hard && p->retries < kRetryLimit) {
    // A passing condition: the same packet again at the same place, a bounded number of times.
    ++p->retries;
    p->modified = true;
    StartWrite(p);
  } else {
    bool only_filler = std::all_of(p->views.begin(), p->views.end(),
                                   [](const View& v) { return v.usage == kUsageFiller; });
    p->retries = 0;
    if (p->views.empty() || only_filler) {
      Destroy(p);
    } else if (hard || p->budget == 0) {
      p->failed = true;
      p->hard = hard;
      ++waiting_;
    } else {
      --p->budget;
      p->waiting = true;
      p->modified = true;
      ++waiting_;
    }
  }
  if (waiter_) host::rt::Unblock(waiter_);
}

void BlockDevice::Destroy(Packet* p) {
  if (current_ == p) current_ = nullptr;
  auto it = std::find(packets_.begin(), packets_.end(), p);
  if (it != packets_.end()) packets_.erase(it);
  // The buffer stays in the layer's pool keyed by its blocks, so reads of them hit there.
  if (p->buffer) table_->FreeWriteBuffer(handle_, p->buffer);
  delete p;
}

bool BlockDevice::FlushCurrent() {
  Packet* p = current_;
  current_ = nullptr;
  if (p && p->modified) {
    StartWrite(p);
    // The packet goes out whole: its unwritten tail is padding.
    uint32_t end = p->first + (p->highest + packet_blocks_ - 1) / packet_blocks_ * packet_blocks_;
    if (hooks_) hooks_->SkipTo(end);
  } else if (p && p->highest == 0) {
    Destroy(p);
  }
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
  for (const Packet* p : packets_) {
    if (p->modified) return true;
  }
  return false;
}

// A packet that waits to be placed again lands beyond every block written so far, unless it
// holds only the VAT's own blocks (and filler): those keep their order when they move, and the
// VAT's entry follows its data (or is recorded again after them).
bool BlockDevice::WritesBeyond(uint32_t block) const {
  for (const Packet* p : packets_) {
    if ((p->modified || p->writing || p->failed) && p->first + p->highest > block + 1) return true;
    bool vat_only = std::all_of(p->views.begin(), p->views.end(), [](const View& v) {
      return v.usage == kUsageVatData || v.usage == kUsageVatEntry || v.usage == kUsageFiller;
    });
    if ((p->waiting || p->failed) && !vat_only) return true;
  }
  return false;
}

uint32_t BlockDevice::PacketEnd(uint32_t block, uint32_t packet) const {
  uint32_t start = block - block % packet;
  if (current_ && block >= current_->first && block < current_->first + current_->blocks) {
    start = current_->first;
  } else if (append_only_) {
    start = block;
  }
  return block + (packet - 1 - (block - start) % packet);
}

// ---- reads ----

bool BlockDevice::ReadFromMedium(uint32_t block, uint8_t* out) {
  const size_t bs = block_size_;
  // The read cache first; every use ages the other slots.
  CacheSlot* hit = nullptr;
  for (CacheSlot& s : cache_) {
    if (s.buffer && block >= s.first && block < s.first + s.blocks) hit = &s;
  }
  for (CacheSlot& s : cache_) {
    if (!s.buffer || &s == hit) continue;
    if (++s.age == 0xFFFF) {
      table_->ReleaseReadBuffer(handle_, s.buffer);
      s = CacheSlot{};
    }
  }
  if (hit) {
    hit->age = 0;
    std::memcpy(out, hit->data + (block - hit->first) * bs, bs);
    return true;
  }
  // Nothing beyond the recorded area of a write-once medium can be read: it is not asked for.
  uint32_t limit = std::max(recorded_end_, written_end_);
  if (limit > 0 && block >= limit) return false;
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
    for (const Packet* p : packets_) {
      if (p->first > block && p->first < first + packets * packet_blocks_) {
        packets = std::max<uint32_t>((p->first - first) / packet_blocks_, 1);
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
    return ReadFromMedium(block, out);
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
    return false;
  }
  std::memcpy(out, static_cast<const uint8_t*>(data) + (block - first) * bs, bs);
  // A read of an unlisted range that came back tells that the range is recorded.
  if (!listed) ranges_.Add(first, blocks);
  CacheSlot* slot = nullptr;
  for (CacheSlot& s : cache_) {
    if (!s.buffer) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    slot = &cache_[0];
    for (CacheSlot& s : cache_) {
      if (s.age >= slot->age) slot = &s;
    }
    table_->ReleaseReadBuffer(handle_, slot->buffer);
  }
  *slot = CacheSlot{first, blocks, buffer, static_cast<const uint8_t*>(data), 0};
  return true;
}

bool BlockDevice::Read(uint32_t block, uint32_t count, uint8_t* out) {
  if (!usable_ || uint64_t{block} + count > capacity_) return false;
  if (waiting_ > 0) ProcessReissues(true);
  const size_t bs = block_size_;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* to = out + size_t{i} * bs;
    Packet* p = FindPacket(block + i);
    if (p && block + i - p->first < p->highest) {
      std::memcpy(to, p->data + size_t{block + i - p->first} * bs, bs);
      continue;
    }
    // A block of a packet in memory that was never written reads as zeros, as on the medium.
    if (p) {
      std::memset(to, 0, bs);
      continue;
    }
    if (!ReadFromMedium(block + i, to)) return false;
  }
  return true;
}

// ---- relocation ----

void BlockDevice::GiveUp(Packet* p) {
  if (p->waiting || p->failed) --waiting_;
  p->waiting = p->failed = false;
  ++lost_;
  std::vector<View> views = p->views;
  bool hard = p->hard;
  Destroy(p);
  if (!hooks_) return;
  for (const View& v : views) {
    if (v.usage != kUsageFiller) hooks_->WriteFailed(v.usage, v.key, v.value, v.count, hard);
  }
}

bool BlockDevice::Relocate(Packet* p) {
  uint32_t blocks = (p->highest + packet_blocks_ - 1) / packet_blocks_ * packet_blocks_;
  blocks = std::min(std::max(blocks, packet_blocks_), p->blocks);
  uint32_t to = 0;
  bool movable = std::none_of(p->views.begin(), p->views.end(),
                              [](const View& v) { return v.usage == kUsageFixed; });
  if (!movable || !hooks_ || !hooks_->AllocateRelocation(blocks, &to)) {
    GiveUp(p);
    return false;
  }
  std::vector<View> dropped;
  for (View& v : p->views) {
    if (v.usage == kUsageFiller) continue;
    if (!hooks_->MoveBlocks(v.usage, v.key, v.value, p->first + v.first, to + v.first, v.count,
                            p->data + size_t{v.first} * block_size_)) {
      dropped.push_back(v);
      v.usage = kUsageFiller;
    }
  }
  table_->SetWriteAddress(handle_, p->buffer, 0, to);
  p->first = to;
  p->waiting = false;
  --waiting_;
  std::sort(packets_.begin(), packets_.end(),
            [](const Packet* a, const Packet* b) { return a->first < b->first; });
  for (const View& v : dropped) hooks_->WriteFailed(v.usage, v.key, v.value, v.count, false);
  StartWrite(p);
  return dropped.empty();
}

bool BlockDevice::ProcessReissues(bool wait) {
  if (reissuing_ || waiting_ == 0) return true;
  reissuing_ = true;
  uint32_t lost_before = lost_;
  // Everything still in flight settles first, so that the append point is known.
  if (wait || outstanding_ > 0) WaitIdle(false);
  std::vector<Packet*> failed;
  for (Packet* p : packets_) {
    if (p->failed) failed.push_back(p);
  }
  for (Packet* p : failed) GiveUp(p);
  if (waiting_ > 0) {
    // Packets not yet sent lie beyond the failed ones; they move with them, in block order.
    if (current_ && current_->highest == 0) Destroy(current_);
    current_ = nullptr;
    for (Packet* p : packets_) {
      if (!p->writing && !p->waiting && !p->failed && p->highest > 0) {
        p->waiting = true;
        ++waiting_;
      }
    }
    uint32_t next = 0, end = 0;
    if (!QueryWritableRange(&end, &next)) {
      next = 0;
      for (const Packet* p : packets_) next = std::max(next, p->first + p->blocks);
      next += packet_blocks_ < 2 ? 1 : 8;
    }
    std::vector<Packet*> order;
    for (Packet* p : packets_) {
      if (p->waiting) order.push_back(p);
    }
    // A place where nothing could be written at all is not tried again.
    if (!order.empty() && next <= order.front()->first) next = order.front()->first + 1;
    if (hooks_) hooks_->AdoptAppendAddress(next);
    for (Packet* p : order) Relocate(p);
    if (hooks_) hooks_->RelocationsDone();
  }
  reissuing_ = false;
  return lost_ == lost_before;
}

uint8_t* BlockDevice::PendingBlock(uint32_t block) {
  Packet* p = FindPacket(block);
  if (!p || p->writing || p->failed || block - p->first >= p->highest) return nullptr;
  return p->data + size_t{block - p->first} * block_size_;
}

bool BlockDevice::ClaimPendingWrite(uint32_t node, uint32_t file_block, uint32_t* block) {
  for (Packet* p : packets_) {
    for (View& v : p->views) {
      if (v.usage != kUsageFileData || v.key != node || file_block < v.value ||
          file_block >= v.value + v.count) {
        continue;
      }
      uint32_t at = p->first + v.first + (file_block - v.value);
      if (!p->writing && !p->waiting && !p->failed) {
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
  for (Packet* p : packets_) {
    for (size_t i = 0; i < p->views.size(); ++i) {
      View v = p->views[i];
      if (v.usage != kUsageFileData || v.key != node) continue;
      uint32_t lo = std::max(first, v.value);
      uint32_t hi = std::min(first + count, v.value + v.count);
      if (lo >= hi) continue;
      SplitView(p, v.first + (lo - v.value));
      SplitView(p, v.first + (hi - v.value));
      for (View& w : p->views) {
        if (w.usage == kUsageFileData && w.key == node && w.value >= lo && w.value < hi) {
          w.usage = kUsageFiller;
        }
      }
    }
  }
}

}  // namespace udf::append
