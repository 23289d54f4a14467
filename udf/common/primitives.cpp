// UDF primitives (see primitives.h).
#include "udf/common/primitives.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/rtl.h"

namespace udf {

using platform::Get16;
using platform::Get32;
using platform::Put16;
using platform::Put32;

namespace {

// Shift for the block sizes that take the fast path, -1 for the others.
int FastShift(uint32_t block_size) {
  // The listed sizes are powers of two, so a shift can replace the division. Other sizes, 4096
  // included, return -1 and are divided with the same result.
  switch (block_size) {
    case 256: return 8;
    case 512: return 9;
    case 1024: return 10;
    case 2048: return 11;
    case 32768: return 15;
    case 65536: return 16;
    default: return -1;
  }
}

}  // namespace

// The mask works because FastShift accepts powers of two only: 0x12345 with 2048 gives 0x12345 &
// ~0x7ff = 0x12000. Other sizes subtract the remainder, so block_size must not be 0.
uint32_t BlockRoundDown(uint32_t value, uint32_t block_size) {
  if (FastShift(block_size) >= 0) return value & ~(block_size - 1);
  return value - value % block_size;
}

uint32_t BlockDivide(uint32_t value, uint32_t block_size) {
  int shift = FastShift(block_size);
  if (shift >= 0) return value >> shift;
  return value / block_size;
}

// BlocksFor relies on the 64-bit value here, so that length + block_size - 1 cannot wrap.
uint64_t BlockDivide64(uint64_t value, uint32_t block_size) {
  int shift = FastShift(block_size);
  if (shift >= 0) return value >> shift;
  return value / block_size;
}

namespace {

// Entry i is what byte i leaves after eight shifts, top bit first, with polynomial 0x1021. Bits
// above 15 pile up in the 32-bit value until the cast drops them. For i = 1, 0x0100 reaches 0x8000
// after seven shifts and the eighth gives 0x1021.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

// Starts from 0 and has no final XOR. The high byte of the running value, combined with the next
// input byte, picks the table entry while the low byte moves up. Null or empty input gives 0.
uint16_t CrcCcitt(const void* bytes, size_t length) {
  if (!bytes) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>(kCrcTable[((crc >> 8) ^ p[i]) & 0xff] ^ (crc << 8));
  return crc;
}

// Byte 4 is where the tag stores the checksum itself, so the result is the same before and after
// that byte is filled in.
uint32_t TagChecksum(const void* tag) {
  if (!tag) return 0;
  const auto* p = static_cast<const uint8_t*>(tag);
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum += p[i];
  return sum;
}

uint32_t AdSize(uint32_t ad_type) {
  switch (ad_type) {
    case kAdTypeShort: return kShortAdSize;
    case kAdTypeLong: return kLongAdSize;
    default: return 0;
  }
}

UDF_EXTENT* ExtentInit(UDF_EXTENT* extent) {
  *extent = UDF_EXTENT{};
  return extent;
}

UDF_EXTENT* ExtentCopy(UDF_EXTENT* destination, const UDF_EXTENT* source) {
  *destination = *source;
  return destination;
}

// A short_ad has no partition field, so the extent is marked absolute. The length word is copied
// whole and carries the type along: 0xC0000800 is type 3, length 0x800.
UDF_EXTENT* ExtentFromShortAd(UDF_EXTENT* extent, const uint8_t* short_ad) {
  extent->length_word = Get32(short_ad, 0);
  extent->block = Get32(short_ad, 4);
  extent->partition = kRefAbsolute;
  return extent;
}

UDF_EXTENT* ExtentFromLongAd(UDF_EXTENT* extent, const uint8_t* long_ad) {
  extent->length_word = Get32(long_ad, 0);
  extent->block = Get32(long_ad, 4);
  extent->partition = static_cast<int16_t>(Get16(long_ad, 8));
  return extent;
}

// The location in an ext_ad starts at byte 12; the recorded and information lengths in bytes 4 to
// 11 are not kept.
UDF_EXTENT* ExtentFromExtAd(UDF_EXTENT* extent, const uint8_t* ext_ad) {
  extent->length_word = Get32(ext_ad, 0);
  extent->block = Get32(ext_ad, 12);
  extent->partition = static_cast<int16_t>(Get16(ext_ad, 16));
  return extent;
}

uint8_t* ExtentToShortAd(uint8_t* short_ad, const UDF_EXTENT* extent) {
  Put32(short_ad, 0, extent->length_word);
  Put32(short_ad, 4, extent->IsEmbedded() ? 0 : extent->block);
  return short_ad;
}

// An embedded extent keeps its length word but gets block and partition 0. Bytes 10 to 15 are
// cleared so that no old buffer contents stay in the descriptor.
uint8_t* ExtentToLongAd(uint8_t* long_ad, const UDF_EXTENT* extent) {
  bool embedded = extent->IsEmbedded();
  Put32(long_ad, 0, extent->length_word);
  Put32(long_ad, 4, embedded ? 0 : extent->block);
  Put16(long_ad, 8, embedded ? 0 : static_cast<uint16_t>(extent->partition));
  std::memset(long_ad + 10, 0, 6);
  return long_ad;
}

// The size is written on success alone, so test the result before using it.
uint8_t* ExtentToAd(uint8_t* descriptor, const UDF_EXTENT* extent, uint32_t* size,
                    uint32_t ad_type) {
  if (!descriptor || extent->IsEmbedded()) return nullptr;
  if (ad_type == kAdTypeShort) {
    ExtentToShortAd(descriptor, extent);
    if (size) *size = kShortAdSize;
    return descriptor;
  }
  if (ad_type == kAdTypeLong) {
    ExtentToLongAd(descriptor, extent);
    if (size) *size = kLongAdSize;
    return descriptor;
  }
  return nullptr;
}

namespace {

// Embedded extent bytes, kept by 32-bit handle: generation << 24 | (index + 1). A handle whose
// slot is free or whose generation differs resolves to nothing.
class EmbeddedTable {
 public:
  // Freed slots are reused before the vector grows. The generation changes on reuse, so an old
  // handle stops matching: slot 0 first yields 0x01000001 and, after a Remove, 0x02000001. On a
  // return of 0 the bytes still belong to the caller.
  uint32_t Add(uint8_t* bytes, uint32_t length) {
    std::lock_guard guard(mu_);
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      // The index plus one must fit the low 24 bits of the handle.
      if (slots_.size() >= kMaxSlots) return 0;
      index = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    slot.bytes = bytes;
    slot.length = length;
    slot.generation = static_cast<uint8_t>(slot.generation + 1);
    if (slot.generation == 0) slot.generation = 1;
    return (static_cast<uint32_t>(slot.generation) << 24) | (index + 1);
  }
  // The lock covers the lookup, not the later use of the bytes, which last until the handle is
  // removed and its block freed.
  uint8_t* Find(uint32_t handle, uint32_t* length) {
    std::lock_guard guard(mu_);
    Slot* slot = Lookup(handle);
    if (!slot) return nullptr;
    if (length) *length = slot->length;
    return slot->bytes;
  }
  // Hands the block back to the caller, who must free it. Clearing the pointer marks the slot
  // free, so a second Remove finds nothing and the index enters free_ once.
  uint8_t* Remove(uint32_t handle) {
    std::lock_guard guard(mu_);
    Slot* slot = Lookup(handle);
    if (!slot) return nullptr;
    uint8_t* bytes = slot->bytes;
    slot->bytes = nullptr;
    slot->length = 0;
    free_.push_back((handle & 0xffffff) - 1);
    return bytes;
  }

 private:
  static constexpr size_t kMaxSlots = 0xffffff;
  struct Slot {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint8_t generation = 0;
  };
  // The caller must hold mu_. The result points into slots_ and must not outlive the lock, because
  // a later Add may move the vector's storage.
  Slot* Lookup(uint32_t handle) {
    uint32_t index = handle & 0xffffff;
    if (index == 0 || index > slots_.size()) return nullptr;
    Slot& slot = slots_[index - 1];
    if (!slot.bytes || slot.generation != (handle >> 24)) return nullptr;
    return &slot;
  }
  std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

EmbeddedTable& Embedded() {
  static EmbeddedTable table;
  return table;
}

}  // namespace

// The length word is left for the caller to set. An earlier handle in the extent is overwritten,
// not freed, so release it first. On failure the extent is unchanged.
bool ExtentSetEmbedded(UDF_EXTENT* extent, const void* bytes, uint32_t length) {
  // Zero-length data still gets one byte, since a null pointer marks a free slot in the table.
  auto* block = static_cast<uint8_t*>(Malloc(length ? length : 1));
  if (!block) return false;
  if (bytes && length) std::memcpy(block, bytes, length);
  uint32_t handle = Embedded().Add(block, length);
  if (!handle) {
    Free(block);
    return false;
  }
  extent->block = handle;
  extent->partition = kRefEmbedded;
  return true;
}

// The size comes from the table, not from the extent's length word, and is 0 when nullptr is
// returned.
uint8_t* ExtentEmbeddedBytes(const UDF_EXTENT* extent, uint32_t* length) {
  if (length) *length = 0;
  if (!extent->IsEmbedded()) return nullptr;
  return Embedded().Find(extent->block, length);
}

// The partition stays kRefEmbedded, but handle 0 resolves to nothing, so a second call releases no
// bytes. Plain copies of the extent hold the same handle and stop resolving too.
void ExtentFreeEmbedded(UDF_EXTENT* extent) {
  if (!extent->IsEmbedded()) return;
  Free(Embedded().Remove(extent->block));
  extent->block = 0;
}

bool ExtentDuplicateEmbedded(UDF_EXTENT* destination, const UDF_EXTENT* source) {
  *destination = *source;
  if (!source->IsEmbedded()) return true;
  uint32_t length = 0;
  const uint8_t* bytes = ExtentEmbeddedBytes(source, &length);
  // The assignment above shared the source's handle. Clearing it first means that a failure leaves
  // the destination without a claim on the source's bytes.
  destination->block = 0;
  return ExtentSetEmbedded(destination, bytes, length);
}

UDF_EXTENT_NODE* ExtentNodeInit(UDF_EXTENT_NODE* node) {
  node->extent = UDF_EXTENT{};
  node->next = nullptr;
  return node;
}

// The handle is copied, not the bytes, so after success the caller must not free them through its
// own extent. On nullptr they remain the caller's.
UDF_EXTENT_NODE* ExtentNodeNew(const UDF_EXTENT& extent) {
  void* p = Malloc(sizeof(UDF_EXTENT_NODE));
  if (!p) return nullptr;
  auto* node = new (p) UDF_EXTENT_NODE;
  node->extent = extent;
  return node;
}

// The next pointer is read before the node's memory goes away, and the embedded bytes are freed
// while their handle can still be read.
void ExtentChainFree(UDF_EXTENT_NODE* node) {
  while (node) {
    UDF_EXTENT_NODE* next = node->next;
    ExtentFreeEmbedded(&node->extent);
    node->~UDF_EXTENT_NODE();
    Free(node);
    node = next;
  }
}

// Clearing *other leaves the joined chain with one owner. The tail is found by walking, so the
// cost grows with the length of head.
UDF_EXTENT_NODE* ExtentChainAppend(UDF_EXTENT_NODE* head, UDF_EXTENT_NODE** other) {
  UDF_EXTENT_NODE* chain = *other;
  *other = nullptr;
  if (!head) return chain;
  UDF_EXTENT_NODE* tail = head;
  while (tail->next) tail = tail->next;
  tail->next = chain;
  return head;
}

// Walking by the address of the link lets the first node be replaced like the others. If old_node
// is not found, nothing is linked or freed and new_chain stays with the caller. Replacing 2 in 1,
// 2, 3 by 10, 11 gives 1, 10, 11, 3.
UDF_EXTENT_NODE* ExtentChainReplace(UDF_EXTENT_NODE* head, UDF_EXTENT_NODE* old_node,
                                    UDF_EXTENT_NODE* new_chain) {
  UDF_EXTENT_NODE** link = &head;
  while (*link && *link != old_node) link = &(*link)->next;
  if (!*link) return head;
  UDF_EXTENT_NODE* after = old_node->next;
  if (new_chain) {
    *link = new_chain;
    UDF_EXTENT_NODE* tail = new_chain;
    while (tail->next) tail = tail->next;
    tail->next = after;
  } else {
    *link = after;
  }
  // ExtentChainFree follows next, so without this cut it would free the rest of the live chain as
  // well.
  old_node->next = nullptr;
  ExtentChainFree(old_node);
  return head;
}

void TraceExtent(DiagWindow window, const UDF_EXTENT& extent) {
  bool continuation = extent.Type() == kExtentContinuation;
  if (continuation) DiagWriteString(window, "@(");
  DiagWriteHex32(window, extent.Length());
  DiagWriteChar(window, '@');
  DiagWriteHex32(window, extent.block);
  DiagWriteChar(window, '.');
  DiagWriteHex16(window, static_cast<uint16_t>(extent.partition));
  if (continuation) DiagWriteChar(window, ')');
}

void TraceShortAd(DiagWindow window, const uint8_t* short_ad) {
  uint32_t length_word = Get32(short_ad, 0);
  bool continuation = (length_word >> 30) == kExtentContinuation;
  if (continuation) DiagWriteString(window, "@(");
  DiagWriteHex32(window, length_word & 0x3fffffffu);
  DiagWriteChar(window, '@');
  DiagWriteHex32(window, Get32(short_ad, 4));
  if (continuation) DiagWriteChar(window, ')');
}

void TraceLbAddr(DiagWindow window, const uint8_t* lb_addr) {
  DiagWriteHex32(window, Get32(lb_addr, 0));
  DiagWriteChar(window, '.');
  DiagWriteHex16(window, Get16(lb_addr, 4));
}

void FormatHexDump(const uint8_t* bytes, uint32_t count, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char* p = out;
  for (uint32_t i = 0; i < count; ++i) {
    *p++ = kHex[bytes[i] >> 4];
    *p++ = kHex[bytes[i] & 15];
    // The order of the tests matters: the eighth byte also ends a pair, so the test for eight must
    // come before the test for pairs.
    char separator;
    if (i + 1 == count) separator = ' ';
    else if ((i + 1) % 8 == 0) separator = '-';
    else if (i & 1) separator = ' ';
    else separator = '.';
    *p++ = separator;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    *p++ = b == 0 ? '.' : b < 32 ? '_' : b >= 128 ? '-' : static_cast<char>(b);
  }
  *p = '\0';
}

// The length excludes the compression id byte. The result counts the NUL; if none is found it is
// the full capacity and out is unterminated. Wide characters are stored high byte first, so 0x65
// 0xE5 becomes U+65E5, and an odd last byte is ignored.
uint32_t Cs0ToUnicode(char16_t* out, const uint8_t* cs0, uint8_t compression_id, uint32_t length) {
  if (compression_id == kCs0Wide) {
    uint32_t chars = (length & ~1u) / 2;
    for (uint32_t i = 0; i < chars; ++i) {
      char16_t c = static_cast<char16_t>((cs0[2 * i] << 8) | cs0[2 * i + 1]);
      out[i] = c;
      if (c == 0) {
        for (uint32_t j = i + 1; j < chars; ++j) out[j] = 0;
        return i + 1;
      }
    }
    return chars;
  }
  if (compression_id == kCs0Narrow) {
    for (uint32_t i = 0; i < length; ++i) {
      char16_t c = cs0[i];
      out[i] = c;
      if (c == 0) {
        for (uint32_t j = i + 1; j < length; ++j) out[j] = 0;
        return i + 1;
      }
    }
    return length;
  }
  std::memset(out, 0, length & ~1u);
  return 0;
}

// Fills a fixed field without an id byte and returns the field size, not the text length. Text
// that fills the field is cut off without a terminator.
uint32_t UnicodeToCs0(uint8_t* out, const char16_t* text, uint8_t compression_id, uint32_t length) {
  if (compression_id != kCs0Narrow && compression_id != kCs0Wide) return 0;
  // With an even length the two byte writes below cannot pass the end of the field.
  if (compression_id == kCs0Wide) length &= ~1u;
  if (!text) {
    std::memset(out, 0, length);
    return 0;
  }
  uint32_t pos = 0;
  for (uint32_t i = 0; pos < length; ++i) {
    char16_t c = text[i];
    if (compression_id == kCs0Narrow) {
      out[pos++] = static_cast<uint8_t>(c);
    } else {
      out[pos++] = static_cast<uint8_t>(c >> 8);
      out[pos++] = static_cast<uint8_t>(c);
    }
    if (c == 0) break;
  }
  std::memset(out + pos, 0, length - pos);
  return length;
}

// Does not stop at a NUL and adds none. The output needs 1 + count bytes when narrow and 1 + 2 *
// count when wide, so 3 wide characters return 7.
int32_t UnicodeToCs0Counted(uint32_t count, uint8_t compression_id, const char16_t* text,
                            uint8_t* out) {
  if (compression_id != kCs0Narrow && compression_id != kCs0Wide) return -1;
  uint32_t pos = 0;
  out[pos++] = compression_id;
  for (uint32_t i = 0; i < count; ++i) {
    if (compression_id == kCs0Wide) out[pos++] = static_cast<uint8_t>(text[i] >> 8);
    out[pos++] = static_cast<uint8_t>(text[i]);
  }
  return static_cast<int32_t>(pos);
}

int32_t UnicodeStringToCs0(uint8_t* out, const char16_t* text, uint8_t compression_id) {
  return UnicodeToCs0Counted(static_cast<uint32_t>(Wcslen(text)), compression_id, text, out);
}

int NeedsCs0Wide(const char16_t* text) {
  for (size_t i = 0; text && text[i]; ++i)
    if (text[i] >> 8) return 1;
  return 0;
}

// The id is in byte 0, the characters follow, and the last byte holds the used size, id included.
// A 32-byte field takes (32 - 2) / 2 = 15 characters and uses 31 bytes. The size must fit one
// byte, so field_length must not exceed 256.
uint32_t MakeDstringUnicode(uint8_t* field, uint32_t field_length, const char16_t* text) {
  if (!field) return 0;
  std::memset(field, 0, field_length);
  if (!text || field_length <= 2 || text[0] == 0) return 0;
  uint32_t max_chars = (field_length - 2) / 2;
  uint32_t n = 0;
  field[0] = kCs0Wide;
  for (; n < max_chars && text[n]; ++n) {
    field[1 + 2 * n] = static_cast<uint8_t>(text[n] >> 8);
    field[2 + 2 * n] = static_cast<uint8_t>(text[n]);
  }
  uint32_t used = 1 + 2 * n;
  field[field_length - 1] = static_cast<uint8_t>(used);
  return used;
}

uint32_t MakeDstringAnsi(uint8_t* field, uint32_t field_length, const char* text,
                         uint8_t compression_id) {
  if (!field) return 0;
  std::memset(field, 0, field_length);
  if (!text || field_length <= 2 || text[0] == 0) return 0;
  uint32_t n = 0;
  field[0] = compression_id;
  for (; n < field_length - 2 && text[n]; ++n) field[1 + n] = static_cast<uint8_t>(text[n]);
  uint32_t used = 1 + n;
  field[field_length - 1] = static_cast<uint8_t>(used);
  return used;
}

void MakeCharspec(uint8_t* charspec, uint8_t type, const char* information) {
  charspec[0] = type;
  platform::PutText(charspec, 1, 63, information ? information : "");
}

void Cs0Wide16ToAnsi(char* out, const uint8_t* cs0, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = static_cast<char>(cs0[2 * i + 1]);
    if (out[i] == 0) return;
  }
}

// Returns bytes, counting the terminator if it fits. Characters are sign-extended, so 0x90 becomes
// 0xFF90.
uint32_t AnsiToWide(char16_t* out, const char* text, uint32_t size_bytes) {
  uint32_t written = 0;
  for (uint32_t i = 0; written + 2 <= size_bytes; ++i) {
    out[i] = static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(text[i])));
    written += 2;
    if (text[i] == 0) break;
  }
  return written;
}

// The first word holds type 1 in its top 4 bits and the zone in minutes as 12-bit two's
// complement: -18000 seconds is -300 minutes, 0xED4, giving 0x1ED4. Bias 0 is written as 0x801, or
// -2047, which ECMA-167 defines as no zone specified. The bias does not shift the time itself.
void MakeUdfTimestamp(uint8_t* timestamp, uint32_t time, int32_t zone_bias_seconds) {
  uint16_t zone = zone_bias_seconds == 0
                      ? 0x801
                      : static_cast<uint16_t>(static_cast<int16_t>(zone_bias_seconds / 60) & 0xfff);
  Put16(timestamp, 0, static_cast<uint16_t>(0x1000 | zone));
  uint32_t year, month, day, hour, minute, second;
  TimeBreakupUnix(time, &year, &month, &day, &hour, &minute, &second);
  Put16(timestamp, 2, static_cast<uint16_t>(year));
  timestamp[4] = static_cast<uint8_t>(month);
  timestamp[5] = static_cast<uint8_t>(day);
  timestamp[6] = static_cast<uint8_t>(hour);
  timestamp[7] = static_cast<uint8_t>(minute);
  timestamp[8] = static_cast<uint8_t>(second);
  timestamp[9] = timestamp[10] = timestamp[11] = 0;
}

uint32_t UdfTimestampToTime(const uint8_t* timestamp) {
  uint16_t word = Get16(timestamp, 0);
  uint32_t t = TimeBuildUnix(Get16(timestamp, 2), timestamp[4], timestamp[5], timestamp[6],
                             timestamp[7], timestamp[8]);
  // Returning here keeps the zone shift from turning the failure value into a plausible time.
  if (t == 0) return 0;
  int32_t zone = word & 0xfff;
  // Sign-extends the 12-bit zone: 0xED4 is 3796, and 3796 - 4096 = -300.
  if (zone & 0x800) zone -= 0x1000;
  if ((word >> 12) == 1 && zone != -2047)
    t = static_cast<uint32_t>(static_cast<int64_t>(t) + TimeUnixZoneBias() - zone * 60);
  return t;
}

int IsNonAllocatableName(const char16_t* name) {
  static constexpr char16_t kPrefix[] = u"Non-Allocatable ";
  if (!name) return 0;
  // A name shorter than the prefix mismatches at its NUL, so nothing behind its end is read.
  for (int i = 0; i < 16; ++i)
    if (name[i] != kPrefix[i]) return 0;
  const char16_t* rest = name + 16;
  auto equals = [rest](const char16_t* s) {
    size_t i = 0;
    for (; s[i]; ++i)
      if (rest[i] != s[i]) return false;
    return rest[i] == 0;
  };
  return equals(u"Space") || equals(u"List") ? 1 : 0;
}

int IsFilledWith(const void* bytes, size_t length, uint8_t value) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i)
    if (p[i] != value) return 0;
  return 1;
}

}  // namespace udf
