// File entries this formatter builds: the common header of a file entry, the root directory's
// entry with its parent descriptor embedded, and the VAT's file entry with the table embedded
// or in data blocks.
#pragma once

#include <cstdint>

#include "udf/append/volume.h"

namespace udf::append {

inline constexpr uint8_t kFileTypeDirectory = 4;
inline constexpr uint8_t kFileTypeVat150 = 0;
inline constexpr uint16_t kIcbFlagArchive = 0x20;
inline constexpr uint32_t kPermissionsAll = 0x1CE7;  // read, write, execute for everyone
inline constexpr uint32_t kParentFidSize = 40;

struct FileEntryHeader {
  uint8_t file_type = 0;
  uint16_t flags = 0;           // allocation type in bits 0-2
  uint16_t link_count = 1;
  uint64_t information_length = 0;
  uint64_t blocks_recorded = 0;
  uint64_t unique_id = 0;
  uint32_t access_time = 0;
  uint32_t modify_time = 0;
  uint32_t attribute_time = 0;
  uint32_t ad_length = 0;       // L_AD
};

// Fills the first 176 bytes of a file entry (the tag is left for the caller).
void BuildFileEntryHeader(FormatterVolume* volume, uint8_t* entry, const FileEntryHeader& h);

// Writes the root directory's file entry (an empty directory: the parent descriptor only) at a
// new block and maps its virtual block there.
bool WriteRootDirectory(FormatterVolume* volume);

// Streams the VAT bytes from *position: the entries, then the 36-byte trailer. Bytes past the
// end are zeros. Answers whether bytes remain after this piece.
bool FillVatBytes(FormatterVolume* volume, uint64_t* position, uint8_t* destination,
                  uint32_t length);
// Pads with zero blocks so that the next block allocated is the last of its packet.
bool PadToPacketEnd(FormatterVolume* volume);
// Records the VAT as the last block(s) written. Only a volume of revision 1.50 is written.
// With anchors (session close) 256 anchors come first, so that the VAT ends the session with
// an anchor 256 blocks before it. A clean volume records its last VAT entry again.
bool WriteVat(FormatterVolume* volume, bool with_anchors = false);
// Whether the VAT entry written at the (absolute) block stays the last block the medium will
// hold: no queued write ends beyond it. (Packets that wait to be placed again and end with it
// or below it keep their order when they move, and their moves repair what names them.)
bool VatIsLast(FormatterVolume* volume, uint32_t entry_block);
// Rebuilds a file entry's tag for a new partition-relative block.
void RetagFileEntry(FormatterVolume* volume, uint32_t block, uint8_t* entry);
// Records the last VAT file entry written once more, as the last block of a packet at the
// append point (after its data moved, or when nothing changed since it was written).
bool RecordVatEntryAgain(FormatterVolume* volume);
// Data blocks [first, first + count) (partition-relative) moved by `delta` blocks: every
// long_ad of the file entry whose blocks all moved follows them; *split tells that a long_ad
// moved only in part (the entry cannot follow then). The tag is left for the caller.
// True when one changed (FixupFlags then tells that a recorded entry no longer holds).
bool AdjustIcbAds(FormatterVolume* volume, uint8_t* entry, uint32_t first, uint32_t delta,
                  uint32_t count, bool* split = nullptr);

}  // namespace udf::append
