// The file operations of a mounted write-once volume and the writing of file data.
#include "udf/append/files.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"
#include "udf/append/entries.h"
#include "udf/append/nodes.h"
#include "udf/append/recognize.h"
#include "udf/append/writers.h"

namespace udf::append {

namespace {

// Holds a file's extent list (and with it the name tree's lock) for a scope.
class OpenList {
 public:
  OpenList(UdfNamespace* ns, NodeId node) : ns_(ns) { ok_ = ns->FileHandleOpen(node, &h_) == 1; }
  ~OpenList() { Close(kKeepState); }
  bool ok() const { return ok_; }
  FileHandle* handle() { return &h_; }
  bool Close(uint32_t state) {
    if (!h_.IsOpen()) return true;
    return ns_->FileHandleClose(&h_, state) == 1;
  }

 private:
  UdfNamespace* ns_;
  FileHandle h_;
  bool ok_ = false;
};

constexpr uint32_t kMaxPresizedExtent = 0x3FFFF800;

}  // namespace

AppendFiles::AppendFiles(FormatterVolume* volume, UdfNamespace* ns)
    : volume_(volume), ns_(ns),
      rewind_threshold_(volume->space.next_writable + kRewindInterval) {}

size_t AppendFiles::OpenCount() const {
  std::lock_guard<std::mutex> g(open_lock_);
  return open_files_.size();
}

bool AppendFiles::IsOpen(NodeId id) const {
  std::lock_guard<std::mutex> g(open_lock_);
  return open_files_.count(id) != 0;
}

bool AppendFiles::Writable() { return VolumeWritable(volume_); }

NodeId AppendFiles::Open(PathComponents path) {
  NodeInfo info;
  NodeId node = 0;
  char16_t name[kMaxNodeName + 1];
  char16_t short_name[16];
  if (ns_->NamespaceGetInfoByPath(path, name, kMaxNodeName + 1, short_name, &info, false,
                                  &node) != 1 ||
      info.kind != kNodeFile || (info.attributes & kAttrNonAllocatable)) {
    return 0;
  }
  // The file's entry and extents are read from the medium now if they were not yet.
  ns_->NamespaceLock();
  UDF_NODE header;
  bool loaded = ns_->NodeReadHeader(node, &header, nullptr, true) == 1;
  ns_->NamespaceUnlock();
  if (!loaded) return 0;
  std::lock_guard<std::mutex> g(open_lock_);
  auto it = open_files_.find(node);
  if (it != open_files_.end()) {
    ++it->second.count;
  } else {
    open_files_[node] = OPEN_FILE{1, info.modification_time, node};
  }
  return node;
}

NodeId AppendFiles::Create(PathComponents path, uint32_t time) {
  if (!Writable()) return 0;
  NodeId existing = 0;
  if (ns_->NamespaceResolve(path, &existing) == 1) return 0;
  if (!RequireSpace(&volume_->vat, true, kCreateSpaceBlocks * volume_->block_size)) return 0;
  NodeId node = 0;
  {
    Guard g(volume_lock_);
    if (!ns_->NamespaceNameFits(path) || !ns_->NamespaceParentIsDirectory(path)) return 0;
    std::optional<uint32_t> entry = VatNewEntry(&volume_->vat);
    if (!entry) {
      volume_->space.Report(kErrorNoResources);
      return 0;
    }
    UDF_EXTENT icb;
    icb.partition = kRefVirtual;
    icb.block = *entry;
    icb.SetLength(volume_->block_size);
    bool failure = false;
    if (ns_->NamespaceCreate(path, kNodeFile, kAttrArchive, time, time, 0, TakeUniqueId(volume_),
                             icb, &node, &failure, true) != 1) {
      if (failure) volume_->space.Report(kErrorNoResources);
      return 0;
    }
    MarkModified(volume_);
    ++volume_->file_count;
  }
  std::lock_guard<std::mutex> g(open_lock_);
  open_files_[node] = OPEN_FILE{1, time, node};
  return node;
}

void AppendFiles::Close(NodeId id, const uint32_t* time) {
  if (time) Commit(id, time);
  std::lock_guard<std::mutex> g(open_lock_);
  auto it = open_files_.find(id);
  if (it == open_files_.end()) return;
  if (--it->second.count == 0) open_files_.erase(it);
}

void AppendFiles::Commit(NodeId id, const uint32_t* time) {
  if (!time || !IsOpen(id)) return;
  ns_->SetNodeInfo(id, 0xff, 0, nullptr, time, nullptr, nullptr, nullptr, true);
}

bool AppendFiles::Delete(PathComponents path, uint8_t allowed_attributes) {
  if (!Writable()) return false;
  NodeInfo info;
  NodeId node = 0;
  char16_t name[kMaxNodeName + 1];
  char16_t short_name[16];
  if (ns_->NamespaceGetInfoByPath(path, name, kMaxNodeName + 1, short_name, &info, false,
                                  &node) != 1 ||
      info.kind != kNodeFile) {
    return false;
  }
  if (!RequireSpace(&volume_->vat, true, volume_->block_size)) return false;
  // Read-only is never allowed; hidden and system only when the caller allows them.
  if (info.attributes & 0x07 & ~(allowed_attributes & 0xFE)) return false;
  if (IsOpen(node)) return false;
  {
    OpenList list(ns_, node);
    if (!list.ok() || ns_->SetFileLength(list.handle(), 0) != 1) return false;
  }
  MarkModified(volume_);
  if (ns_->NamespaceDeletePath(path) != 1) return false;
  ns_->UnmarkNodeDirty(node);
  if (volume_->file_count) --volume_->file_count;
  return true;
}

bool AppendFiles::Rename(PathComponents new_path, PathComponents old_path) {
  if (!Writable() || !RequireSpace(&volume_->vat, true, volume_->block_size)) return false;
  bool out_of_memory = false;
  if (ns_->NamespaceRename(new_path, old_path, &out_of_memory) != 1) {
    if (out_of_memory) volume_->space.Report(kErrorNoResources);
    return false;
  }
  MarkModified(volume_);
  return true;
}

bool AppendFiles::ReadFileBytes(const UDF_EXTENT& extent, uint32_t at, uint8_t* out,
                                uint32_t count) {
  const uint32_t bs = volume_->block_size;
  std::vector<uint8_t> block(bs);
  while (count > 0) {
    UDF_EXTENT one = extent;
    one.block += at / bs;
    std::optional<uint32_t> absolute = TranslateExtent(&volume_->vat, one);
    uint32_t in = at % bs;
    uint32_t n = std::min(count, bs - in);
    if (!absolute || !volume_->device->Read(*absolute, 1, block.data())) {
      volume_->space.Report(kErrorReadFailure);
      return false;
    }
    std::memcpy(out, block.data() + in, n);
    out += n;
    at += n;
    count -= n;
  }
  return true;
}

bool AppendFiles::Read(NodeId id, uint64_t offset, uint8_t* buffer, uint64_t count) {
  if (!IsOpen(id)) return false;
  while (count > 0) {
    OpenList list(ns_, id);
    FILE_EXTENT_ENTRY entry;
    if (!list.ok() || ns_->FileExtentFind(list.handle(), offset, &entry) != 1) return false;
    uint64_t in = offset - entry.offset;
    if (in >= entry.extent.Length()) return false;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(entry.extent.Length() - in, count));
    if (entry.extent.Type() == kExtentRecorded && !entry.extent.IsEmbedded()) {
      if (!ReadFileBytes(entry.extent, static_cast<uint32_t>(in), buffer, n)) return false;
    } else {
      std::memset(buffer, 0, n);  // allocated but not yet written
    }
    buffer += n;
    offset += n;
    count -= n;
  }
  return true;
}

bool AppendFiles::RangeIsPresized(NodeId node, uint64_t offset, uint64_t count) {
  const uint32_t bs = volume_->block_size;
  uint64_t at = offset / bs * bs;
  uint64_t end = (offset + count + bs - 1) / bs * bs;
  OpenList list(ns_, node);
  if (!list.ok()) return false;
  end = std::min(end, list.handle()->header.total);
  while (at < end) {
    FILE_EXTENT_ENTRY entry;
    if (ns_->FileExtentFind(list.handle(), at, &entry) != 1 ||
        entry.extent.Type() != kExtentUnallocated || entry.extent.Length() == 0) {
      return false;
    }
    at = entry.offset + entry.extent.Length();
  }
  return true;
}

bool AppendFiles::FillPartialBlock(NodeId node, uint32_t position, BlockWrite* block,
                                   uint32_t count, const uint8_t* source, uint8_t* data) {
  const uint32_t bs = volume_->block_size;
  std::memset(data, 0, bs);
  {
    Guard g(volume_lock_);
    OpenList list(ns_, node);
    FILE_EXTENT_ENTRY entry;
    if (!list.ok() || ns_->FileExtentFind(list.handle(), block->offset, &entry) != 1) return false;
    uint64_t file_end = list.handle()->header.total;
    if (entry.extent.Type() != kExtentRecorded) {
      block->presized = true;
    } else if (position > 0 ||
               (position + count < bs && block->offset + position + count < file_end)) {
      // The bytes around the change stay as recorded.
      uint64_t in = block->offset - entry.offset;
      uint32_t n = static_cast<uint32_t>(
          std::min<uint64_t>({bs, entry.extent.Length() - in, file_end - block->offset}));
      if (!ReadFileBytes(entry.extent, static_cast<uint32_t>(in), data, n)) return false;
    }
  }
  if (source) {
    std::memcpy(data + position, source, count);
  } else {
    std::memset(data + position, 0, count);
  }
  return true;
}

bool AppendFiles::WriteFileBlock(NodeId node, BlockWrite* block, const uint8_t* data) {
  const uint32_t bs = volume_->block_size;
  ProcessRelocations(true);
  Guard g(volume_lock_);
  uint64_t file_end = 0;
  bool presized = block->presized;
  {
    OpenList list(ns_, node);
    if (!list.ok()) return false;
    file_end = list.handle()->header.total;
    FILE_EXTENT_ENTRY entry;
    if (block->offset >= file_end) return false;
    if (ns_->FileExtentFind(list.handle(), block->offset, &entry) == 1 &&
        entry.extent.Type() == kExtentUnallocated) {
      presized = true;
    }
  }
  const uint32_t file_block = static_cast<uint32_t>(block->offset / bs);
  const uint32_t start = volume_->vat.allocator.partition_start;
  uint32_t where = 0;
  bool written = false;
  // A block of this file that still waits in a packet in memory is written again in place.
  uint32_t pending = 0;
  if (volume_->block_device &&
      volume_->block_device->ClaimPendingWrite(node, file_block, &pending) && pending >= start) {
    where = pending - start;
    written = volume_->device->WriteOwned(pending, 1, data, kUsageFileData, node, file_block);
  }
  // Otherwise the data go to a new block; a write refused at once is tried again at the next
  // one, and the file is mapped to the block only once the device has taken it.
  for (uint32_t attempt = 0; attempt < kWriteAttempts && !written; ++attempt) {
    bool got = presized && AllocatePartitionBlocks(&volume_->vat, 1, &where, RESERVE_DATA, false);
    if (!got) got = AllocatePartitionBlocks(&volume_->vat, 1, &where, UNRESERVED, false);
    if (!got) {
      volume_->space.Report(kErrorMediaFull);
      return false;
    }
    written = volume_->device->WriteOwned(start + where, 1, data, kUsageFileData, node,
                                          file_block);
  }
  if (!written) {
    FileWriteFailure(node, file_block, 0);
    return false;
  }
  UDF_EXTENT extent;
  extent.partition = kRefPhysical;
  extent.block = where;
  extent.SetLength(static_cast<uint32_t>(std::min<uint64_t>(bs, file_end - block->offset)));
  OpenList list(ns_, node);
  UDF_EXTENT_NODE* replaced = nullptr;
  bool ok = list.ok() && ns_->FileReplaceRange(list.handle(), block->offset, extent, &replaced) == 1;
  ExtentChainFree(replaced);
  list.Close(ok ? NODE_DIRTY : kKeepState);
  if (ok) block->offset += bs;
  block->presized = false;
  return ok;
}

bool AppendFiles::WriteData(NodeId node, uint64_t offset, const uint8_t* buffer,
                            uint64_t count) {
  const uint32_t bs = volume_->block_size;
  BlockWrite block;
  block.offset = offset / bs * bs;
  std::vector<uint8_t> data(bs);
  if (offset % bs != 0 && count > 0) {
    uint32_t p = static_cast<uint32_t>(offset % bs);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, bs - p));
    if (!FillPartialBlock(node, p, &block, n, buffer, data.data()) ||
        !WriteFileBlock(node, &block, data.data())) {
      return false;
    }
    buffer += n;
    count -= n;
  }
  while (count >= bs) {
    if (!WriteFileBlock(node, &block, buffer)) return false;
    buffer += bs;
    count -= bs;
  }
  if (count > 0) {
    if (!FillPartialBlock(node, 0, &block, static_cast<uint32_t>(count), buffer, data.data()) ||
        !WriteFileBlock(node, &block, data.data())) {
      return false;
    }
  }
  return true;
}

bool AppendFiles::ZeroRange(NodeId node, uint64_t offset, uint64_t count) {
  if (count == 0) return true;
  const uint32_t bs = volume_->block_size;
  std::vector<uint8_t> data(bs);
  uint64_t end = offset + count;
  uint64_t file_end = ns_->FileLengthOf(node);
  // Partial first and last blocks that hold recorded data are written with zeros.
  auto zero_part = [&](uint64_t block_offset, uint32_t p, uint32_t n) {
    BlockWrite block;
    block.offset = block_offset;
    if (!FillPartialBlock(node, p, &block, n, nullptr, data.data())) return false;
    if (block.presized) return true;  // reads as zeros already
    return WriteFileBlock(node, &block, data.data());
  };
  uint64_t first_whole = (offset + bs - 1) / bs * bs;
  uint64_t last_whole = end / bs * bs;
  if (offset % bs != 0) {
    uint64_t b = offset / bs * bs;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end, b + bs) - offset);
    if (!zero_part(b, static_cast<uint32_t>(offset % bs), n)) return false;
    if (end <= b + bs) return true;
  }
  if (end % bs != 0 && end != file_end && last_whole >= first_whole) {
    if (!zero_part(last_whole, 0, static_cast<uint32_t>(end - last_whole))) return false;
  }
  uint64_t whole_end = end == file_end ? end : last_whole;
  Guard g(volume_lock_);
  OpenList list(ns_, node);
  if (!list.ok()) return false;
  for (uint64_t at = first_whole; at < whole_end;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(whole_end - at, kMaxPresizedExtent));
    UDF_EXTENT extent;
    extent.SetType(kExtentUnallocated);
    extent.SetLength(n);
    UDF_EXTENT_NODE* replaced = nullptr;
    bool ok = ns_->FileReplaceRange(list.handle(), at, extent, &replaced) == 1;
    ExtentChainFree(replaced);
    if (!ok) return false;
    at += n;
  }
  // Data of the replaced blocks that still wait in packets are no longer this file's.
  if (volume_->block_device && whole_end > first_whole) {
    volume_->block_device->DisownFileBlocks(
        node, static_cast<uint32_t>(first_whole / bs),
        static_cast<uint32_t>((whole_end - first_whole + bs - 1) / bs));
  }
  return list.Close(NODE_DIRTY);
}

bool AppendFiles::Write(NodeId id, uint64_t offset, const uint8_t* buffer, uint64_t count) {
  if (volume_->space.volume_flags & kVolumeWritesStopped) return false;
  ProcessRelocations(true);
  if (!IsOpen(id) || !Writable()) return false;
  {
    OpenList list(ns_, id);
    if (!list.ok()) return false;
    uint64_t length = list.handle()->header.total;
    // A write may extend a file at its end, not leave a gap before its start.
    if (offset > length && id != append_file_) return false;
    if (offset + count > length) {
      MarkModified(volume_);
      if (ns_->SetFileLength(list.handle(), offset + count) != 1) {
        volume_->space.Report(kErrorMediaFull);
        return false;
      }
      list.Close(NODE_DIRTY);
    }
  }
  if (!RequireSpace(&volume_->vat, true, count) && !RangeIsPresized(id, offset, count)) {
    return false;
  }
  bool ok = buffer ? WriteData(id, offset, buffer, count) : ZeroRange(id, offset, count);
  if (ok && count != 0) {
    ns_->SetNodeInfo(id, 0xff, kAttrArchive, nullptr, nullptr, nullptr, nullptr, nullptr, true);
  }
  // The periodic rewind runs once this write's data are with the device, so that the file
  // entries it records name blocks that reach the medium before them. Run before the data, it
  // would record the file at the length the caller has just sized it to, over blocks that a
  // cut could leave unwritten (read back as zeros).
  if (volume_->space.next_writable >= rewind_threshold_) {
    Rewind();
    rewind_threshold_ = volume_->space.next_writable + kRewindInterval;
  }
  return ok;
}

void AppendFiles::FileWriteFailure(NodeId node, uint32_t first_block, uint32_t count) {
  // The file keeps every block that was recorded. Blocks already mapped to places that were
  // never recorded read as zeros from now on; a block not yet mapped keeps its old content.
  const uint32_t bs = volume_->block_size;
  if (count > 0) {
    Guard g(volume_lock_);
    OpenList list(ns_, node);
    if (list.ok()) {
      uint64_t file_end = list.handle()->header.total;
      bool changed = false;
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t at = (uint64_t{first_block} + i) * bs;
        if (at >= file_end) break;
        UDF_EXTENT hole;
        hole.SetType(kExtentUnallocated);
        hole.SetLength(static_cast<uint32_t>(std::min<uint64_t>(bs, file_end - at)));
        UDF_EXTENT_NODE* replaced = nullptr;
        changed |= ns_->FileReplaceRange(list.handle(), at, hole, &replaced) == 1;
        ExtentChainFree(replaced);
      }
      list.Close(changed ? NODE_DIRTY : kKeepState);
      if (changed) MarkModified(volume_);
    }
  }
  volume_->space.volume_flags |= kVolumeWriteFailed;
  if (!write_behind_told_) {
    write_behind_told_ = true;
    if (volume_->notify) volume_->notify(kNotifyWriteBehindFailure);
  }
}

bool AppendFiles::MoveFileBlocks(NodeId node, uint32_t old_block, uint32_t new_block,
                                 uint32_t first_file_block, uint32_t count) {
  const uint32_t bs = volume_->block_size;
  const uint32_t start = volume_->vat.allocator.partition_start;
  OpenList list(ns_, node);
  if (!list.ok()) return true;  // the file is gone: its blocks move as filler
  uint64_t file_end = list.handle()->header.total;
  bool changed = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = (uint64_t{first_file_block} + i) * bs;
    if (at >= file_end) break;
    FILE_EXTENT_ENTRY entry;
    if (ns_->FileExtentFind(list.handle(), at, &entry) != 1 ||
        entry.extent.Type() != kExtentRecorded || entry.extent.IsEmbedded() ||
        entry.extent.partition != kRefPhysical ||
        entry.extent.block + (at - entry.offset) / bs != old_block - start + i) {
      continue;  // rewritten since: the moved copy is no longer the file's
    }
    UDF_EXTENT moved;
    moved.partition = kRefPhysical;
    moved.block = new_block - start + i;
    moved.SetLength(static_cast<uint32_t>(std::min<uint64_t>(bs, file_end - at)));
    UDF_EXTENT_NODE* replaced = nullptr;
    bool ok = ns_->FileReplaceRange(list.handle(), at, moved, &replaced) == 1;
    ExtentChainFree(replaced);
    if (!ok) {
      list.Close(changed ? NODE_DIRTY : kKeepState);
      return false;
    }
    changed = true;
  }
  list.Close(changed ? NODE_DIRTY : kKeepState);
  if (changed) MarkModified(volume_);
  return true;
}

bool AppendFiles::ProcessRelocations(bool wait) {
  BlockDevice* d = volume_->block_device;
  if (!d || d->waiting_reissue() == 0) return true;
  Guard g(volume_lock_);
  return d->ProcessReissues(wait);
}

bool AppendFiles::SyncAppendAddress() {
  BlockDevice* d = volume_->block_device;
  if (!d) return true;
  Guard g(volume_lock_);
  d->WaitIdle(true);
  // A packet placed again can fail again at its new place: rounds go on until every packet is
  // recorded or given up (each packet has a bounded number of placements). What a round writes
  // afresh (a VAT entry recorded again after its moved data) goes out with it.
  bool ok = true;
  for (uint32_t round = 0; round <= kReissueBudget; ++round) {
    ok = d->ProcessReissues(true) && ok;
    d->WaitIdle(true);
    if (d->waiting_reissue() == 0) break;
  }
  uint32_t end = 0, next = 0;
  if (d->outstanding() == 0 && d->QueryWritableRange(&end, &next)) AdoptAppendAddress(next);
  return ok;
}

bool AppendFiles::AllocateRelocation(uint32_t count, uint32_t* block) {
  return AllocateWithFallback(&volume_->vat, count, block);
}

void AppendFiles::SkipTo(uint32_t block) {
  AppendSpace& space = volume_->space;
  if (block <= space.next_writable) return;
  volume_->vat.free_blocks -= std::min(volume_->vat.free_blocks, block - space.next_writable);
  space.next_writable = block;
}

void AppendFiles::AdoptAppendAddress(uint32_t block) {
  AppendSpace& space = volume_->space;
  // Blocks the drive skipped (link blocks, a failed write's remains) are gone for good; blocks
  // below the old append point that only packets still to be placed held are free again.
  if (block > space.next_writable) {
    uint32_t skipped = block - space.next_writable;
    volume_->vat.free_blocks -= std::min(volume_->vat.free_blocks, skipped);
  } else {
    volume_->vat.free_blocks += space.next_writable - block;
  }
  space.next_writable = block;
  volume_->recorded_end = space.next_writable;
}

bool AppendFiles::MoveBlocks(uint32_t usage, uint32_t key, uint32_t value, uint32_t old_block,
                             uint32_t new_block, uint32_t count, uint8_t* data) {
  const uint32_t start = volume_->vat.allocator.partition_start;
  if (new_block < start) return false;
  switch (usage) {
    case kUsageVirtual:
      if (!VatSetEntries(&volume_->vat, key, new_block - start, count)) return false;
      MarkModified(volume_);
      return true;
    case kUsageFileData:
      // The recorded entry of the file names the old place until the next rewind.
      volume_->clean = 0;
      return MoveFileBlocks(key, old_block, new_block, value, count);
    case kUsageVatEntry:
      // The entry names its own block.
      RetagFileEntry(volume_, new_block - start, data);
      if (old_block == volume_->vat_entry_block) {
        volume_->vat_entry_block = new_block;
        if (volume_->vat_icb.size() == volume_->block_size) {
          RetagFileEntry(volume_, new_block - start, volume_->vat_icb.data());
        }
      }
      return true;
    case kUsageVatData:
      AdjustIcbAds(old_block - start, new_block - old_block, count);
      return true;
    case kUsageAnchor:
      RetagAnchors(new_block, count, data);
      return true;
    default:
      return false;
  }
}

void AppendFiles::AdjustIcbAds(uint32_t first, uint32_t delta, uint32_t count) {
  FormatterVolume* v = volume_;
  const uint32_t start = v->vat.allocator.partition_start;
  bool known = v->vat_icb.size() == v->block_size && v->vat_entry_block >= start;
  // The entry that names these blocks still waits in a packet: it follows them there and is
  // retagged, and the medium never sees it name the old places.
  uint8_t* pending = known && v->block_device ? v->block_device->PendingBlock(v->vat_entry_block)
                                              : nullptr;
  bool split = false;
  if (pending && udf::append::AdjustIcbAds(v, pending, first, delta, count, &split)) {
    RetagFileEntry(v, v->vat_entry_block - start, pending);
    udf::append::AdjustIcbAds(v, v->vat_icb.data(), first, delta, count);
    RetagFileEntry(v, v->vat_entry_block - start, v->vat_icb.data());
    v->fixup_flags &= static_cast<uint8_t>(~kFixupVatMoved);
    if (split) v->clean = 0;
    return;
  }
  // The entry is already recorded: once every packet is placed it is recorded again after them
  // (RewriteVatIcbAfterFixup). Data of a VAT whose entry is not known yet, or of a run that
  // moved only in part, are recorded afresh by the next rewind.
  if (!known || !udf::append::AdjustIcbAds(v, v->vat_icb.data(), first, delta, count, &split) ||
      split) {
    v->clean = 0;
    if (split) v->fixup_flags &= static_cast<uint8_t>(~kFixupVatMoved);
  }
}

void AppendFiles::RelocationsDone() { RewriteVatIcbAfterFixup(); }

void AppendFiles::RewriteVatIcbAfterFixup() {
  if (!(volume_->fixup_flags & kFixupVatMoved)) return;
  // On failure the flag stays and the VAT is written afresh by the next rewind.
  if (!RecordVatEntryAgain(volume_)) volume_->clean = 0;
}

void AppendFiles::RetagAnchors(uint32_t block, uint32_t count, uint8_t* data) {
  // An anchor names its own (absolute) block in its tag; the rest of it stays as it was.
  for (uint32_t i = 0; i < count && data; ++i) {
    uint8_t* anchor = data + size_t{i} * volume_->block_size;
    if (platform::Get16(anchor, 0) != udf::kTagAnchor) continue;
    MakeDescriptorTag(volume_, anchor, udf::kTagAnchor, block + i, kVolumeDescriptorSize);
  }
}

void AppendFiles::WriteFailed(uint32_t usage, uint32_t key, uint32_t value, uint32_t count,
                              bool hard) {
  if (usage == kUsageFileData && !hard) {
    FileWriteFailure(key, value, count);
    return;
  }
  if (usage == kUsageVatData || usage == kUsageVatEntry) {
    // A VAT that did not reach the medium is written again by the next rewind.
    volume_->clean = 0;
    volume_->fixup_flags = 0;
    if (!hard) return;
  }
  // The VAT maps these virtual blocks to places that hold nothing: their nodes go out again.
  if (usage == kUsageVirtual) RewriteNodesIn(key, count);
  GeneralWriteFailure();
}

void AppendFiles::RewriteNodesIn(uint32_t first, uint32_t count) {
  if (count == 0) return;
  ns_->NamespaceLock();
  std::vector<NodeId> pending{ns_->NamespaceRoot()};
  while (!pending.empty()) {
    NodeId node = pending.back();
    pending.pop_back();
    UDF_NODE h;
    if (!ns_->NodeReadHeader(node, &h, nullptr, false)) continue;
    auto lost = [&](uint32_t block) { return block >= first && block - first < count; };
    bool hit = h.icb.partition == kRefVirtual && lost(h.icb.block);
    // The blocks of a directory's identifiers and of a node's allocation extent descriptors.
    FileHandle handle;
    if (!hit && h.state != NODE_UNLOADED && ns_->FileHandleOpen(node, &handle)) {
      for (uint32_t i = 0; i < handle.aed_count && !hit; ++i) {
        uint32_t block = 0;
        hit = ns_->AedListGet(&handle, i, &block) == 1 && lost(block);
      }
      ns_->FileHandleClose(&handle, kKeepState);
    }
    if (hit) {
      ns_->MarkNodeDirty(node, h.depth);
      volume_->clean = 0;
    }
    // Only directories already in memory are walked: the others were never written here.
    if (h.kind != kNodeDirectory || h.state == NODE_UNLOADED) continue;
    NodeId child = 0;
    for (uint32_t i = 0; ns_->NodeGetChildAt(node, i, &child) == 1; ++i) {
      if (child != 0) pending.push_back(child);
    }
  }
  ns_->NamespaceUnlock();
}

void AppendFiles::GeneralWriteFailure() {
  if (!write_failure_told_) {
    write_failure_told_ = true;
    if (volume_->notify) volume_->notify(kNotifyWriteFailure);
  }
  volume_->space.volume_flags |= kVolumeWritesStopped | kVolumeWriteFailed;
}

uint64_t AppendFiles::GetSize(NodeId id) {
  if (!IsOpen(id)) return 0;
  uint64_t size = ns_->FileLengthOf(id);
  if (id == append_file_) size += FreeBytes(&volume_->vat, VolumeWritable(volume_));
  return size;
}

bool AppendFiles::SetSize(NodeId id, uint64_t size) {
  if (size == kAppendModeSize) {
    if (id != 0 && append_file_ == 0 && IsOpen(id)) {
      OpenList list(ns_, id);
      if (list.ok()) append_file_ = id;
    }
    return id != 0 && append_file_ == id;
  }
  if (!IsOpen(id) || !Writable()) return false;
  OpenList list(ns_, id);
  if (!list.ok()) return false;
  uint64_t current = list.handle()->header.total;
  if (size == current) return true;
  uint64_t need = size > current ? size - current : volume_->block_size;
  if (!RequireSpace(&volume_->vat, true, need)) return false;
  if (ns_->SetFileLength(list.handle(), size) != 1) {
    volume_->space.Report(kErrorMediaFull);
    return false;
  }
  list.Close(NODE_DIRTY);
  MarkModified(volume_);
  return true;
}

bool AppendFiles::CreateDir(PathComponents path, uint32_t time) {
  if (!Writable()) return false;
  NodeId existing = 0;
  if (ns_->NamespaceResolve(path, &existing) == 1) return false;
  if (!RequireSpace(&volume_->vat, true, kCreateSpaceBlocks * volume_->block_size)) return false;
  Guard g(volume_lock_);
  if (!ns_->NamespaceNameFits(path) || !ns_->NamespaceParentIsDirectory(path)) return false;
  std::optional<uint32_t> entry = VatNewEntry(&volume_->vat);
  if (!entry) {
    volume_->space.Report(kErrorNoResources);
    return false;
  }
  UDF_EXTENT icb;
  icb.partition = kRefVirtual;
  icb.block = *entry;
  icb.SetLength(volume_->block_size);
  NodeId node = 0;
  bool failure = false;
  if (ns_->NamespaceCreate(path, kNodeDirectory, kAttrArchive, time, time, 0,
                           TakeUniqueId(volume_), icb, &node, &failure, true) != 1) {
    if (failure) volume_->space.Report(kErrorNoResources);
    return false;
  }
  MarkModified(volume_);
  ++volume_->directory_count;
  return true;
}

bool AppendFiles::DeleteDir(PathComponents path) {
  if (!Writable()) return false;
  NodeId node = 0;
  if (ns_->NamespaceResolve(path, &node) != 1 || node == ns_->NamespaceRoot()) return false;
  {
    ns_->NamespaceLock();
    uint8_t kind = kNodeFile;
    bool empty = ns_->NodeGetKind(node, &kind) == 1 && kind == kNodeDirectory &&
                 ns_->NodeChildCount(node) == 0;
    ns_->NamespaceUnlock();
    if (!empty) return false;
  }
  if (!RequireSpace(&volume_->vat, true, volume_->block_size)) return false;
  if (ns_->NamespaceDeletePath(path) != 1) return false;
  ns_->UnmarkNodeDirty(node);
  if (volume_->directory_count) --volume_->directory_count;
  MarkModified(volume_);
  return true;
}

bool AppendFiles::Exists(PathComponents path) {
  NodeId node = 0;
  return ns_->NamespaceResolve(path, &node) == 1;
}

bool AppendFiles::GetAttribs(PathComponents path, char16_t* long_name, uint32_t count,
                             char16_t* short_name, FileAttributes* out) {
  NodeInfo info;
  NodeId node = 0;
  // The node is loaded: a child not yet read from the medium has no size or times yet.
  if (ns_->NamespaceGetInfoByPath(path, long_name, count, short_name, &info, true, &node) != 1) {
    return false;
  }
  out->attributes = info.attributes & kAttrUserMask;
  if (info.kind == kNodeDirectory) out->attributes |= kAttrDirectory;
  if (IsOpen(node)) out->attributes |= kAttrOpen;
  out->creation_time = info.creation_time;
  out->modification_time = info.modification_time;
  out->size = info.size;
  if (node == append_file_ && node != 0) {
    out->size += FreeBytes(&volume_->vat, VolumeWritable(volume_));
  }
  return true;
}

bool AppendFiles::SetAttribs(PathComponents path, uint8_t keep_mask, uint8_t set_bits) {
  if (!Writable() || !RequireSpace(&volume_->vat, true, volume_->block_size)) return false;
  if (ns_->NamespaceSetAttributes(path, keep_mask, set_bits, nullptr, nullptr) != 1) return false;
  MarkModified(volume_);
  return true;
}

bool AppendFiles::InitFind(PathComponents path, NodeId* directory, uint32_t* index) {
  NodeId node = 0;
  if (ns_->NamespaceResolve(path, &node) != 1) return false;
  ns_->NamespaceLock();
  uint8_t kind = kNodeFile;
  bool is_directory = ns_->NodeGetKind(node, &kind) == 1 && kind == kNodeDirectory;
  ns_->NamespaceUnlock();
  if (!is_directory) return false;
  *directory = node;
  *index = 0;
  return true;
}

bool AppendFiles::FindNext(NodeId directory, uint32_t* index, char16_t* long_name,
                           uint32_t count, char16_t* short_name, FileAttributes* out) {
  for (;;) {
    NodeInfo info;
    NodeId child = 0;
    // Loaded as in GetAttribs, so that the listing shows the sizes and times on the medium. A
    // child whose entry cannot be read is still listed, with what its parent's identifier says
    // of it; opening it reports the damage.
    if (ns_->NamespaceGetChildInfo(directory, *index, long_name, count, short_name, &info, true,
                                   &child) != 1 &&
        ns_->NamespaceGetChildInfo(directory, *index, long_name, count, short_name, &info, false,
                                   &child) != 1) {
      return false;
    }
    ++*index;
    if (child == 0 || (info.attributes & kAttrNonAllocatable)) continue;  // a hole
    out->attributes = info.attributes & kAttrUserMask;
    if (info.kind == kNodeDirectory) out->attributes |= kAttrDirectory;
    out->creation_time = info.creation_time;
    out->modification_time = info.modification_time;
    out->size = info.size;
    return true;
  }
}

bool AppendFiles::ParseName(PathComponents path, UdfNamespace::WalkCallback callback,
                            void* user) {
  return ns_->NamespaceWalkPath(path, callback, user) == 1;
}

void AppendFiles::GetMediaInfo(uint32_t* time, char16_t* label, uint32_t label_count,
                               char* format_name, uint32_t format_size) {
  if (label && label_count) std::memset(label, 0, label_count * sizeof(char16_t));
  if (time) {
    *time = 0;
    NodeInfo info;
    if (ns_->NamespaceGetInfo(ns_->NamespaceRoot(), nullptr, 0, nullptr, &info, false) == 1) {
      *time = info.creation_time;
    }
  }
  if (format_name && format_size) {
    size_t n = std::min<size_t>(format_size - 1, 3);
    std::memcpy(format_name, "UDF", n);
    format_name[n] = '\0';
  }
  if (label && label_count) ns_->GetNodeNameCopy(ns_->NamespaceRoot(), label, label_count);
}

bool AppendFiles::SetMediaInfo(const char16_t* label) {
  if (!Writable() || !RequireSpace(&volume_->vat, true, volume_->block_size)) return false;
  if (ns_->SetVolumeLabel(label) != 1) return false;
  volume_->label = label;
  volume_->fsd_dirty = true;
  MarkModified(volume_);
  return true;
}

void AppendFiles::GetMediaStats(uint8_t* stats) {
  std::memset(stats, 0, kMediaStatsSize);
  const uint64_t bs = volume_->block_size;
  uint64_t capacity = uint64_t{volume_->space.capacity} * bs;
  uint64_t free_bytes = FreeBytes(&volume_->vat, VolumeWritable(volume_));
  uint64_t margin = kCreateSpaceBlocks * bs;
  uint64_t remaining = free_bytes > capacity || free_bytes < margin ? 0 : free_bytes - margin;
  platform::Put64(stats, 0, capacity);
  platform::Put64(stats, 8, remaining);
  platform::Put64(stats, 16, capacity - remaining);
}

bool AppendFiles::Rewind() {
  Guard g(volume_lock_);
  if (!volume_->device) return false;
  BlockDevice* d = volume_->block_device;
  bool ok = true;
  if (volume_->space.media_flags & kMediaWritable) {
    // A pass writes the changed nodes, the file set descriptor and the VAT, then waits for the
    // device; packets it had to move change the VAT again, so another pass may follow.
    // The nodes follow the file data in the same packets; the device is pushed once, at the end
    // of the pass.
    for (int pass = 0; pass < 4; ++pass) {
      if (d) d->ProcessReissues(true);
      ok = WriteDirtyNodes(volume_, ns_) && WriteFsdIfDirty(volume_);
      ProcessRelocations(false);
      if (ok && volume_->clean != 1) ok = WriteVat(volume_);
      if (!d) break;
      ok = SyncAppendAddress() && ok;

      if (!ok || (d->waiting_reissue() == 0 && volume_->clean == 1 &&
                  !ns_->NamespaceHasDirtyNodes())) {
        break;
      }
    }
    if (ok && volume_->clean == 1) volume_->fixup_flags = 0;
    if (!ok) GeneralWriteFailure();
  }
  if (ok) {
    ReserveState state;
    state.clean = volume_->clean == 1;
    state.open_files = OpenCount() != 0;
    state.device_busy = d && (d->outstanding() != 0 || d->waiting_reissue() != 0);
    RecomputeReserves(&volume_->vat, true, true, state);
  }
  return ok;
}

}  // namespace udf::append
