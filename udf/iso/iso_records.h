// The ISO 9660 records the image generator lays out in bytes: the volume descriptors (with the
// ECMA-167 recognition descriptors that follow them), directory records and path table records.
// Every multi-byte field is written at its offset, numbers in both byte orders where the format
// asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace udf::iso {

inline constexpr uint32_t kIsoBlockSize = 2048;

// ---- Volume descriptors (one 2048-byte block each) ----
inline constexpr uint32_t kVolumeDescriptorSize = 2048;
inline constexpr uint8_t kVdTypePrimary = 1;
inline constexpr uint8_t kVdTypeTerminator = 255;
inline constexpr uint8_t kVdTypeRecognition = 0;

// Field offsets of the primary volume descriptor.
namespace pvd {
inline constexpr size_t kSystemId = 8, kSystemIdSize = 32;
inline constexpr size_t kVolumeId = 40, kVolumeIdSize = 32;
inline constexpr size_t kVolumeSpaceSize = 80;
inline constexpr size_t kVolumeSetSize = 120;
inline constexpr size_t kVolumeSequenceNumber = 124;
inline constexpr size_t kLogicalBlockSize = 128;
inline constexpr size_t kPathTableSize = 132;
inline constexpr size_t kPathTableL = 140;
inline constexpr size_t kOptionalPathTableL = 144;
inline constexpr size_t kPathTableM = 148;
inline constexpr size_t kOptionalPathTableM = 152;
inline constexpr size_t kRootRecord = 156, kRootRecordSize = 34;
inline constexpr size_t kVolumeSetId = 190, kVolumeSetIdSize = 128;
inline constexpr size_t kPublisherId = 318, kPublisherIdSize = 128;
inline constexpr size_t kPreparerId = 446, kPreparerIdSize = 128;
inline constexpr size_t kApplicationId = 574, kApplicationIdSize = 128;
inline constexpr size_t kAbstractFileId = 739, kAbstractFileIdSize = 37;
inline constexpr size_t kBibliographicFileId = 776, kBibliographicFileIdSize = 37;
inline constexpr size_t kCreationTime = 813;
inline constexpr size_t kModificationTime = 830;
inline constexpr size_t kExpirationTime = 847;
inline constexpr size_t kEffectiveTime = 864;
inline constexpr size_t kDateTimeSize = 17;
inline constexpr size_t kFileStructureVersion = 881;
}  // namespace pvd

// Starts a descriptor block: zero-filled, type byte, five-byte standard identifier, version 1.
void InitVolumeDescriptor(uint8_t* block, uint8_t type, const char* identifier);

// A blank-padded text field; false (field untouched) when the text is longer than the field.
bool SetPvdText(uint8_t* block, size_t offset, size_t width, std::string_view text);

// The 17-byte descriptor date: "YYYYMMDDhhmmss00" from a local time (seconds since 1970 of the
// local wall clock) and the zone as a signed count of 15-minute steps east of GMT.
void PutDescriptorTime(uint8_t* field, uint32_t local_time, int8_t zone);
// Sixteen '0' characters and zone 0: "not specified".
void PutUnspecifiedDescriptorTime(uint8_t* field);

// Local-minus-UTC seconds as 15-minute steps, rounded away from zero.
int8_t ZoneStepsFromBias(int32_t bias_seconds);

// ---- Directory records ----
inline constexpr size_t kDirRecordFixedSize = 33;
inline constexpr uint8_t kRecordFlagHidden = 0x01;
inline constexpr uint8_t kRecordFlagDirectory = 0x02;
inline constexpr uint8_t kRecordFlagMultiExtent = 0x80;

// Length of the record for a name of `name_length` bytes; files carry ";1" after the name.
uint32_t DirRecordLength(size_t name_length, bool is_file);

struct DirRecordFields {
  uint32_t location = 0;
  uint32_t data_length = 0;
  uint32_t local_time = 0;  // seconds since 1970 of the local wall clock
  int8_t zone = 0;          // 15-minute steps, the zone the primary descriptor states
  uint8_t flags = 0;
  std::string_view name;    // "\0" for ".", "\1" for ".."
  bool is_file = false;
};
// Writes the record at `out` and returns its length.
uint32_t PutDirRecord(uint8_t* out, const DirRecordFields& fields);

// ---- Path table records ----
inline constexpr size_t kPathRecordFixedSize = 8;
uint32_t PathRecordLength(size_t name_length);
// Writes one record of the type L (little-endian) or type M (big-endian) table.
uint32_t PutPathRecord(uint8_t* out, bool big_endian, std::string_view name, uint32_t location,
                       uint16_t parent_number);

}  // namespace udf::iso
