// Loading nodes from the medium (see loader.h).
#include "udf/append/loader.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/append/entries.h"
#include "udf/append/recognize.h"
#include "udf/common/descriptors.h"

namespace udf::append {
namespace {

using platform::Get16;
using platform::Get32;

constexpr uint32_t kWritePermissions = 0x800 | 0x40 | 0x2;
constexpr uint8_t kFidDeleted = 0x04;
constexpr uint8_t kFidParent = 0x08;
// Directories larger than this are refused rather than read into memory.
constexpr uint64_t kMaxDirectoryBytes = 64u << 20;

bool ReadExtentBlock(FormatterVolume* volume, const UDF_EXTENT& extent, uint32_t index,
                     uint8_t* out) {
  UDF_EXTENT at = extent;
  at.block = extent.block + index;
  std::optional<uint32_t> block = TranslateExtent(&volume->vat, at);
  return block && volume->device->Read(*block, 1, out);
}

bool AddChildren(FormatterVolume* volume, UdfNamespace* ns, NodeId node, const uint8_t* data,
                 size_t length) {
  for (size_t at = 0; at < length;) {
    FileIdentifier fid;
    TagCheck any{kTagFid, 0, true};
    if (length - at < kTagSize || IsFilledWith(data + at, std::min<size_t>(length - at, 4), 0)) {
      break;  // padding after the last descriptor
    }
    if (!ParseFileIdentifier(data + at, length - at, any, &fid) || fid.size == 0) return false;
    at += fid.size;
    if (fid.characteristics & (kFidDeleted | kFidParent)) continue;
    if (fid.name_chars <= 0) continue;
    UDF_NODE h;
    NodeId child = 0;
    bool failure = false;
    uint8_t kind = (fid.characteristics & 0x02) ? kNodeDirectory : kNodeFile;
    uint8_t attributes = (fid.characteristics & 0x01) ? kAttrHidden : 0;
    if (!ns->NamespaceCreateChild(node, fid.name, kind, attributes, 0, 0, 0, kUnknownUniqueId,
                                  fid.icb, &h, &child, &failure)) {
      if (failure) return false;
      DiagPrintf(volume->trace, " ReadFid: name refused\n");
    }
  }
  return true;
}

// Appends the blocks to the node's AED block list. A list that memory did not suffice for
// only costs the reuse of those blocks, so the load goes on.
void NoteMetadataBlocks(FormatterVolume* volume, UdfNamespace* ns, NodeId node,
                        const std::vector<uint32_t>& data_blocks,
                        const std::vector<uint32_t>& aed_blocks) {
  if (data_blocks.empty() && aed_blocks.empty()) return;
  // A block that two nodes name (a damaged volume) is reused by neither.
  try {
    for (const auto* list : {&data_blocks, &aed_blocks}) {
      for (uint32_t block : *list) {
        if (!volume->metadata_blocks.insert(block).second) {
          volume->shared_metadata_blocks.insert(block);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return;  // the blocks are not listed, so nothing reuses them
  }
  FileHandle handle;
  if (!ns->FileHandleOpen(node, &handle)) return;
  bool ok = true;
  for (uint32_t block : data_blocks) ok = ok && ns->AedListAppend(&handle, block) == 1;
  for (uint32_t block : aed_blocks) ok = ok && ns->AedListAppend(&handle, block) == 1;
  ns->FileHandleClose(&handle, kKeepState);
}

}  // namespace

bool LoadNodeFromMedium(FormatterVolume* volume, UdfNamespace* ns, NodeId node,
                        const UDF_EXTENT& icb) {
  const uint32_t bs = volume->block_size;
  std::vector<uint8_t> e(bs);
  if (!ReadExtentBlock(volume, icb, 0, e.data())) return false;
  if (!CheckTag(volume, e.data(), bs, 0, icb.block)) return false;
  uint16_t id = Get16(e.data(), 0);
  if (id != kTagFe && id != kTagEfe) return false;
  FileEntryLayout layout;
  if (!ParseFileEntry(e.data(), bs, TagCheck{id, icb.block, true}, &layout)) return false;
  UDF_NODE header;
  if (!ns->NodeReadHeader(node, &header, nullptr, false)) return false;

  if (layout.unique_id >= volume->space.next_unique_id) {
    volume->space.next_unique_id = layout.unique_id + 1;
    if (VolumeWritable(volume)) volume->clean = 0;
  }
  uint8_t attributes = 0;
  if (!(layout.permissions & kWritePermissions)) attributes |= kAttrReadOnly;
  if (layout.icb_flags & 0x400) attributes |= kAttrSystem;
  if (layout.icb_flags & 0x20) attributes |= kAttrArchive;
  uint32_t modified = UdfTimestampToTime(e.data() + layout.modification_time);
  uint32_t created = layout.creation_time ? UdfTimestampToTime(e.data() + layout.creation_time)
                                          : modified;
  // A File Times attribute right after the header gives the creation time.
  if (layout.ea_length >= 24 + 32) {
    const uint8_t* ea = e.data() + layout.ea_offset + 24;
    if (Get32(ea, 0) == 5 && ea[4] == 1 && (Get32(ea, 16) & 1)) created = UdfTimestampToTime(ea + 20);
  }
  uint64_t size = layout.information_length;
  uint64_t unique_id = layout.unique_id;
  if (!ns->SetNodeInfo(node, kAttrHidden, attributes, &created, &modified, &size, &unique_id,
                       nullptr, false)) {
    return false;
  }

  bool directory = layout.file_type == kFileTypeDirectory;
  if (layout.AdType() == kAdTypeEmbedded && directory) {
    if (!AddChildren(volume, ns, node, e.data() + layout.ad_offset, layout.ad_length)) return false;
    return ns->SetNodeState(node, NODE_LOADED) == 1;
  }
  UDF_EXTENT_NODE* chain = nullptr;
  bool ok = layout.ad_length == 0 ||
            ParseAllocationDescriptors(e.data() + layout.ad_offset, layout.ad_length,
                                       layout.AdType(), icb.partition, &chain);
  // The node's metadata blocks in the virtual partition (directory data blocks, then its
  // allocation extent descriptors, the order a write takes them in) become its AED block list,
  // so that the next write of the node reuses their virtual blocks.
  std::vector<uint32_t> data_blocks;
  std::vector<uint32_t> aed_blocks;
  if (ok && layout.AdType() != kAdTypeEmbedded) {
    AedReader reader = [volume, &aed_blocks](const UDF_EXTENT& where, uint8_t* out) {
      if (where.partition == kRefVirtual) aed_blocks.push_back(where.block);
      return ReadExtentBlock(volume, where, 0, out);
    };
    ok = ResolveAllocationChain(&chain, layout.AdType(), icb.partition, bs, reader);
  }
  if (ok && directory) {
    if (size > kMaxDirectoryBytes) ok = false;
    std::vector<uint8_t> data;
    std::vector<uint8_t> block(bs);
    for (UDF_EXTENT_NODE* n = chain; ok && n && data.size() < size; n = n->next) {
      if (n->extent.Length() == 0) continue;
      uint32_t left = n->extent.Length();
      for (uint32_t i = 0; ok && left; ++i) {
        ok = ReadExtentBlock(volume, n->extent, i, block.data());
        if (n->extent.partition == kRefVirtual) data_blocks.push_back(n->extent.block + i);
        uint32_t take = std::min(left, bs);
        data.insert(data.end(), block.begin(), block.begin() + take);
        left -= take;
      }
    }
    if (ok) data.resize(std::min<uint64_t>(data.size(), size));
    ok = ok && AddChildren(volume, ns, node, data.data(), data.size());
  }
  ok = ok && ns->SetNodeStateAndExtents(node, directory ? nullptr : chain, NODE_LOADED) == 1;
  ExtentChainFree(chain);
  if (ok) NoteMetadataBlocks(volume, ns, node, data_blocks, aed_blocks);
  return ok;
}

}  // namespace udf::append
