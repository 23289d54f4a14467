// The virtual allocation table of a write-once volume and the sequential block allocator with
// its reserve classes.
//
// Nothing on a write-once medium is rewritten: every block goes to the drive's next writable
// address. ICBs and directories are addressed by virtual block numbers; the table maps each
// virtual block to its current block in the physical partition and is itself recorded as the
// last block of the recorded area. The allocator hands out blocks from the next writable address
// and keeps back, per reserve class, the blocks that closing a session, the anchors, the VAT,
// the ISO bridge and relocation after write errors will need.
//
// Locking: the table and the allocator are used under the volume lock (writes of nodes and of
// the VAT) or the namespace lock (reservations of the name tree); the block device calls the
// allocator during relocation under its own lock. They take no lock themselves.
#pragma once

#include <cstdint>
#include <optional>

#include "udf/append/space.h"
#include "udf/common/paged.h"
#include "udf/common/primitives.h"

namespace udf::append {

// Partition references of this formatter's extents.
inline constexpr int16_t kRefPhysical = 0;  // block relative to the partition start
inline constexpr int16_t kRefVirtual = 1;   // virtual block, mapped through the VAT

inline constexpr uint32_t kVatUnused = 0xFFFFFFFF;  // the on-disc value of an unused entry

// Sizes of the recorded VAT.
inline constexpr uint32_t kFileEntryFixedSize = 176;  // file entry up to its extended attributes
inline constexpr uint32_t kVatTrailerSize = 36;       // entity identifier + previous VAT ICB

// Reserve classes; the class word is passed with every reservation and allocation.
enum ReserveClass : uint32_t {
  UNRESERVED = 1,
  RESERVE_NODE = 0x40000001,
  RESERVE_DATA = 0x40000002,
  RESERVE_VAT = 0x40000004,
  RESERVE_ANCHORS = 0x40000008,
  RESERVE_RELOCATION = 0x40001000,
  RESERVE_SESSION_CLOSE = 0x40002000,
  RESERVE_BRIDGE = 0x40004000,
  RESERVE_MARGIN = 0x42000000,
  RESERVE_LOST = 0x44000000,
  RESERVE_ALL = 0x48000000,
};

inline constexpr uint32_t kReserveMarginBlocks = 768;
inline constexpr uint32_t kReserveSessionCloseBlocks = 11402;
inline constexpr uint32_t kReserveAnchorBlocks = 256;
inline constexpr uint32_t kReserveBridgeBlocks = 4867;

inline constexpr int kReserveCounters = 9;

struct VatAllocator {
  uint32_t partition_start = 0;  // absolute block of physical-partition block 0
  bool valid = false;
};

struct VatTable {
  bool valid = false;                   // the entry store exists
  uint32_t entry_count = 0;
  uint32_t free_entries = 0;            // entries holding kVatUnused
  std::optional<uint32_t> lowest_free;  // no unused entry lies below this index
  PagedBuffer entries{};                // entry i at byte 4i, little-endian
  VatAllocator allocator;
  uint32_t free_blocks = 0;             // blocks left on the medium
  uint32_t counters[kReserveCounters] = {};
  uint32_t reserved = 0;                // total of the counters
  bool allocator_valid = false;         // the answer of the last VatSetup
  uint32_t block_size = 2048;
  AppendSpace* space = nullptr;         // the volume's medium and error fields
};

// Binds a table to its volume's fields; the table starts empty and unusable.
void VatInit(VatTable* table, AppendSpace* space, uint32_t block_size);
// Frees the entry store.
void VatDestroy(VatTable* table);

// ---- Table ----
bool VatReset(VatTable* table);
bool VatSetEntries(VatTable* table, uint32_t first, uint32_t physical, uint32_t count);
// The partition-relative block of a virtual block; kVatUnused when out of range or unused.
uint32_t VatLookup(const VatTable* table, uint32_t virtual_block);
std::optional<uint32_t> VatReverseLookup(const VatTable* table, uint32_t physical);
std::optional<uint32_t> VatNewEntry(VatTable* table);
bool VatAllocateNew(VatTable* table, uint32_t count, uint32_t* virtual_block, uint32_t klass,
                    bool steal);
bool VatRemap(VatTable* table, const UDF_EXTENT& extent, uint32_t klass);
// Blocks the recorded VAT takes: one file entry with the entries and trailer embedded when they
// fit after the entry's fixed part, else the file entry and the data blocks. Empty when the
// table is not valid.
std::optional<uint32_t> VatBlocks(const VatTable* table);
std::optional<uint32_t> TranslateExtent(const VatTable* table, const UDF_EXTENT& extent);

// ---- Allocator (absolute blocks unless said otherwise) ----
// `partition_start` null: no partition descriptor read yet.
bool VatSetup(VatTable* table, const uint32_t* partition_start);
bool Reserve(VatTable* table, uint32_t count, uint32_t klass);
bool Release(VatTable* table, uint32_t count, uint32_t klass);
uint32_t Amount(const VatTable* table, uint32_t klass, bool only_reserved);
uint32_t Counter(const VatTable* table, uint32_t klass);
uint32_t Unreserved(const VatTable* table);
bool Allocate(VatTable* table, uint32_t count, uint32_t* block, uint32_t klass, bool steal);
// As Allocate, the block relative to the partition start.
bool AllocatePartitionBlocks(VatTable* table, uint32_t count, uint32_t* block, uint32_t klass,
                             bool steal);
// Places `count` consecutive blocks after a write error, taking from the relocation and margin
// reserves when the unreserved blocks do not cover them.
bool AllocateWithFallback(VatTable* table, uint32_t count, uint32_t* block);

// What RecomputeReserves needs to know of the volume beyond the table.
struct ReserveState {
  bool clean = false;              // the recorded VAT matches the table
  bool open_files = false;
  bool device_busy = false;        // a packet waits to be written again or a write is outstanding
};
bool RecomputeReserves(VatTable* table, bool full, bool keep, const ReserveState& state);

// ---- Space checks of the file operations ----
uint64_t FreeBytes(const VatTable* table, bool writable);
bool RequireSpace(VatTable* table, bool writable, uint64_t bytes);

}  // namespace udf::append
