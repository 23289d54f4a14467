// Recognition of write-once UDF volumes and the reading of their descriptors: the anchor of the
// last session, the volume descriptor sequence (main, then reserve), the newest VAT (searched
// backwards when the last recorded block is not one), the integrity sequence and the file set
// descriptor. Every descriptor passes one tag check before anything in it is used, and every
// count read from the medium is checked against the block that holds it.
//
// Runs under the drive's exclusive mount guard with the volume's namespace lock held.
#pragma once

#include <cstdint>
#include <functional>

#include "udf/append/volume.h"
#include "udf/common/namespace.h"

namespace udf::append {

// The [Preferences] keys recognition obeys.
struct RecognitionSettings {
  bool exclude_append_only = false;   // ExcludeAppendOnlyMedia
  bool mount_any_version = false;     // MountAnyVersionUDFMedia
  bool only_mount_dash_vr = false;    // OnlyMountDashVRMedia
  // Whether "DVD_RTAV" \ "VR_MANGR.IFO" exists; asked once the volume's tree is loaded.
  std::function<bool()> has_dvd_vr_file;
};

// Tag check with the volume's rules: an expected identifier (0: any), versions 2 and 3, the
// checksum, the location (another location only for the implementations known to write wrong
// ones, named by the last VAT entry) and the CRC within `length` bytes. On success the
// volume's descriptor version becomes the tag's.
bool CheckTag(FormatterVolume* volume, const uint8_t* descriptor, uint32_t length, uint16_t id,
              uint32_t location);
// The VAT trailer's identifier: the text with zeros after it and a UDF revision of 1.02 to
// 2.01 (above 1.50 marks the volume newer).
bool CheckEntityId(FormatterVolume* volume, const uint8_t* entity_id, const char* text);

bool ReadAnchor(FormatterVolume* volume, uint32_t block, uint8_t* buffer);
// Walks the descriptors of an extent of the volume descriptor sequence, the integrity sequence
// or the file set descriptor, block by block, until a Terminating Descriptor or the extent's end.
bool ProcessExtent(FormatterVolume* volume, const UDF_EXTENT& extent);
bool ReadVatIcb(FormatterVolume* volume, const UDF_EXTENT& extent);
bool FindVat(FormatterVolume* volume, bool allow_recovery);
// Result: the routine ran to its end (in check-only mode: a continuable volume is present).
bool RecognizeVolume(FormatterVolume* volume, bool* found, bool check_only,
                     const RecognitionSettings& settings);
// Whether the tree holds "DVD_RTAV" \ "VR_MANGR.IFO" (a DVD video recording).
bool HasDvdVrFile(UdfNamespace* ns);
// The medium takes writes and the volume is one this formatter records (revision 1.50).
bool VolumeWritable(FormatterVolume* volume);

}  // namespace udf::append
