// Virtual allocation table and sequential allocation (see vat.h).
#include "udf/append/vat.h"

#include <algorithm>

#include "platform/core/bytes.h"

namespace udf::append {
namespace {

// Maps a class to its slot in counters, 0 to 8. UNRESERVED and RESERVE_ALL have no counter of
// their own and give -1, so a caller that takes the class as a parameter must test the result
// before indexing.
int CounterIndex(uint32_t klass) {
  switch (klass) {
    case RESERVE_NODE: return 0;
    case RESERVE_DATA: return 1;
    case RESERVE_VAT: return 2;
    case RESERVE_ANCHORS: return 3;
    case RESERVE_RELOCATION: return 4;
    case RESERVE_SESSION_CLOSE: return 5;
    case RESERVE_BRIDGE: return 6;
    case RESERVE_MARGIN: return 7;
    case RESERVE_LOST: return 8;
    default: return -1;
  }
}

// Classes whose reservation is forced when it does not fit: the blocks they stand for are
// needed to close the volume at all.
bool IsForced(uint32_t klass) {
  return klass == RESERVE_ANCHORS || klass == RESERVE_SESSION_CLOSE || klass == RESERVE_BRIDGE ||
         klass == RESERVE_MARGIN || klass == RESERVE_LOST;
}

// A failed read counts as an unused entry. The cast is there because PagedBufferRead takes a
// non-const store.
uint32_t ReadEntry(const VatTable* table, uint32_t index) {
  uint8_t bytes[4];
  auto* store = const_cast<PagedBuffer*>(&table->entries);
  if (!PagedBufferRead(store, index * 4, bytes, 4)) return kVatUnused;
  return platform::Get32(bytes, 0);
}

// Sets RESERVE_VAT to what the recorded table will take.
void AdjustVatReserve(VatTable* table) {
  // Only the difference to the present counter is moved. If the table grew and Reserve cannot
  // cover the growth, the counter keeps its old value and Reserve marks the volume short.
  std::optional<uint32_t> need = VatBlocks(table);
  if (!need) return;
  uint32_t have = Counter(table, RESERVE_VAT);
  if (*need > have) Reserve(table, *need - have, RESERVE_VAT);
  else if (*need < have) Release(table, have - *need, RESERVE_VAT);
}

// Call this once for an entry that has just become unused, not for one that already was, or
// free_entries counts it twice.
void NoteUnused(VatTable* table, uint32_t index) {
  ++table->free_entries;
  if (!table->lowest_free || index < *table->lowest_free) table->lowest_free = index;
}

}  // namespace

// VatDestroy reads the valid flag, so the table must already be value-initialized or in use.
// Allocation stays refused on a new table until VatSetup succeeds.
void VatInit(VatTable* table, AppendSpace* space, uint32_t block_size) {
  VatDestroy(table);
  table->space = space;
  table->block_size = block_size;
}

// Drops the entries only: the allocator, its counters and free_blocks keep their values.
void VatDestroy(VatTable* table) {
  if (table->valid) PagedBufferDestroy(&table->entries);
  table->valid = false;
  table->entry_count = 0;
  table->free_entries = 0;
  table->lowest_free.reset();
}

// Empties the table and makes it usable, creating the store on first use. The RESERVE_VAT counter
// is not touched here; the next VatSetEntries that writes something adjusts it.
bool VatReset(VatTable* table) {
  if (table->valid) PagedBufferFree(&table->entries);
  else PagedBufferInit(&table->entries);
  table->valid = true;
  table->entry_count = 0;
  table->free_entries = 0;
  table->lowest_free.reset();
  return true;
}

// Maps `count` virtual blocks from `first` to consecutive physical blocks, or marks them all
// unused when `physical` is kVatUnused. Existing entries are overwritten and further ones
// appended. Example: first 5, physical 100, count 2 on an empty table gives entries 0 to 4 unused,
// 5 at 100 and 6 at 101.
bool VatSetEntries(VatTable* table, uint32_t first, uint32_t physical, uint32_t count) {
  if (!table->valid) {
    table->space->Report(kErrorNoResources);
    return false;
  }
  if (count == 0) return true;
  // The limit keeps the byte offset index * 4 within 32 bits, and the 64-bit sum keeps first +
  // count from wrapping past the check.
  if (uint64_t{first} + count > 0x3fffffffu) {
    table->space->Report(kErrorNoResources);
    return false;
  }
  // Unused entries fill the gap up to the first one written.
  while (table->entry_count < first) {
    uint8_t bytes[4];
    platform::Put32(bytes, 0, kVatUnused);
    if (!PagedBufferInsert(&table->entries, table->entry_count * 4, bytes, 4)) {
      table->space->Report(kErrorNoResources);
      return false;
    }
    NoteUnused(table, table->entry_count);
    ++table->entry_count;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t index = first + i;
    // The unused mark is repeated, not counted up: kVatUnused + 1 would wrap to block 0.
    uint32_t value = physical == kVatUnused ? kVatUnused : physical + i;
    uint8_t bytes[4];
    platform::Put32(bytes, 0, value);
    if (index < table->entry_count) {
      // The old state must be read before the write, since free_entries changes only when an entry
      // goes from used to unused or back.
      bool was_unused = ReadEntry(table, index) == kVatUnused;
      PagedBufferWrite(&table->entries, index * 4, bytes, 4);
      if (value == kVatUnused && !was_unused) {
        NoteUnused(table, index);
      } else if (value != kVatUnused && was_unused) {
        // lowest_free is not raised here. It may then point at a used entry, but it is still a
        // lower bound, and FindUnused scans on from it.
        --table->free_entries;
        if (table->free_entries == 0) table->lowest_free.reset();
      }
    } else {
      if (!PagedBufferInsert(&table->entries, index * 4, bytes, 4)) {
        table->space->Report(kErrorNoResources);
        // Entries appended before the failure stay in the table, so the reserve is fitted to them.
        AdjustVatReserve(table);
        return false;
      }
      ++table->entry_count;
      if (value == kVatUnused) NoteUnused(table, index);
    }
  }
  AdjustVatReserve(table);
  return true;
}

uint32_t VatLookup(const VatTable* table, uint32_t virtual_block) {
  if (!table->valid || virtual_block >= table->entry_count) return kVatUnused;
  return ReadEntry(table, virtual_block);
}

// Reads the entries one by one from index 0, so the cost grows with the table; if several entries
// hold the same block, the lowest index is returned.
std::optional<uint32_t> VatReverseLookup(const VatTable* table, uint32_t physical) {
  for (uint32_t i = 0; table->valid && i < table->entry_count; ++i) {
    if (ReadEntry(table, i) == physical) return i;
  }
  return std::nullopt;
}

namespace {
// The lowest unused entry, scanning up from the hint.
std::optional<uint32_t> FindUnused(VatTable* table) {
  if (table->free_entries == 0) return std::nullopt;
  for (uint32_t i = table->lowest_free.value_or(0); i < table->entry_count; ++i) {
    if (ReadEntry(table, i) == kVatUnused) return i;
  }
  return std::nullopt;
}
}  // namespace

// Hands out a virtual block before it has a physical one: the entry is set to block 0 as a
// placeholder, which marks it used so that the next call does not return it again.
std::optional<uint32_t> VatNewEntry(VatTable* table) {
  if (!table->valid) return std::nullopt;
  std::optional<uint32_t> index = FindUnused(table);
  if (!index) index = table->entry_count;
  if (!VatSetEntries(table, *index, 0, 1)) return std::nullopt;
  // FindUnused returned the lowest unused entry, so the remaining ones all lie above it and the
  // next scan can start there.
  if (table->free_entries != 0) table->lowest_free = *index + 1;
  return index;
}

// Takes new blocks from the medium and gives them virtual numbers. A single block reuses the
// lowest unused entry; a longer run is appended, because its virtual numbers must be consecutive
// and unused entries may be scattered.
bool VatAllocateNew(VatTable* table, uint32_t count, uint32_t* virtual_block, uint32_t klass,
                    bool steal) {
  if (!table->valid || count == 0) return false;
  uint32_t block = 0;
  if (!AllocatePartitionBlocks(table, count, &block, klass, steal)) return false;
  if (count == 1) {
    std::optional<uint32_t> index = FindUnused(table);
    if (index && VatSetEntries(table, *index, block, 1)) {
      if (table->free_entries != 0) table->lowest_free = *index + 1;
      *virtual_block = *index;
      return true;
    }
  }
  uint32_t first = table->entry_count;
  if (!VatSetEntries(table, first, block, count)) return false;
  *virtual_block = first;
  return true;
}

// Moves existing virtual blocks to newly allocated physical blocks, so that their content can be
// written again under the same virtual numbers. The old blocks do not return to free_blocks. The
// whole extent must lie within the table; it is checked before anything is allocated.
bool VatRemap(VatTable* table, const UDF_EXTENT& extent, uint32_t klass) {
  if (extent.partition != kRefVirtual || extent.Length() == 0 || !table->valid) return false;
  uint32_t blocks = BlocksFor(extent.Length(), table->block_size);
  if (uint64_t{extent.block} + blocks > table->entry_count) return false;
  uint32_t block = 0;
  if (!AllocatePartitionBlocks(table, blocks, &block, klass, false)) return false;
  return VatSetEntries(table, extent.block, block, blocks);
}

std::optional<uint32_t> VatBlocks(const VatTable* table) {
  if (!table->valid) return std::nullopt;
  // With 2048-byte blocks, 459 entries give 1836 + 36 = 1872 bytes, and with the 176 fixed bytes
  // exactly 2048: one block. With 460 entries the data no longer fits beside the fixed part and
  // moves to a block of its own, which makes two.
  uint64_t data = uint64_t{table->entry_count} * 4 + kVatTrailerSize;
  if (data + kFileEntryFixedSize <= table->block_size) return 1;
  return static_cast<uint32_t>((data + table->block_size - 1) / table->block_size + 1);
}

// Gives the absolute block of an extent's start; the extent's length is not looked at. With
// partition start 513, physical block 4 becomes 517. A virtual block goes through the table first,
// and an unused or out-of-range one has no translation.
std::optional<uint32_t> TranslateExtent(const VatTable* table, const UDF_EXTENT& extent) {
  if (!table->allocator_valid) return std::nullopt;
  uint64_t block;
  switch (extent.partition) {
    case kRefAbsolute:
      block = extent.block;
      break;
    case kRefPhysical:
      block = uint64_t{table->allocator.partition_start} + extent.block;
      break;
    case kRefVirtual: {
      uint32_t physical = VatLookup(table, extent.block);
      if (physical == kVatUnused) return std::nullopt;
      block = uint64_t{table->allocator.partition_start} + physical;
      break;
    }
    default:
      return std::nullopt;
  }
  // The sums are made in 64 bits so that a large block number fails this check instead of wrapping
  // to a small one.
  if (block >= table->space->capacity) return std::nullopt;
  return static_cast<uint32_t>(block);
}

// ---- Allocator ----

bool VatSetup(VatTable* table, const uint32_t* partition_start) {
  AppendSpace* space = table->space;
  table->allocator_valid = false;
  std::fill(std::begin(table->counters), std::end(table->counters), 0u);
  table->reserved = 0;
  table->free_blocks = 0;
  table->allocator = VatAllocator{};
  space->next_unique_id = 0;
  if (!(space->media_flags & kMediaAllocatable)) return false;
  table->free_blocks =
      space->capacity > space->next_writable ? space->capacity - space->next_writable : 0;
  if (!VatReset(table)) return false;
  // A missing or out-of-range start does not fail the setup: absolute allocation works, while
  // AllocatePartitionBlocks refuses.
  if (partition_start && *partition_start < space->capacity) {
    table->allocator.partition_start = *partition_start;
    table->allocator.valid = true;
  }
  table->allocator_valid = true;
  return true;
}

uint32_t Counter(const VatTable* table, uint32_t klass) {
  int i = CounterIndex(klass);
  return i < 0 ? 0 : table->counters[i];
}

uint32_t Unreserved(const VatTable* table) {
  return table->free_blocks > table->reserved ? table->free_blocks - table->reserved : 0;
}

// Sets blocks aside without moving the write address. Only the counter and the total change, and
// both must change together, because Release and Allocate rely on reserved being the sum of the
// counters.
bool Reserve(VatTable* table, uint32_t count, uint32_t klass) {
  int i = CounterIndex(klass);
  if (i < 0) return false;
  AppendSpace* space = table->space;
  if (count > Unreserved(table)) {
    space->volume_flags |= kVolumeReserveShort;
    space->Report(kErrorMediaFull);
    if (IsForced(klass)) {
      space->volume_flags |= kVolumeReserveForced;
      // A forced class takes all that is left under RESERVE_LOST, yet the call still returns
      // false. With 5000 blocks free and 1000 reserved, a request for 11402 puts 4000 into
      // RESERVE_LOST and leaves nothing unreserved.
      uint32_t rest = Unreserved(table);
      table->counters[CounterIndex(RESERVE_LOST)] += rest;
      table->reserved = table->free_blocks;
    }
    return false;
  }
  table->counters[i] += count;
  table->reserved += count;
  return true;
}

bool Release(VatTable* table, uint32_t count, uint32_t klass) {
  // RESERVE_ALL takes from the counters in the order below, emptying one before touching the next.
  // The VAT comes last, so its blocks are given up only when every other class is empty.
  if (klass == RESERVE_ALL) {
    if (table->reserved < count) return false;
    table->reserved -= count;
    static constexpr uint32_t kOrder[] = {RESERVE_MARGIN,  RESERVE_RELOCATION, RESERVE_BRIDGE,
                                          RESERVE_SESSION_CLOSE, RESERVE_LOST, RESERVE_ANCHORS,
                                          RESERVE_DATA,    RESERVE_NODE,       RESERVE_VAT};
    uint32_t rest = count;
    for (uint32_t k : kOrder) {
      uint32_t& counter = table->counters[CounterIndex(k)];
      uint32_t take = std::min(counter, rest);
      counter -= take;
      rest -= take;
      if (rest == 0) break;
    }
    return true;
  }
  int i = CounterIndex(klass);
  if (i < 0 || table->counters[i] < count) return false;
  table->counters[i] -= count;
  table->reserved -= count;
  return true;
}

// For a class with a counter, `only_reserved` leaves out the unreserved blocks that it could also
// draw on. UNRESERVED and RESERVE_ALL give the unreserved blocks either way.
uint32_t Amount(const VatTable* table, uint32_t klass, bool only_reserved) {
  if (!table->allocator_valid) return 0;
  uint32_t unreserved = Unreserved(table);
  int i = CounterIndex(klass);
  if (i < 0) return unreserved;
  return only_reserved ? table->counters[i] : table->counters[i] + unreserved;
}

// Takes `count` consecutive blocks at the next writable address. Without `steal` a class must
// cover the request alone; with it, the class's own counter is used first, then unreserved blocks,
// then other classes. RESERVE_ALL takes the stealing path whatever `steal` says.
bool Allocate(VatTable* table, uint32_t count, uint32_t* block, uint32_t klass, bool steal) {
  if (count == 0 || !table->allocator_valid) return false;
  AppendSpace* space = table->space;
  int i = CounterIndex(klass);
  bool covered = klass != RESERVE_ALL &&
                 (i < 0 ? Unreserved(table) >= count : table->counters[i] >= count);
  if (covered) {
    if (i >= 0) {
      table->counters[i] -= count;
      table->reserved -= count;
    }
  } else {
    if (!steal && klass != RESERVE_ALL) return false;
    if (table->free_blocks < count) return false;
    uint32_t rest = count;
    if (i >= 0) {
      uint32_t own = std::min(table->counters[i], rest);
      table->counters[i] -= own;
      table->reserved -= own;
      rest -= own;
    }
    // Unreserved blocks need no bookkeeping here, as lowering free_blocks below accounts for them.
    // Example: 150 blocks for UNRESERVED with 100 unreserved leaves 50 to be released from the
    // other classes.
    rest -= std::min(Unreserved(table), rest);
    if (rest != 0) Release(table, rest, RESERVE_ALL);
  }
  table->free_blocks -= count;
  *block = space->next_writable;
  space->next_writable += count;
  return true;
}

bool AllocatePartitionBlocks(VatTable* table, uint32_t count, uint32_t* block, uint32_t klass,
                             bool steal) {
  if (!table->allocator.valid) return false;
  uint32_t absolute = 0;
  if (!Allocate(table, count, &absolute, klass, steal)) return false;
  *block = absolute - table->allocator.partition_start;
  return true;
}

bool AllocateWithFallback(VatTable* table, uint32_t count, uint32_t* block) {
  AppendSpace* space = table->space;
  // Reaching past the unreserved blocks is reported as media full even when the request then
  // succeeds, so later space checks see the shortage.
  uint32_t u = Unreserved(table);
  if (u >= count && Allocate(table, count, block, UNRESERVED, false)) return true;
  space->volume_flags |= kVolumeReserveShort;
  space->Report(kErrorMediaFull);
  uint32_t r = Counter(table, RESERVE_RELOCATION);
  uint32_t m = Counter(table, RESERVE_MARGIN);
  uint32_t first = 0;
  // The pieces form one run because each Allocate starts where the last one ended, so the first
  // piece's address stands for the whole. Nothing else may allocate in between. With 5 unreserved
  // and 20 for relocation, a request for 30 takes 5, 20 and then 5 of the margin.
  if (uint64_t{u} + r + m >= count && u < count && Allocate(table, u, &first, UNRESERVED, false)) {
    uint32_t piece = 0;
    bool ok;
    if (u + r >= count) {
      ok = Allocate(table, count - u, &piece, RESERVE_RELOCATION, false);
    } else {
      ok = (r == 0 || Allocate(table, r, &piece, RESERVE_RELOCATION, false)) &&
           Allocate(table, count - u - r, &piece, RESERVE_MARGIN, false);
      if (!ok && r != 0) Reserve(table, r, RESERVE_RELOCATION);
    }
    if (ok) {
      *block = first;
      return true;
    }
  }
  if (Allocate(table, count, block, RESERVE_ALL, true)) return true;
  space->volume_flags |= kVolumeMediumFull;
  return false;
}

bool RecomputeReserves(VatTable* table, bool full, bool keep, const ReserveState& state) {
  AppendSpace* space = table->space;
  // These counters are saved before the rebuild below clears them: open files keep their data
  // reserve, and a table not yet recorded keeps its node reserve.
  uint32_t presized = keep && state.open_files ? Counter(table, RESERVE_DATA) : 0;
  uint32_t metadata = keep && !state.clean ? Counter(table, RESERVE_NODE) : 0;
  bool result = true;
  // With `keep`, a rebuild waits until the volume is clean and the device idle. Otherwise only the
  // relocation reserve is moved.
  if (full && (!keep || (state.clean && !state.device_busy))) {
    std::fill(std::begin(table->counters), std::end(table->counters), 0u);
    table->reserved = 0;
    if (presized) Reserve(table, presized, RESERVE_DATA);
    if (metadata) Reserve(table, metadata, RESERVE_NODE);
    Reserve(table, kReserveMarginBlocks, RESERVE_MARGIN);
    Reserve(table, kReserveSessionCloseBlocks, RESERVE_SESSION_CLOSE);
    Reserve(table, kReserveAnchorBlocks, RESERVE_ANCHORS);
    if (space->bridge_on_close) Reserve(table, kReserveBridgeBlocks, RESERVE_BRIDGE);
    uint32_t vat = VatBlocks(table).value_or(1);
    result = Reserve(table, vat + 2 * space->blocks_per_packet, RESERVE_VAT);
    if (!result) {
      // The VAT must always be recordable: let it have blocks of the margin.
      uint32_t unreserved = Unreserved(table);
      // Only the blocks missing for the bare table are taken from the margin, without the two
      // packets of slack. A shortfall of 0 is released successfully and leads straight to the
      // second attempt.
      uint32_t shortfall = vat > unreserved ? vat - unreserved : 0;
      if (Release(table, shortfall, RESERVE_MARGIN)) {
        result = Reserve(table, vat, RESERVE_VAT);
        if (!result) Reserve(table, shortfall, RESERVE_MARGIN);
      }
    }
    // Relocation gets a sixteenth of what remains, rounded up, so it must be set after the other
    // classes. With 81642 blocks unreserved and nothing kept, that is 81657 / 16 = 5103.
    uint64_t want = (uint64_t{Unreserved(table)} + metadata + presized + 15) / 16;
    uint32_t target = static_cast<uint32_t>(std::min<uint64_t>(want, Unreserved(table)));
    Reserve(table, target, RESERVE_RELOCATION);
  } else {
    uint32_t relocation = Counter(table, RESERVE_RELOCATION);
    // The present relocation blocks are part of the sum, so repeating the call without other
    // changes gives the same target.
    uint64_t target =
        (uint64_t{Unreserved(table)} + relocation + metadata + presized + 15) / 16;
    if (target < relocation) {
      Release(table, relocation - static_cast<uint32_t>(target), RESERVE_RELOCATION);
    } else if (target > relocation) {
      uint32_t more = static_cast<uint32_t>(target - relocation);
      Reserve(table, std::min(more, Unreserved(table)), RESERVE_RELOCATION);
    }
  }
  // This is where the marks that make RequireSpace refuse are taken back.
  if ((space->volume_flags & (kVolumeReserveShort | kVolumeReserveForced)) &&
      Unreserved(table) > 0) {
    space->volume_flags &= ~(kVolumeReserveShort | kVolumeReserveForced);
  }
  return result;
}

uint64_t FreeBytes(const VatTable* table, bool writable) {
  if (!writable) return 0;
  return uint64_t{Amount(table, UNRESERVED, false)} * table->block_size;
}

// While a shortage mark is set the request is refused however many bytes are free, and a volume
// that is not writable gets the same media-full report.
bool RequireSpace(VatTable* table, bool writable, uint64_t bytes) {
  uint32_t flags = table->space->volume_flags;
  if (writable && !(flags & (kVolumeReserveShort | kVolumeReserveForced)) &&
      FreeBytes(table, writable) >= bytes) {
    return true;
  }
  table->space->Report(kErrorMediaFull);
  return false;
}

}  // namespace udf::append
