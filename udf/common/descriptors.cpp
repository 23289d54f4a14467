// Checked descriptor readers (see descriptors.h).
#include "udf/common/descriptors.h"

#include <cstring>
#include <set>

#include "platform/core/bytes.h"
#include "udf/common/rtl.h"

namespace udf {

using platform::Get16;
using platform::Get32;
using platform::Get64;
using platform::Put16;
using platform::Put32;

// Turns descriptor bytes into offsets, extents and names, checking lengths against the buffer
// before they are used. CheckDescriptorTag is the common gate: the file identifier and file entry
// parsers call it first, and chain resolution applies it to each AED it reads.
// ResolveAllocationChain passes the areas found in AEDs back through ParseAllocationDescriptors
// until no continuation remains. The partition map and integrity parsers do not look at the tag,
// so a caller that needs it checked must do so first. MakeDescriptorTag is the writing side and
// must run after the body is complete.
TagStatus CheckDescriptorTag(const uint8_t* descriptor, size_t length, const TagCheck& check,
                             uint16_t* id, uint16_t* version) {
  if (!descriptor || length < kTagSize) return TagStatus::kTooShort;
  uint16_t tag_id = Get16(descriptor, tag_off::kIdentifier);
  if (check.expected_id != 0 && tag_id != check.expected_id) return TagStatus::kWrongId;
  uint16_t tag_version = Get16(descriptor, tag_off::kVersion);
  if (tag_version != 2 && tag_version != 3) return TagStatus::kBadVersion;
  if (descriptor[tag_off::kChecksum] != static_cast<uint8_t>(TagChecksum(descriptor)))
    return TagStatus::kBadChecksum;
  if (Get32(descriptor, tag_off::kLocation) != check.expected_location &&
      !check.accept_other_location) {
    return TagStatus::kWrongLocation;
  }
  size_t crc_length = Get16(descriptor, tag_off::kCrcLength);
  if (crc_length != 0) {
    if (crc_length > length - kTagSize) return TagStatus::kBadCrcLength;
    if (CrcCcitt(descriptor + kTagSize, crc_length) != Get16(descriptor, tag_off::kCrc))
      return TagStatus::kBadCrc;
  }
  // The outputs are written only after all checks pass, so on failure the caller's variables keep
  // their old values.
  if (id) *id = tag_id;
  if (version) *version = tag_version;
  return TagStatus::kOk;
}

const char* TagStatusText(TagStatus status) {
  switch (status) {
    case TagStatus::kOk: return "ok";
    case TagStatus::kTooShort: return "descriptor too short";
    case TagStatus::kWrongId: return "unexpected tag identifier";
    case TagStatus::kBadVersion: return "unsupported descriptor version";
    case TagStatus::kBadChecksum: return "bad tag checksum";
    case TagStatus::kWrongLocation: return "tag location mismatch";
    case TagStatus::kBadCrcLength: return "CRC length beyond descriptor";
    case TagStatus::kBadCrc: return "bad descriptor CRC";
  }
  return "?";
}

bool MakeDescriptorTag(uint8_t* descriptor, size_t length, uint16_t id, uint16_t version,
                       uint16_t serial, uint32_t location) {
  // The CRC length is a 16-bit field, so the largest accepted descriptor has 16 + 65535 = 65551
  // bytes.
  if (!descriptor || length < kTagSize || length - kTagSize > 0xffff) return false;
  std::memset(descriptor, 0, kTagSize);
  Put16(descriptor, tag_off::kIdentifier, id);
  Put16(descriptor, tag_off::kVersion, version);
  Put16(descriptor, tag_off::kSerial, serial);
  Put32(descriptor, tag_off::kLocation, location);
  uint16_t crc_length = static_cast<uint16_t>(length - kTagSize);
  Put16(descriptor, tag_off::kCrcLength, crc_length);
  Put16(descriptor, tag_off::kCrc, CrcCcitt(descriptor + kTagSize, crc_length));
  // The checksum covers the other tag bytes, the CRC among them, so it has to be computed last.
  descriptor[tag_off::kChecksum] = static_cast<uint8_t>(TagChecksum(descriptor));
  return true;
}

namespace {

// Appends `tail` (a chain) after the last node of *chain.
void AppendChain(UDF_EXTENT_NODE** chain, UDF_EXTENT_NODE* tail) {
  *chain = ExtentChainAppend(*chain, &tail);
}

}  // namespace

// Collects the new nodes in a private list and links them to *chain only at the end, so a failure
// halfway leaves the caller's chain untouched.
bool ParseAllocationDescriptors(const uint8_t* area, size_t length, uint32_t ad_type,
                                int16_t partition, UDF_EXTENT_NODE** chain) {
  UDF_EXTENT_NODE* parsed = nullptr;
  UDF_EXTENT_NODE** link = &parsed;
  if (ad_type == kAdTypeEmbedded) {
    if (length > 0x3fffffff) return false;
    UDF_EXTENT extent;
    extent.SetLength(static_cast<uint32_t>(length));
    if (!ExtentSetEmbedded(&extent, area, static_cast<uint32_t>(length))) return false;
    UDF_EXTENT_NODE* node = ExtentNodeNew(extent);
    if (!node) {
      // No node took over the copied bytes, so they must be released here.
      ExtentFreeEmbedded(&extent);
      return false;
    }
    AppendChain(chain, node);
    return true;
  }
  size_t size = ad_type == kAdTypeShort ? kShortAdSize
                : ad_type == kAdTypeLong ? kLongAdSize
                : ad_type == kAdTypeExtended ? kExtAdSize
                                             : 0;
  if (size == 0) return false;
  size_t offset = 0;
  bool ok = true;
  while (offset < length) {
    if (length - offset < size) {
      ok = false;  // a descriptor cut off by the end of the area
      break;
    }
    const uint8_t* ad = area + offset;
    // The top two bits are the extent type, so a zero length ends the area whatever the type. The
    // cut-off test comes first: 4 zero bytes left over in a short_ad area are refused, not taken
    // as an end.
    if ((Get32(ad, 0) & 0x3fffffffu) == 0) break;
    UDF_EXTENT extent;
    if (ad_type == kAdTypeShort) {
      ExtentFromShortAd(&extent, ad);
      extent.partition = partition;
    } else if (ad_type == kAdTypeLong) {
      ExtentFromLongAd(&extent, ad);
    } else {
      ExtentFromExtAd(&extent, ad);
    }
    if (extent.partition < 0) extent.partition = 0;  // references from a medium are never special
    UDF_EXTENT_NODE* node = ExtentNodeNew(extent);
    if (!node) {
      ok = false;
      break;
    }
    *link = node;
    link = &node->next;
    offset += size;
  }
  if (!ok) {
    ExtentChainFree(parsed);
    return false;
  }
  AppendChain(chain, parsed);
  return true;
}

// Splices the descriptors of each AED into a working copy in place of the continuation that named
// it, then searches again from the head, so nested continuations are found too. Success frees the
// old nodes, which invalidates pointers into the former chain.
bool ResolveAllocationChain(UDF_EXTENT_NODE** chain, uint32_t ad_type, int16_t partition,
                            uint32_t block_size, const AedReader& reader,
                            const std::function<void(uint32_t block)>& visit) {
  // The AED header takes 24 bytes; a smaller block would make block_size - 24 wrap. In these cases
  // nothing can be followed, so the chain passes only if it holds no continuation.
  if (block_size < 24 || (ad_type != kAdTypeShort && ad_type != kAdTypeLong &&
                          ad_type != kAdTypeExtended)) {
    for (UDF_EXTENT_NODE* n = *chain; n; n = n->next)
      if (n->extent.Type() == kExtentContinuation) return false;
    return true;
  }
  uint8_t* buffer = static_cast<uint8_t*>(Malloc(block_size));
  if (!buffer) return false;
  // Work on the nodes after the caller's chain has been copied, so a failure leaves it intact.
  UDF_EXTENT_NODE* work = nullptr;
  UDF_EXTENT_NODE** link = &work;
  bool ok = true;
  for (UDF_EXTENT_NODE* n = *chain; n && ok; n = n->next) {
    UDF_EXTENT_NODE* copy = ExtentNodeNew(n->extent);
    if (!copy || !ExtentDuplicateEmbedded(&copy->extent, &n->extent)) {
      if (copy) {
        // After a failed duplication the copy may still refer to the original's embedded bytes.
        // Changing the reference keeps ExtentChainFree from releasing data that the caller's chain
        // owns.
        copy->extent.partition = kRefAbsolute;
        ExtentChainFree(copy);
      }
      ok = false;
      break;
    }
    *link = copy;
    link = &copy->next;
  }
  std::set<std::pair<int16_t, uint32_t>> seen;
  uint32_t count = 0;
  while (ok) {
    UDF_EXTENT_NODE* node = work;
    while (node && node->extent.Type() != kExtentContinuation) node = node->next;
    if (!node) break;
    // The set catches cycles, while the count bounds chains of distinct blocks: the 4096th AED is
    // still read, the 4097th is refused.
    if (++count > kMaxAedChain || !seen.insert({node->extent.partition, node->extent.block}).second) {
      ok = false;
      break;
    }
    if (!reader(node->extent, buffer)) {
      ok = false;
      break;
    }
    TagCheck check;
    check.expected_id = kTagAed;
    check.expected_location = node->extent.block;
    if (CheckDescriptorTag(buffer, block_size, check) != TagStatus::kOk) {
      ok = false;
      break;
    }
    uint32_t ad_length = Get32(buffer, 20);
    if (ad_length > block_size - 24) {
      ok = false;
      break;
    }
    // The visitor runs before the descriptors are parsed, so it may have seen blocks of a chain
    // that is refused later.
    if (visit) visit(node->extent.block);
    UDF_EXTENT_NODE* inner = nullptr;
    if (!ParseAllocationDescriptors(buffer + 24, ad_length, ad_type, partition, &inner)) {
      ok = false;
      break;
    }
    work = ExtentChainReplace(work, node, inner);
  }
  Free(buffer);
  if (!ok) {
    ExtentChainFree(work);
    return false;
  }
  ExtentChainFree(*chain);
  *chain = work;
  return true;
}

// `out` needs room for 255 characters and is written even when the name is refused.
int32_t DecodeDiscName(const uint8_t* bytes, size_t length, char16_t* out) {
  out[0] = 0;
  if (!bytes || length < 2) return -1;
  uint8_t id = bytes[0];
  size_t chars;
  if (id == kCs0Narrow) {
    chars = length - 1;
  } else if (id == kCs0Wide) {
    // An odd trailing byte is dropped, so a wide name of length 2 has no characters and is
    // refused.
    chars = (length - 1) / 2;
  } else {
    return -1;
  }
  if (chars > kMaxNameChars) chars = kMaxNameChars;
  for (size_t i = 0; i < chars; ++i) {
    char16_t c = id == kCs0Narrow
                     ? bytes[1 + i]
                     : static_cast<char16_t>((bytes[1 + 2 * i] << 8) | bytes[2 + 2 * i]);
    if (c == 0 || c == u'/' || c == u'\\') c = u'_';
    out[i] = c;
  }
  out[chars] = 0;
  if (chars == 0) return -1;
  // Only the exact names "." and ".." are refused here; "..." passes.
  if (out[0] == u'.' && (chars == 1 || (chars == 2 && out[1] == u'.'))) {
    out[0] = 0;
    return -1;
  }
  return static_cast<int32_t>(chars);
}

// A refused name does not fail the parse: the result is still true, with name_chars at -1, so
// callers must test name_chars before they use the name.
bool ParseFileIdentifier(const uint8_t* bytes, size_t available, const TagCheck& check,
                         FileIdentifier* fid, TagStatus* status) {
  *fid = FileIdentifier{};
  TagCheck fid_check = check;
  fid_check.expected_id = kTagFid;
  TagStatus s = CheckDescriptorTag(bytes, available, fid_check);
  if (status) *status = s;
  if (s != TagStatus::kOk) return false;
  if (available < 38) return false;
  fid->characteristics = bytes[18];
  fid->name_length = bytes[19];
  ExtentFromLongAd(&fid->icb, bytes + 20);
  if (fid->icb.partition < 0) fid->icb.partition = 0;
  fid->impl_use_length = Get16(bytes, 36);
  size_t used = 38u + fid->impl_use_length + fid->name_length;
  size_t padded = (used + 3) & ~static_cast<size_t>(3);
  if (used > available) return false;
  // Descriptors are padded to a multiple of 4, so 54 used bytes occupy 56. Padding missing at the
  // end of the buffer is tolerated by capping the size.
  fid->size = static_cast<uint32_t>(padded < available ? padded : available);
  if ((fid->characteristics & 0x0c) == 0 && fid->name_length != 0)
    fid->name_chars = DecodeDiscName(bytes + 38 + fid->impl_use_length, fid->name_length, fid->name);
  return true;
}

// Checks the tag without an expected identifier, because two are acceptable, and applies the
// caller's choice afterwards. The identifier found then selects the fixed size and the field
// offsets.
bool ParseFileEntry(const uint8_t* bytes, size_t length, const TagCheck& check,
                    FileEntryLayout* entry, TagStatus* status) {
  *entry = FileEntryLayout{};
  TagCheck any = check;
  any.expected_id = 0;
  uint16_t id = 0;
  TagStatus s = CheckDescriptorTag(bytes, length, any, &id);
  if (s == TagStatus::kOk && check.expected_id != 0 && id != check.expected_id)
    s = TagStatus::kWrongId;
  if (s == TagStatus::kOk && id != kTagFe && id != kTagEfe) s = TagStatus::kWrongId;
  if (status) *status = s;
  if (s != TagStatus::kOk) return false;
  size_t fixed = id == kTagFe ? 176 : 216;
  if (length < fixed) return false;
  entry->tag_id = id;
  entry->file_type = bytes[27];
  entry->icb_flags = Get16(bytes, 34);
  entry->permissions = Get32(bytes, 44);
  entry->information_length = Get64(bytes, 56);
  if (id == kTagFe) {
    entry->modification_time = 84;
    entry->impl_id = 128;
    entry->unique_id = Get64(bytes, 160);
    entry->ea_length = Get32(bytes, 168);
    entry->ad_length = Get32(bytes, 172);
  } else {
    entry->modification_time = 92;
    entry->creation_time = 104;
    entry->impl_id = 168;
    entry->unique_id = Get64(bytes, 200);
    entry->ea_length = Get32(bytes, 208);
    entry->ad_length = Get32(bytes, 212);
  }
  // Both lengths come from the medium as 32-bit values, so they are added in 64 bits; 0x80000000
  // twice would otherwise wrap to 0 and pass.
  uint64_t end = static_cast<uint64_t>(fixed) + entry->ea_length + entry->ad_length;
  if (end > length) return false;
  entry->ea_offset = fixed;
  entry->ad_offset = fixed + entry->ea_length;
  return true;
}

// On failure *count stays 0, though entries of `maps` before the bad one may already be filled.
bool ParsePartitionMaps(const uint8_t* lvd, size_t length, PartitionMap* maps, uint32_t max_maps,
                        uint32_t* count) {
  *count = 0;
  if (!lvd || length < kLvdMapTableOffset) return false;
  uint64_t table_length = Get32(lvd, 264);
  uint32_t n = Get32(lvd, 268);
  if (table_length > length - kLvdMapTableOffset || n > max_maps || n > kMaxPartitionMaps)
    return false;
  size_t offset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (table_length - offset < 2) return false;
    const uint8_t* map = lvd + kLvdMapTableOffset + offset;
    uint8_t map_length = map[1];
    // The minimum of 2 keeps the walk moving, and the upper bound keeps offset at or below
    // table_length, so the subtractions cannot wrap.
    if (map_length < 2 || map_length > table_length - offset) return false;
    maps[i].type = map[0];
    maps[i].length = map_length;
    maps[i].offset = kLvdMapTableOffset + offset;
    offset += map_length;
  }
  *count = n;
  return true;
}

bool ParseIntegrityDescriptor(const uint8_t* lvid, size_t length, IntegrityLayout* layout) {
  *layout = IntegrityLayout{};
  if (!lvid || length < 80) return false;
  uint32_t partitions = Get32(lvid, 72);
  uint32_t impl_use_length = Get32(lvid, 76);
  // With 2 partitions and 46 implementation use bytes the end is 80 + 16 + 46 = 142. The 64-bit
  // product keeps a huge partition count from wrapping to a small end.
  uint64_t end = 80 + 8ull * partitions + impl_use_length;
  if (end > length) return false;
  layout->integrity_type = Get32(lvid, 32);
  layout->partitions = partitions;
  layout->impl_use_length = impl_use_length;
  layout->free_space_table = 80;
  layout->size_table = 80 + 4ull * partitions;
  layout->impl_use = 80 + 8ull * partitions;
  return true;
}

}  // namespace udf
