// The lowest layer of the UDF library: block-size arithmetic, the descriptor CRC and tag
// checksum, the in-memory extent address with its chained form and its conversions to and from
// allocation descriptors, OSTA CS0 strings and dstrings, timestamps, and small tests and trace
// writers. Plain functions without state; none takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "udf/common/trace.h"

namespace udf {

// ---- Block-size arithmetic (any positive block size) ----
uint32_t BlockRoundDown(uint32_t value, uint32_t block_size);
uint32_t BlockDivide(uint32_t value, uint32_t block_size);
uint64_t BlockDivide64(uint64_t value, uint32_t block_size);
// Blocks that `length` bytes occupy.
inline uint32_t BlocksFor(uint32_t length, uint32_t block_size) {
  return static_cast<uint32_t>(BlockDivide64(static_cast<uint64_t>(length) + block_size - 1,
                                             block_size));
}

// ---- Descriptor tag primitives ----
uint16_t CrcCcitt(const void* bytes, size_t length);
// Sum of the 16 tag bytes except byte 4; the low 8 bits are the tag checksum.
uint32_t TagChecksum(const void* tag);

// ---- Extents ----
enum ExtentType : uint32_t {
  kExtentRecorded = 0,       // recorded and allocated
  kExtentAllocated = 1,      // allocated and not recorded
  kExtentUnallocated = 2,    // not recorded and not allocated
  kExtentContinuation = 3,   // the next run of allocation descriptors
};
inline constexpr int16_t kRefAbsolute = -1;  // block is an absolute sector
inline constexpr int16_t kRefEmbedded = -2;  // bytes held in memory (data embedded in an ICB)
inline constexpr uint32_t kMaxExtentLength = 0x3ffff800;  // 2^30 - 2048

// An extent address. For an embedded extent (reference -2) the block field holds the handle
// (an embedded-bytes handle of this library) of the heap block with the extent's bytes, never an address; no
// conversion to an allocation descriptor writes that handle to a medium.
struct UDF_EXTENT {
  uint32_t length_word = 0;  // low 30 bits length in bytes, top 2 bits the extent type
  uint32_t block = 0;
  int16_t partition = kRefAbsolute;

  uint32_t Length() const { return length_word & 0x3fffffffu; }
  uint32_t Type() const { return length_word >> 30; }
  void SetLength(uint32_t length) { length_word = (length_word & 0xc0000000u) | (length & 0x3fffffffu); }
  void SetType(uint32_t type) { length_word = (length_word & 0x3fffffffu) | ((type & 3u) << 30); }
  bool IsEmbedded() const { return partition == kRefEmbedded; }
  bool operator==(const UDF_EXTENT&) const = default;
};

// A node of an extent chain. A node owns the nodes that follow it and, when embedded, the
// heap block its handle names.
struct UDF_EXTENT_NODE {
  UDF_EXTENT extent;
  UDF_EXTENT_NODE* next = nullptr;
};

// On-disc allocation descriptor sizes.
inline constexpr uint32_t kShortAdSize = 8;   // short_ad and extent_ad
inline constexpr uint32_t kLongAdSize = 16;   // long_ad
inline constexpr uint32_t kExtAdSize = 20;    // ext_ad
inline constexpr uint32_t kAdTypeShort = 0;
inline constexpr uint32_t kAdTypeLong = 1;
inline constexpr uint32_t kAdTypeExtended = 2;
inline constexpr uint32_t kAdTypeEmbedded = 3;
// Size of one descriptor of the allocation type, 0 for types the formatters do not write.
uint32_t AdSize(uint32_t ad_type);

UDF_EXTENT* ExtentInit(UDF_EXTENT* extent);
UDF_EXTENT* ExtentCopy(UDF_EXTENT* destination, const UDF_EXTENT* source);
UDF_EXTENT* ExtentFromShortAd(UDF_EXTENT* extent, const uint8_t* short_ad);
UDF_EXTENT* ExtentFromLongAd(UDF_EXTENT* extent, const uint8_t* long_ad);
UDF_EXTENT* ExtentFromExtAd(UDF_EXTENT* extent, const uint8_t* ext_ad);
uint8_t* ExtentToShortAd(uint8_t* short_ad, const UDF_EXTENT* extent);
uint8_t* ExtentToLongAd(uint8_t* long_ad, const UDF_EXTENT* extent);
// Writes a short_ad (type 0, *size = 8) or long_ad (type 1, *size = 16). Writes nothing and
// returns nullptr for other types, a null descriptor, and embedded extents (whose bytes belong
// in the file entry itself, not behind a descriptor).
uint8_t* ExtentToAd(uint8_t* descriptor, const UDF_EXTENT* extent, uint32_t* size,
                    uint32_t ad_type);

// Embedded bytes: a copy of `length` bytes kept by handle. Returns false when memory runs out.
bool ExtentSetEmbedded(UDF_EXTENT* extent, const void* bytes, uint32_t length);
// The embedded bytes (nullptr for other extents or an unknown handle); *length gets their size.
uint8_t* ExtentEmbeddedBytes(const UDF_EXTENT* extent, uint32_t* length);
// Frees the embedded bytes of an extent (nothing for other extents) and clears its handle.
void ExtentFreeEmbedded(UDF_EXTENT* extent);
// Gives `destination` its own copy of the source's embedded bytes. False when memory runs out.
bool ExtentDuplicateEmbedded(UDF_EXTENT* destination, const UDF_EXTENT* source);

UDF_EXTENT_NODE* ExtentNodeInit(UDF_EXTENT_NODE* node);
// Allocates a node holding `extent` (the node takes over embedded bytes). nullptr when out of memory.
UDF_EXTENT_NODE* ExtentNodeNew(const UDF_EXTENT& extent);
// Frees the node, every node that follows it (the last first) and their embedded bytes.
void ExtentChainFree(UDF_EXTENT_NODE* node);
UDF_EXTENT_NODE* ExtentChainAppend(UDF_EXTENT_NODE* head, UDF_EXTENT_NODE** other);
UDF_EXTENT_NODE* ExtentChainReplace(UDF_EXTENT_NODE* head, UDF_EXTENT_NODE* old_node,
                                    UDF_EXTENT_NODE* new_chain);

// ---- Trace writers (window of the volume) ----
void TraceExtent(DiagWindow window, const UDF_EXTENT& extent);
void TraceShortAd(DiagWindow window, const uint8_t* short_ad);
void TraceLbAddr(DiagWindow window, const uint8_t* lb_addr);
// count x 4 + 1 characters: hex digits with separators, a character column, a NUL. count >= 1.
void FormatHexDump(const uint8_t* bytes, uint32_t count, char* out);

// ---- OSTA CS0 strings ----
inline constexpr uint8_t kCs0Narrow = 8;
inline constexpr uint8_t kCs0Wide = 16;
uint32_t Cs0ToUnicode(char16_t* out, const uint8_t* cs0, uint8_t compression_id, uint32_t length);
uint32_t UnicodeToCs0(uint8_t* out, const char16_t* text, uint8_t compression_id, uint32_t length);
int32_t UnicodeToCs0Counted(uint32_t count, uint8_t compression_id, const char16_t* text,
                            uint8_t* out);
int32_t UnicodeStringToCs0(uint8_t* out, const char16_t* text, uint8_t compression_id);
int NeedsCs0Wide(const char16_t* text);
uint32_t MakeDstringUnicode(uint8_t* field, uint32_t field_length, const char16_t* text);
uint32_t MakeDstringAnsi(uint8_t* field, uint32_t field_length, const char* text,
                         uint8_t compression_id);
void MakeCharspec(uint8_t* charspec, uint8_t type, const char* information);
void Cs0Wide16ToAnsi(char* out, const uint8_t* cs0, uint32_t count);
uint32_t AnsiToWide(char16_t* out, const char* text, uint32_t size_bytes);

// ---- Timestamps (ECMA-167 timestamp, 12 bytes) ----
inline constexpr uint32_t kTimestampSize = 12;
void MakeUdfTimestamp(uint8_t* timestamp, uint32_t time, int32_t zone_bias_seconds);
uint32_t UdfTimestampToTime(const uint8_t* timestamp);

// ---- Small tests ----
int IsNonAllocatableName(const char16_t* name);
int IsFilledWith(const void* bytes, size_t length, uint8_t value);

}  // namespace udf
