// Fuzz entry of the descriptor parsers (see descriptor_fuzz.h).
#include "udf/common/descriptor_fuzz.h"

#include <cstring>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"

namespace udf {

namespace {

// Gives the tag at `block` a matching checksum, location and CRC over what fits in the block.
void FixTag(uint8_t* block, size_t length, uint32_t location) {
  if (length < kTagSize) return;
  platform::Put32(block, tag_off::kLocation, location);
  // Keeps only the low bit of the input's version, giving 2 or 3: 4 becomes 2 and 7 becomes 3.
  platform::Put16(block, tag_off::kVersion, 2 + (block[tag_off::kVersion] & 1));
  size_t crc_length = platform::Get16(block, tag_off::kCrcLength);
  // The CRC may cover only bytes after the tag and inside the block, so a longer claimed length is
  // cut to fit.
  if (crc_length > length - kTagSize) crc_length = length - kTagSize;
  platform::Put16(block, tag_off::kCrcLength, static_cast<uint16_t>(crc_length));
  platform::Put16(block, tag_off::kCrc, CrcCcitt(block + kTagSize, crc_length));
  // The checksum comes last because it covers the other tag bytes, including the CRC, version and
  // location just stored.
  block[tag_off::kChecksum] = static_cast<uint8_t>(TagChecksum(block));
}

}  // namespace

// The first byte holds an option and the rest is a disc image. Each block that passes the tag
// check goes to the parser for its tag identifier; an input of one byte yields no blocks.
void FuzzDescriptors(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // When the low bit is set the tags are repaired, so changed data gets past the tag check;
  // otherwise the check sees the raw tags.
  bool fix = data[0] & 1;
  std::vector<uint8_t> image(data + 1, data + size);
  size_t blocks = (image.size() + kFuzzBlockSize - 1) / kFuzzBlockSize;
  // The image is padded with zeros to whole blocks, which lets the parsers and the reader below
  // take a full block each time.
  image.resize(blocks * kFuzzBlockSize);
  if (fix)
    for (size_t b = 0; b < blocks; ++b)
      FixTag(image.data() + b * kFuzzBlockSize, kFuzzBlockSize, static_cast<uint32_t>(b));

  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* block = image.data() + b * kFuzzBlockSize;
    TagCheck check;
    check.expected_location = static_cast<uint32_t>(b);
    uint16_t id = 0;
    if (CheckDescriptorTag(block, kFuzzBlockSize, check, &id) != TagStatus::kOk) continue;

    if (id == kTagFe || id == kTagEfe) {
      FileEntryLayout entry;
      if (!ParseFileEntry(block, kFuzzBlockSize, check, &entry)) continue;
      UdfTimestampToTime(block + entry.modification_time);
      UDF_EXTENT_NODE* chain = nullptr;
      if (ParseAllocationDescriptors(block + entry.ad_offset, entry.ad_length, entry.AdType(), 0,
                                     &chain)) {
        auto reader = [&](const UDF_EXTENT& where, uint8_t* buffer) {
          // Descriptors can name blocks outside the image; refusing them keeps the copy within the
          // buffer.
          if (where.block >= blocks) return false;
          std::memcpy(buffer, image.data() + size_t{where.block} * kFuzzBlockSize, kFuzzBlockSize);
          return true;
        };
        ResolveAllocationChain(&chain, entry.AdType(), 0, kFuzzBlockSize, reader);
      }
      // Runs whether or not parsing succeeded, so a partly built chain is released too.
      ExtentChainFree(chain);
    } else if (id == kTagFid) {
      // A directory's data: identifiers back to back to the end of the image.
      size_t offset = b * kFuzzBlockSize;
      for (int guard = 0; guard < 1024 && offset < image.size(); ++guard) {
        FileIdentifier fid;
        TagCheck fid_check;
        // Identifiers after the first seldom start on a block boundary, so their tag locations are
        // not held to the block number.
        fid_check.accept_other_location = true;
        if (!ParseFileIdentifier(image.data() + offset, image.size() - offset, fid_check, &fid))
          break;
        // A size of zero would leave the offset in place and repeat the same parse.
        if (fid.size == 0) break;
        offset += fid.size;
      }
    } else if (id == kTagAed) {
      size_t ad_length = platform::Get32(block, 20);
      // The descriptors begin after a 24-byte header, so this bound keeps them inside the block.
      if (ad_length <= kFuzzBlockSize - 24) {
        UDF_EXTENT_NODE* chain = nullptr;
        // The input picks one of four descriptor types through byte 5.
        ParseAllocationDescriptors(block + 24, ad_length, block[5] % 4, 0, &chain);
        ExtentChainFree(chain);
      }
    } else if (id == kTagLvd) {
      PartitionMap maps[kMaxPartitionMaps];
      uint32_t count = 0;
      if (ParsePartitionMaps(block, kFuzzBlockSize, maps, kMaxPartitionMaps, &count)) {
        for (uint32_t i = 0; i < count; ++i) {
          // The volatile read forces an access to the map's last byte, so a memory checker can
          // report a map that runs past the block.
          volatile uint8_t last = block[maps[i].offset + maps[i].length - 1];
          (void)last;
        }
      }
    } else if (id == kTagLvid) {
      IntegrityLayout layout;
      // An empty area is skipped because its last-byte index would fall before its start.
      if (ParseIntegrityDescriptor(block, kFuzzBlockSize, &layout) && layout.impl_use_length) {
        volatile uint8_t last = block[layout.impl_use + layout.impl_use_length - 1];
        (void)last;
      }
    } else {
      // Name and string fields anywhere in the descriptor.
      char16_t name[kMaxNameChars + 1];
      // The remainder limits the name length to 0 to 127 bytes, whatever the input holds.
      DecodeDiscName(block + 16, block[15] % 128, name);
      char16_t wide[kFuzzBlockSize];
      Cs0ToUnicode(wide, block + 20, block[19] & 1 ? kCs0Wide : kCs0Narrow, 128);
      UdfTimestampToTime(block + 16);
    }
  }
}

}  // namespace udf
