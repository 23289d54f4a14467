// File entries and directories of the name tree (see nodes.h).
#include "udf/append/nodes.h"

#include <algorithm>
#include <cstring>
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
  // Extended attribute header, then the File Times attribute with the creation time.
  uint8_t* ea = e + kFileEntryFixedSize;
  Put32(ea, 16, kEaLength);
  Put32(ea, 20, kEaLength);
  uint8_t* times = ea + 24;
  Put32(times, 0, 5);
  Put8(times, 4, 1);
  Put32(times, 8, 32);
  Put32(times, 12, 12);
  Put32(times, 16, 1);
  MakeUdfTimestamp(times + 20, h.creation_time, volume->modify_zone);
  return true;
}

// Tags the entry (and its extended attribute header) for its virtual block, moves that block
// to a new place and writes it.
bool WriteIcb(FormatterVolume* volume, const UDF_EXTENT& icb, uint8_t* e) {
  MakeDescriptorTag(volume, e + kFileEntryFixedSize, kTagEahd, icb.block, 24);
  uint32_t ad_length = platform::Get32(e, 172);
  MakeDescriptorTag(volume, e, kTagFe, icb.block, kFileEntryFixedSize + kEaLength + ad_length);
  UDF_EXTENT one = icb;
  one.SetLength(volume->block_size);
  if (!VatRemap(&volume->vat, one, RESERVE_NODE) &&
      !VatRemap(&volume->vat, one, UNRESERVED)) {
    return false;
  }
  uint32_t offset = 0;
  return WriteExtentBlock(volume, one, &offset, e, kUsageVirtual);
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
  if (h.kind == kNodeFile) {
    FileHandle handle;
    if (!ns->FileHandleOpen(node, &handle)) return 0;
    uint64_t a = 16ull * ns->FileHandleExtentCount(&handle);
    ns->FileHandleClose(&handle, kKeepState);
    if (a + kEntryHeaderBytes <= b) return 1;
    uint64_t k = (a + kEntryHeaderBytes) / (b - 40);
    return static_cast<uint32_t>((a + 40 * k + 231) / b + 1);
  }
  uint64_t s = 0;
  uint16_t links = 0;
  if (!DirectorySize(ns, node, &s, &links)) return 0;
  if (s + kEntryHeaderBytes <= b) return 1;
  uint64_t d = (s + b - 1) / b;
  uint64_t e = (16 * d) / (b - 16);
  return static_cast<uint32_t>(d + (16 * d + 16 * e + b - 1) / b + 1);
}

namespace {

bool WriteDirectory(FormatterVolume* volume, UdfNamespace* ns, NodeId node, UDF_NODE h,
                    uint8_t* e, uint32_t* blocks) {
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
    *blocks = 1;
    return WriteIcb(volume, h.icb, e);
  }
  // Data blocks: consecutive virtual blocks, so one long_ad covers them.
  uint32_t d = static_cast<uint32_t>((s + bs - 1) / bs);
  if (kEntryHeaderBytes + kLongAdSize > bs) return false;
  uint32_t first = 0;
  if (!VatAllocateNew(&volume->vat, d, &first, RESERVE_NODE, true)) return false;
  std::vector<uint8_t> data(size_t{d} * bs + bs, 0);
  uint32_t at = 0, size = 0;
  if (!BuildFid(volume, ns, parent, data.data(), first, &size, true)) return false;
  at += size;
  for (NodeId child : children) {
    if (!BuildFid(volume, ns, child, data.data() + at, first + at / bs, &size, false)) return false;
    at += size;
  }
  UDF_EXTENT extent;
  extent.partition = kRefVirtual;
  extent.block = first;
  extent.SetLength(static_cast<uint32_t>(s));
  uint32_t offset = 0;
  for (uint32_t i = 0; i < d; ++i) {
    if (!WriteExtentBlock(volume, extent, &offset, data.data() + size_t{i} * bs, kUsageVirtual)) {
      return false;
    }
  }
  h.information_length = s;
  BuildFileEntry(volume, h, e, links, kAdTypeLong);
  Put64(e, 64, d);
  ExtentToLongAd(e + kEntryHeaderBytes, &extent);
  Put32(e, 172, kLongAdSize);
  *blocks = d + 1;
  return WriteIcb(volume, h.icb, e);
}

// Tag, previous allocation extent location and L_AD before an AED's descriptors.
constexpr uint32_t kAedHeaderBytes = 24;

bool WriteFileAllocation(FormatterVolume* volume, UdfNamespace* ns, NodeId node,
                         const UDF_NODE& h, uint8_t* e, uint32_t* blocks) {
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
  // The descriptors that do not fit the entry go into a chain of allocation extent
  // descriptors, each in a block of its own; the last slot of a full area names the next one.
  const uint32_t in_entry = (bs - kEntryHeaderBytes) / kLongAdSize;
  const uint32_t in_aed = (bs - kAedHeaderBytes) / kLongAdSize;
  uint32_t first_here = count <= in_entry ? count : in_entry - 1;
  uint32_t rest = count - first_here;
  std::vector<uint32_t> aed_blocks;
  while (rest > 0) {
    uint32_t take = rest <= in_aed ? rest : in_aed - 1;
    rest -= take;
    uint32_t block = 0;
    if (!VatAllocateNew(&volume->vat, 1, &block, RESERVE_NODE, true)) return false;
    aed_blocks.push_back(block);
  }
  auto continuation = [&](uint32_t block) {
    UDF_EXTENT next;
    next.partition = kRefVirtual;
    next.block = block;
    next.SetLength(bs);
    next.SetType(kExtentContinuation);
    return next;
  };
  uint32_t at = first_here;
  std::vector<uint8_t> aed(bs);
  for (size_t k = 0; k < aed_blocks.size(); ++k) {
    std::fill(aed.begin(), aed.end(), 0);
    uint32_t take = std::min(count - at, k + 1 < aed_blocks.size() ? in_aed - 1 : in_aed);
    for (uint32_t i = 0; i < take; ++i) {
      ExtentToLongAd(aed.data() + kAedHeaderBytes + kLongAdSize * i, &extents[at + i]);
    }
    uint32_t length = kLongAdSize * take;
    if (k + 1 < aed_blocks.size()) {
      UDF_EXTENT next = continuation(aed_blocks[k + 1]);
      ExtentToLongAd(aed.data() + kAedHeaderBytes + length, &next);
      length += kLongAdSize;
    }
    at += take;
    Put32(aed.data(), 16, k == 0 ? h.icb.block : aed_blocks[k - 1]);
    Put32(aed.data(), 20, length);
    MakeDescriptorTag(volume, aed.data(), kTagAed, aed_blocks[k], kAedHeaderBytes + length);
    UDF_EXTENT where;
    where.partition = kRefVirtual;
    where.block = aed_blocks[k];
    where.SetLength(bs);
    uint32_t offset = 0;
    if (!WriteExtentBlock(volume, where, &offset, aed.data(), kUsageVirtual)) return false;
  }
  for (uint32_t i = 0; i < first_here; ++i) {
    ExtentToLongAd(e + kEntryHeaderBytes + kLongAdSize * i, &extents[i]);
  }
  uint32_t ad_length = kLongAdSize * first_here;
  if (!aed_blocks.empty()) {
    UDF_EXTENT next = continuation(aed_blocks[0]);
    ExtentToLongAd(e + kEntryHeaderBytes + ad_length, &next);
    ad_length += kLongAdSize;
  }
  Put64(e, 64, recorded);
  Put32(e, 172, ad_length);
  *blocks = 1 + static_cast<uint32_t>(aed_blocks.size());
  return WriteIcb(volume, h.icb, e);
}

}  // namespace

bool WriteNode(FormatterVolume* volume, UdfNamespace* ns, NodeId node, uint32_t* blocks) {
  *blocks = 0;
  UDF_NODE h;
  if (!ReadNode(ns, node, &h, nullptr)) return false;
  if (h.icb.Length() == 0) return true;
  if (h.icb.partition != kRefVirtual) return false;
  std::vector<uint8_t> e(volume->block_size, 0);
  bool ok = h.kind == kNodeDirectory ? WriteDirectory(volume, ns, node, h, e.data(), blocks)
                                     : WriteFileAllocation(volume, ns, node, h, e.data(), blocks);
  volume->clean = 0;
  if (ok) ns->SetNodeState(node, NODE_LOADED);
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
