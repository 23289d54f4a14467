// File entries and directories of the name tree (see nodes.h).
#include "udf/append/nodes.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/append/entries.h"
#include "udf/append/writers.h"
#include "udf/common/descriptors.h"

namespace udf::append {
namespace {

using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

uint32_t Padded(uint32_t bytes) { return 4 * ((bytes + 3) / 4); }

// The name as OSTA CS0: compression id, then 8- or 16-bit (big-endian) characters.
uint32_t EncodeName(const char16_t* name, uint32_t length, uint8_t* out) {
  std::u16string text(name, length);
  bool wide = NeedsCs0Wide(text.c_str());
  if (out) {
    out[0] = wide ? kCs0Wide : kCs0Narrow;
    for (uint32_t i = 0; i < length; ++i) {
      if (wide) {
        out[1 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
        out[2 + 2 * i] = static_cast<uint8_t>(name[i]);
      } else {
        out[1 + i] = static_cast<uint8_t>(name[i]);
      }
    }
  }
  return 1 + (wide ? 2 : 1) * length;
}

bool ReadNode(UdfNamespace* ns, NodeId node, UDF_NODE* h, std::u16string* name) {
  uint32_t payload = 0;
  if (!ns->NodeReadHeader(node, h, &payload, false)) return false;
  if (name) {
    char16_t buffer[kMaxNodeName + 1] = {};
    uint32_t n = ns->NodeCopyName(node, *h, buffer, kMaxNodeName + 1);
    name->assign(buffer, std::min<uint32_t>(n, kMaxNodeName));
  }
  return true;
}

bool BuildFileEntry(FormatterVolume* volume, const UDF_NODE& h, uint8_t* e, uint16_t links,
                    uint16_t ad_type) {
  std::memset(e, 0, volume->block_size);
  FileEntryHeader f;
  f.file_type = h.kind == kNodeDirectory ? kFileTypeDirectory : kFileTypeFile;
  f.flags = ad_type;
  if (h.attributes & kAttrArchive) f.flags |= kIcbFlagArchive;
  if (h.attributes & kAttrSystem) f.flags |= 0x400;
  f.link_count = links;
  f.information_length = h.information_length;
  f.access_time = h.modification_time;
  f.modify_time = h.modification_time;
  f.attribute_time = h.creation_time;
  f.unique_id = h.unique_id == kUnknownUniqueId ? 0 : h.unique_id;
  BuildFileEntryHeader(volume, e, f);
  Put32(e, 44, (h.attributes & kAttrReadOnly) ? kPermissionsReadOnly : kPermissionsWritable);
  Put32(e, 168, kEaLength);
  PutCreationTimeEa(e + kFileEntryFixedSize, h.creation_time, volume->modify_zone);
  return true;
}

// Tag, previous allocation extent location and L_AD before an AED's descriptors.
constexpr uint32_t kAedHeaderBytes = 24;

// Tags an ICB for its virtual block and writes it. A File Entry (with its extended attribute
// header) is first moved to a new place; an Allocation Extent Descriptor already got its place
// when its block was taken (AllocateIcbBlock).
bool WriteIcb(FormatterVolume* volume, bool is_file_entry, const UDF_EXTENT& icb, uint8_t* e) {
  UDF_EXTENT one = icb;
  one.SetLength(volume->block_size);
  one.SetType(kExtentRecorded);
  if (is_file_entry) {
    MakeDescriptorTag(volume, e + kFileEntryFixedSize, kTagEahd, icb.block, 24);
    uint32_t ad_length = platform::Get32(e, 172);
    MakeDescriptorTag(volume, e, kTagFe, icb.block, kFileEntryFixedSize + kEaLength + ad_length);
    if (!VatRemap(&volume->vat, one, RESERVE_NODE) &&
        !VatRemap(&volume->vat, one, UNRESERVED)) {
      return false;
    }
  } else {
    MakeDescriptorTag(volume, e, kTagAed, icb.block, kAedHeaderBytes + platform::Get32(e, 20));
  }
  uint32_t offset = 0;
  return WriteExtentBlock(volume, one, &offset, e, kUsageVirtual);
}

// The metadata blocks of one node write. The node's previous allocation is its AED block list
// (the virtual blocks of its allocation extent descriptors and directory data blocks as last
// written or read); this write reuses them in order and takes new VAT entries only when they
// run out. Every block it takes is kept in `taken`, which becomes the node's new list.
struct IcbAllocation {
  std::vector<uint32_t> previous;
  size_t reused = 0;            // previous[0, reused) went to this write
  std::vector<uint32_t> taken;  // every block of this write, in the order taken
};

// Reads the node's previous allocation. Only blocks that can be reused are kept: each once,
// mapped in the VAT, never the node's own entry block, and never a block that a damaged
// volume gave to more than one node (moving it would change what the other one names).
bool LoadPreviousBlocks(FormatterVolume* volume, UdfNamespace* ns, NodeId node,
                        uint32_t icb_block, IcbAllocation* allocation) {
  FileHandle handle;
  if (!ns->FileHandleOpen(node, &handle)) return false;
  std::unordered_set<uint32_t> seen;
  for (uint32_t i = 0; i < handle.aed_count; ++i) {
    uint32_t block = 0;
    if (ns->AedListGet(&handle, i, &block) != 1) break;
    if (block == icb_block || VatLookup(&volume->vat, block) == kVatUnused ||
        volume->shared_metadata_blocks.count(block)) {
      continue;
    }
    if (!seen.insert(block).second) continue;
    allocation->previous.push_back(block);
  }
  ns->FileHandleClose(&handle, kKeepState);
  return true;
}

// Takes the next metadata blocks of a node write, at most `needed` consecutive virtual blocks:
// previous blocks while some are left (as many as follow on consecutively), each run moved to
// new blocks at the write point; otherwise one new VAT entry on a new block. *blocks counts
// them.
bool AllocateIcbBlock(FormatterVolume* volume, IcbAllocation* allocation, uint32_t needed,
                      UDF_EXTENT* extent, uint32_t* blocks) {
  const uint32_t bs = volume->block_size;
  extent->partition = kRefVirtual;
  uint32_t count = 1;
  if (allocation->reused < allocation->previous.size()) {
    const std::vector<uint32_t>& previous = allocation->previous;
    size_t at = allocation->reused;
    uint32_t first = previous[at];
    while (count < needed && at + count < previous.size() &&
           previous[at + count] == first + count && uint64_t{count + 1} * bs <= kMaxExtentLength) {
      ++count;
    }
    extent->block = first;
    extent->SetLength(count * bs);
    if (!VatRemap(&volume->vat, *extent, RESERVE_NODE) &&
        !VatRemap(&volume->vat, *extent, UNRESERVED)) {
      return false;
    }
    allocation->reused += count;
  } else {
    uint32_t block = 0;
    if (!VatAllocateNew(&volume->vat, 1, &block, RESERVE_NODE, true)) return false;
    extent->block = block;
    extent->SetLength(bs);
  }
  for (uint32_t i = 0; i < count; ++i) allocation->taken.push_back(extent->block + i);
  *blocks += count;
  return true;
}

// Brings the node's AED block list up to date after a successful write: the blocks this write
// took replace the previous ones (those not reused keep their VAT entries). Should memory run
// out, the list holds what could be added; the blocks missing from it are only not reused.
void ReleaseOldIcbBlocks(UdfNamespace* ns, NodeId node, const IcbAllocation& allocation) {
  FileHandle handle;
  if (!ns->FileHandleOpen(node, &handle)) return;
  while (handle.aed_count > 0) {
    if (ns->AedListRemove(&handle, handle.aed_count - 1) != 1) break;
  }
  for (uint32_t block : allocation.taken) {
    if (ns->AedListAppend(&handle, block) != 1) break;
  }
  ns->FileHandleClose(&handle, kKeepState);
}

// Where the next allocation descriptor goes: the File Entry first, then the Allocation Extent
// Descriptors chained after it.
struct AdCursor {
  uint8_t* icb;           // the entry, or `aed` once the chain has begun
  UDF_EXTENT where;       // the virtual block of that ICB
  bool is_file_entry = true;
  uint32_t position;      // byte of the next descriptor
  std::vector<uint8_t> aed;
};

// Puts a long_ad at the cursor and grows L_AD. When more descriptors follow (`remaining`) than
// the ICB has slots left, its last slot names a new Allocation Extent Descriptor: its block is
// taken, the ICB is written, and filling goes on at byte 24 of the new descriptor.
bool AddAd(FormatterVolume* volume, IcbAllocation* allocation, AdCursor* cursor,
           const UDF_EXTENT& descriptor, uint32_t remaining, uint32_t* blocks) {
  const uint32_t bs = volume->block_size;
  const uint32_t length_at = cursor->is_file_entry ? 172 : 20;
  auto put = [&](const UDF_EXTENT& ad) {
    ExtentToLongAd(cursor->icb + cursor->position, &ad);
    cursor->position += kLongAdSize;
    Put32(cursor->icb, length_at, platform::Get32(cursor->icb, length_at) + kLongAdSize);
  };
  put(descriptor);
  uint32_t slots = (bs - cursor->position) / kLongAdSize;
  if (remaining == 0 || remaining <= slots || slots > 1) return true;
  UDF_EXTENT next;
  if (!AllocateIcbBlock(volume, allocation, 1, &next, blocks)) return false;
  UDF_EXTENT continuation = next;
  continuation.SetType(kExtentContinuation);
  put(continuation);
  if (!WriteIcb(volume, cursor->is_file_entry, cursor->where, cursor->icb)) return false;
  cursor->aed.assign(bs, 0);
  Put32(cursor->aed.data(), 16, cursor->where.block);
  cursor->icb = cursor->aed.data();
  cursor->where = next;
  cursor->is_file_entry = false;
  cursor->position = kAedHeaderBytes;
  return true;
}

// Records `extents` as the entry's long_ads (continuing in allocation extent descriptors when
// they do not fit) and writes the entry and its chain.
bool WriteAllocation(FormatterVolume* volume, IcbAllocation* allocation, const UDF_EXTENT& icb,
                     uint8_t* e, const std::vector<UDF_EXTENT>& extents, uint32_t* blocks) {
  if (kEntryHeaderBytes + 2 * kLongAdSize > volume->block_size) return false;
  AdCursor cursor{e, icb, true, kEntryHeaderBytes, {}};
  Put32(e, 172, 0);
  for (size_t i = 0; i < extents.size(); ++i) {
    uint32_t remaining = static_cast<uint32_t>(extents.size() - i - 1);
    if (!AddAd(volume, allocation, &cursor, extents[i], remaining, blocks)) return false;
  }
  return WriteIcb(volume, cursor.is_file_entry, cursor.where, cursor.icb);
}

// Allocation extent descriptors that `count` long_ads need beyond the entry's own area.
uint64_t AedBlocksFor(uint64_t count, uint32_t bs) {
  const uint64_t in_entry = (bs - kEntryHeaderBytes) / kLongAdSize;
  const uint64_t in_aed = (bs - kAedHeaderBytes) / kLongAdSize;
  if (count <= in_entry) return 0;
  uint64_t rest = count - (in_entry - 1);
  return (rest - 1 + in_aed - 2) / (in_aed - 1);
}

}  // namespace

uint32_t FidSize(UdfNamespace* ns, NodeId node) {
  UDF_NODE h;
  std::u16string name;
  if (!ReadNode(ns, node, &h, &name) || name.empty()) return 0;
  return Padded(kFidFixedSize + EncodeName(name.data(), static_cast<uint32_t>(name.size()), nullptr));
}

bool BuildFid(FormatterVolume* volume, UdfNamespace* ns, NodeId node, uint8_t* out,
              uint32_t location, uint32_t* size, bool parent_entry) {
  UDF_NODE h;
  std::u16string name;
  if (!ReadNode(ns, node, &h, &name)) return false;
  uint32_t name_bytes = parent_entry ? 0 : EncodeName(name.data(), static_cast<uint32_t>(name.size()), nullptr);
  *size = Padded(kFidFixedSize + name_bytes);
  std::memset(out, 0, *size);
  Put16(out, 16, 1);
  uint8_t characteristics = 0;
  if (parent_entry) characteristics |= 0x08;
  if (h.kind == kNodeDirectory) characteristics |= 0x02;
  if (!parent_entry && (h.attributes & kAttrHidden)) characteristics |= 0x01;
  Put8(out, 18, characteristics);
  Put8(out, 19, static_cast<uint8_t>(name_bytes));
  ExtentToLongAd(out + 20, &h.icb);
  Put16(out, 30, 0);
  Put32(out, 32, static_cast<uint32_t>(h.unique_id == kUnknownUniqueId ? 0 : h.unique_id));
  if (name_bytes) EncodeName(name.data(), static_cast<uint32_t>(name.size()), out + kFidFixedSize);
  MakeDescriptorTag(volume, out, kTagFid, location, *size);
  return true;
}

bool DirectorySize(UdfNamespace* ns, NodeId directory, uint64_t* bytes, uint16_t* links) {
  *bytes = 40;
  *links = 1;
  ns->NamespaceLock();
  uint32_t count = ns->NodeChildCount(directory);
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) {
    NodeId child = 0;
    ok = ns->NodeGetChild(directory, i, &child) == 1;
    if (!ok || child == 0) continue;
    *bytes += FidSize(ns, child);
    uint8_t kind = 0;
    if (ns->NodeGetKind(child, &kind) && kind == kNodeDirectory) ++*links;
  }
  ns->NamespaceUnlock();
  return ok;
}

uint32_t NodeWriteBlocks(FormatterVolume* volume, UdfNamespace* ns, NodeId node) {
  const uint64_t b = volume->block_size;
  UDF_NODE h;
  if (!ReadNode(ns, node, &h, nullptr)) return 0;
  // The sizing formulas below, never less than what the writer can take: the entry, the data
  // blocks of a directory (each possibly an extent of its own when previous blocks are
  // reused) and the allocation extent descriptors their long_ads need.
  uint64_t blocks = 0;
  if (h.kind == kNodeFile) {
    FileHandle handle;
    if (!ns->FileHandleOpen(node, &handle)) return 0;
    uint64_t n = ns->FileHandleExtentCount(&handle);
    ns->FileHandleClose(&handle, kKeepState);
    uint64_t a = 16 * n;
    if (a + kEntryHeaderBytes <= b) return 1;
    uint64_t k = (a + kEntryHeaderBytes) / (b - 40);
    blocks = std::max((a + 40 * k + 231) / b + 1, 1 + AedBlocksFor(n, volume->block_size));
  } else {
    uint64_t s = 0;
    uint16_t links = 0;
    if (!DirectorySize(ns, node, &s, &links)) return 0;
    if (s + kEntryHeaderBytes <= b) return 1;
    uint64_t d = (s + b - 1) / b;
    uint64_t e = (16 * d) / (b - 16);
    blocks = std::max(d + (16 * d + 16 * e + b - 1) / b + 1,
                      1 + d + AedBlocksFor(d, volume->block_size));
  }
  return static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX));
}

namespace {

bool WriteDirectory(FormatterVolume* volume, UdfNamespace* ns, NodeId node, UDF_NODE h,
                    uint8_t* e, IcbAllocation* allocation, uint32_t* blocks) {
  const uint32_t bs = volume->block_size;
  uint64_t s = 0;
  uint16_t links = 0;
  if (!DirectorySize(ns, node, &s, &links)) return false;
  h.information_length = s;
  ns->NamespaceLock();
  std::vector<NodeId> children;
  for (uint32_t i = 0, n = ns->NodeChildCount(node); i < n; ++i) {
    NodeId child = 0;
    if (ns->NodeGetChild(node, i, &child) == 1 && child != 0) children.push_back(child);
  }
  ns->NamespaceUnlock();
  NodeId parent = node;
  if (node != ns->NamespaceRoot()) ns->NodeGetParent(node, &parent);

  *blocks = 1;
  uint8_t* area = e + kEntryHeaderBytes;
  if (s + kEntryHeaderBytes <= bs) {
    BuildFileEntry(volume, h, e, links, kAdTypeEmbedded);
    uint32_t at = 0, size = 0;
    if (!BuildFid(volume, ns, parent, area, h.icb.block, &size, true)) return false;
    at += size;
    for (NodeId child : children) {
      if (!BuildFid(volume, ns, child, area + at, h.icb.block, &size, false)) return false;
      at += size;
    }
    Put32(e, 172, at);
    return WriteIcb(volume, true, h.icb, e);
  }
  // Data blocks. Their blocks are taken first (previous ones where the node has them), so that
  // each descriptor is tagged with the virtual block it starts in; every run of consecutive
  // virtual blocks becomes one extent.
  if (s > uint64_t{UINT32_MAX} * bs) return false;
  const uint32_t d = static_cast<uint32_t>((s + bs - 1) / bs);
  std::vector<uint32_t> data_blocks;
  std::vector<UDF_EXTENT> extents;
  data_blocks.reserve(d);
  while (data_blocks.size() < d) {
    UDF_EXTENT run;
    uint32_t needed = d - static_cast<uint32_t>(data_blocks.size());
    if (!AllocateIcbBlock(volume, allocation, needed, &run, blocks)) return false;
    uint32_t count = run.Length() / bs;
    for (uint32_t i = 0; i < count; ++i) data_blocks.push_back(run.block + i);
    if (!extents.empty() && extents.back().block + extents.back().Length() / bs == run.block &&
        uint64_t{extents.back().Length()} + run.Length() <= kMaxExtentLength) {
      extents.back().SetLength(extents.back().Length() + run.Length());
    } else {
      extents.push_back(run);
    }
  }
  // The last extent ends where the descriptors do.
  extents.back().SetLength(extents.back().Length() - static_cast<uint32_t>(uint64_t{d} * bs - s));

  std::vector<uint8_t> data(size_t{d} * bs + bs, 0);
  uint32_t size = 0;
  uint64_t at = 0;
  if (!BuildFid(volume, ns, parent, data.data(), data_blocks[0], &size, true)) return false;
  at += size;
  // The buffer has a block to spare, more than one descriptor takes, so a tree that changed
  // under the sizing shows as a wrong total before anything is written.
  for (NodeId child : children) {
    if (at >= uint64_t{d} * bs) return false;
    if (!BuildFid(volume, ns, child, data.data() + at, data_blocks[at / bs], &size, false)) {
      return false;
    }
    at += size;
  }
  if (at != s) return false;
  for (uint32_t i = 0; i < d; ++i) {
    UDF_EXTENT one;
    one.partition = kRefVirtual;
    one.block = data_blocks[i];
    one.SetLength(bs);
    uint32_t offset = 0;
    if (!WriteExtentBlock(volume, one, &offset, data.data() + size_t{i} * bs, kUsageVirtual)) {
      return false;
    }
  }
  BuildFileEntry(volume, h, e, links, kAdTypeLong);
  Put64(e, 64, d);
  return WriteAllocation(volume, allocation, h.icb, e, extents, blocks);
}

bool WriteFileAllocation(FormatterVolume* volume, UdfNamespace* ns, NodeId node,
                         const UDF_NODE& h, uint8_t* e, IcbAllocation* allocation,
                         uint32_t* blocks) {
  const uint32_t bs = volume->block_size;
  FileHandle handle;
  if (!ns->FileHandleOpen(node, &handle)) return false;
  uint32_t count = ns->FileHandleExtentCount(&handle);
  std::vector<UDF_EXTENT> extents(count);
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) ok = ns->FileHandleGetExtent(&handle, i, &extents[i]) == 1;
  ns->FileHandleClose(&handle, kKeepState);
  if (!ok) return false;
  BuildFileEntry(volume, h, e, 1, kAdTypeLong);
  uint64_t recorded = (h.information_length + bs - 1) / bs;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t extent_blocks = BlocksFor(extents[i].Length(), bs);
    if (extents[i].Type() != kExtentRecorded) recorded -= std::min(recorded, extent_blocks);
  }
  Put64(e, 64, recorded);
  *blocks = 1;
  return WriteAllocation(volume, allocation, h.icb, e, extents, blocks);
}

}  // namespace

bool WriteNode(FormatterVolume* volume, UdfNamespace* ns, NodeId node, uint32_t* blocks) {
  *blocks = 0;
  UDF_NODE h;
  if (!ReadNode(ns, node, &h, nullptr)) return false;
  if (h.icb.Length() == 0) return true;
  if (h.icb.partition != kRefVirtual) return false;
  if (h.kind != kNodeDirectory && h.kind != kNodeFile) return false;
  IcbAllocation allocation;
  if (!LoadPreviousBlocks(volume, ns, node, h.icb.block, &allocation)) return false;
  std::vector<uint8_t> e(volume->block_size, 0);
  bool ok = h.kind == kNodeDirectory
                ? WriteDirectory(volume, ns, node, h, e.data(), &allocation, blocks)
                : WriteFileAllocation(volume, ns, node, h, e.data(), &allocation, blocks);
  volume->clean = 0;
  if (ok) {
    ReleaseOldIcbBlocks(ns, node, allocation);
    ns->SetNodeState(node, NODE_LOADED);
  }
  return ok;
}

bool WriteDirtyNodes(FormatterVolume* volume, UdfNamespace* ns) {
  NodeId node = 0;
  uint32_t reserved = 0;
  while (ns->PopDirtyNode(&node, &reserved)) {
    uint32_t written = 0;
    if (!WriteNode(volume, ns, node, &written)) {
      // The node stays on the list, so that its change is written by the next attempt.
      UDF_EXTENT icb;
      uint32_t depth = 0;
      uint8_t kind = 0;
      if (ns->NodeGetIcb(node, &icb, &depth, &kind) == 1) ns->MarkNodeDirty(node, depth);
      return false;
    }
    if (reserved > written) {
      Release(&volume->vat, std::min(reserved - written, Counter(&volume->vat, RESERVE_NODE)),
              RESERVE_NODE);
    }
  }
  return true;
}

}  // namespace udf::append
