// Partition objects, their counters and the free-space bitmap allocator.
#include "udf/rewrite/partition.h"

#include <algorithm>
#include <bit>

namespace udf::rewrite {

namespace {

// Tracks the free space of a volume's partitions and hands out runs of free blocks. In the bitmap
// a set bit means a free block, and writes to it keep the partition's free total and its per-group
// totals in step. AllocateRun drives a cursor-based search without holding the partition lock,
// then takes the lock, checks the run again and clears its bits. While a background format is
// running, the search first learns defects up to the format's progress, waiting or giving up where
// it is not far enough. Freed extents collect in a pending list and become allocatable once
// ReturnPendingFrees sets their bits.
constexpr uint32_t kMaxVerifyRestarts = 16;

uint32_t BitmapBytes(const Partition* p) { return (p->length + 7) / 8; }

// A partition has no bitmap until its first write; until then BitmapReadWord answers 0, so its
// blocks read as in use. The 3 extra zero bytes let BitmapSetWord handle four bytes from the last
// real one without running off the end.
void EnsureBitmap(Partition* p) {
  if (!p->bitmap.empty()) return;
  p->bitmap.assign(static_cast<size_t>(BitmapBytes(p)) + 3, 0);
  p->group_free.assign(p->length / kGroupBits + 1, 0);
}

// Bits of the 32-block word at `position` that name blocks of the partition.
uint32_t ValidMask(const Partition* p, uint64_t position) {
  // Bit i of the mask stands for block position + i. With length 100 and position 96, left is 4
  // and the mask is 0xF. The 32 case is separate because shifting a 32-bit value by 32 is
  // undefined.
  if (position >= p->length) return 0;
  uint64_t left = p->length - position;
  return left >= 32 ? 0xFFFFFFFFu : (1u << left) - 1;
}

// Partition 1 shares the reservation counters of partition 0 when both exist. The bitmap is not
// redirected: bits stay with the partition they belong to.
Partition* CounterPartition(SpaceVolume* v, Partition* p) {
  if (p->number == 1) {
    if (Partition* zero = FindPartition(v, 0)) return zero;
  }
  return p;
}

void Report(SpaceVolume* v, uint32_t result) {
  if (v->report) v->report(result);
}

// Sets or clears the bits of [start, start + count), word by word.
void ChangeBits(Partition* p, uint32_t start, uint32_t count, bool set) {
  // The sum is made in 64 bits so that a large count cannot wrap, and it is cut at the partition's
  // end, so blocks past it are silently ignored.
  uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(start) + count, p->length);
  uint64_t pos = start;
  while (pos < end) {
    // BitmapSetWord writes from a byte boundary, so the position is rounded down and the mask
    // shifted up. For start 13 and count 40, the first step uses aligned 8, first 5, 27 bits and
    // mask 0xFFFFFFE0; the second starts at 40 with 13 bits and mask 0x1FFF, ending at 53.
    uint32_t aligned = static_cast<uint32_t>(pos & ~7ull);
    uint32_t first = static_cast<uint32_t>(pos - aligned);
    uint64_t bits = std::min<uint64_t>(32 - first, end - pos);
    uint32_t mask = static_cast<uint32_t>(((bits == 32 ? 0x100000000ull : (1ull << bits)) - 1)
                                          << first);
    uint32_t old = BitmapReadWord(p, aligned);
    BitmapSetWord(p, aligned, set ? (old | mask) : (old & ~mask));
    pos += bits;
  }
}

}  // namespace

uint32_t BitCount(uint32_t value) { return static_cast<uint32_t>(std::popcount(value)); }

// The volume owns the pending list. Extents still on it are released without their blocks being
// marked free in a bitmap.
SpaceVolume::~SpaceVolume() { ExtentChainFree(pending_frees); }

// ---- Partition list ----

bool AddPartition(SpaceVolume* v, uint16_t number, uint32_t start, uint32_t length) {
  if (number == kAbsolutePartition) return false;
  // Adding a known number again succeeds if start and length match and fails if they differ; the
  // existing partition and its bitmap are left alone either way.
  if (Partition* existing = FindPartition(v, number))
    return existing->start == start && existing->length == length;
  auto partition = std::make_unique<Partition>();
  partition->number = number;
  partition->start = start;
  partition->length = length;
  // Inserting before the first larger number keeps the list sorted by partition number.
  auto at = std::find_if(v->partitions.begin(), v->partitions.end(),
                         [number](const auto& p) { return p->number > number; });
  v->partitions.insert(at, std::move(partition));
  return true;
}

// Partition pointers obtained from FindPartition dangle after this call.
void DropPartitions(SpaceVolume* v) { v->partitions.clear(); }

Partition* FindPartition(SpaceVolume* v, uint16_t number) {
  for (auto& p : v->partitions)
    if (p->number == number) return p.get();
  return nullptr;
}

// Blocks of the absolute pseudo-partition are already physical. Otherwise the start is added:
// block 10 of a partition starting at 257 is physical block 267.
uint32_t PartitionToPhysical(const Partition* p, uint32_t block) {
  return p->number == kAbsolutePartition ? block : block + p->start;
}

// ---- Counters ----

uint32_t GetFree(SpaceVolume* v, Partition* partition, uint32_t kind) {
  // Free blocks and consumed ones are counted together, then the reservation is taken off for
  // unreserved callers. With consumed 10, free 100 and reserved 30, an unreserved caller sees 80
  // and a reserved one 110. The result stops at 0 if the reservation exceeds the total, and an
  // unknown kind gets 0.
  Partition* p = CounterPartition(v, partition);
  uint64_t have = static_cast<uint64_t>(p->consumed) + p->free;
  if (kind == kKindUnreserved) return have > p->reserved ? static_cast<uint32_t>(std::min<uint64_t>(have - p->reserved, 0xFFFFFFFFu)) : 0;
  if (kind == kKindReserved) return static_cast<uint32_t>(std::min<uint64_t>(have, 0xFFFFFFFFu));
  return 0;
}

// With absolute set, n replaces the reservation and success returns 1; otherwise n is added to it
// and the new total is returned. On failure media full is reported, 0 is returned and the
// reservation keeps its value.
uint32_t ReserveBlocks(SpaceVolume* v, Partition* partition, uint32_t n, bool absolute) {
  Partition* p = CounterPartition(v, partition);
  uint64_t b = absolute ? n : static_cast<uint64_t>(n) + p->reserved;
  // This is a lambda because the flush below may change the counters, so the total has to be
  // computed again afterwards. The relative target is recomputed for the same reason.
  auto have = [p] { return static_cast<uint64_t>(p->consumed) + p->free; };
  if (b > have() && v->busy_count == 0 && v->flush) {
    v->flush();
    if (!absolute) b = static_cast<uint64_t>(n) + p->reserved;
  }
  if (b > have()) {
    Report(v, kOpResultMediaFull);
    return 0;
  }
  p->reserved = static_cast<uint32_t>(b);
  return absolute ? 1 : p->reserved;
}

// Gives back n blocks, first from the consumed count and then from the reservation. With reserved
// 20, consumed 5 and n 12, consumed becomes 0 and the reservation becomes 13. The new reservation
// is set through ReserveBlocks, so it is checked against the space and can fail.
uint32_t Unreserve(SpaceVolume* v, Partition* partition, uint32_t n) {
  Partition* p = CounterPartition(v, partition);
  if (n == 0) return 1;
  if (n < p->consumed) {
    p->consumed -= n;
    return 1;
  }
  uint32_t q = p->consumed;
  p->consumed = 0;
  if (n == q) return p->reserved;
  // The reservation drops by the part of n that the consumed count did not cover.
  int64_t left = static_cast<int64_t>(p->reserved) + q - n;
  return ReserveBlocks(v, p, static_cast<uint32_t>(std::max<int64_t>(left, 0)), true);
}

// ---- Bitmap ----

uint32_t BitmapReadWord(const Partition* p, uint32_t position) {
  if (p->bitmap.empty() || position >= p->length) return 0;
  size_t byte = position / 8;
  uint64_t raw = 0;
  // The position may be any bit, so 32 bits can touch five bytes. Position 13 starts in byte 1 and
  // is shifted down by 5. The size test stops the read at the end of the array, and missing bytes
  // count as zero.
  for (size_t i = 0; i < 5 && byte + i < p->bitmap.size(); ++i)
    raw |= static_cast<uint64_t>(p->bitmap[byte + i]) << (8 * i);
  return static_cast<uint32_t>(raw >> (position % 8)) & ValidMask(p, position);
}

// Stores 32 bits from the byte that holds position: the position is rounded down, so bit 0 of
// value is block byte * 8, not necessarily position itself.
void BitmapSetWord(Partition* p, uint32_t position, uint32_t value) {
  uint32_t byte = position / 8;
  if (byte >= BitmapBytes(p)) return;
  EnsureBitmap(p);
  // Bits past the partition's end never count as free blocks.
  value &= ValidMask(p, static_cast<uint64_t>(byte) * 8);
  for (uint32_t i = 0; i < 4; ++i) {
    uint8_t old = p->bitmap[byte + i];
    uint8_t now = static_cast<uint8_t>(value >> (8 * i));
    // Unchanged bytes are skipped. That also covers the padding bytes: they are zero and the
    // masked value is zero there, so no group index is formed for them.
    if (old == now) continue;
    p->bitmap[byte + i] = now;
    int delta = std::popcount(now) - std::popcount(old);
    p->free = static_cast<uint32_t>(static_cast<int64_t>(p->free) + delta);
    // The group is looked up per byte because one word can span two groups. The free total and the
    // group total move by the same delta, which FindRun relies on when it skips groups with a zero
    // count.
    uint32_t& group = p->group_free[(static_cast<uint64_t>(byte + i) * 8) / kGroupBits];
    group = static_cast<uint32_t>(static_cast<int64_t>(group) + delta);
  }
}

// An empty range counts as free, while a range reaching past the partition's end does not, even if
// its blocks inside the partition are free.
bool BitmapAllFree(const Partition* p, uint32_t start, uint32_t count) {
  if (count == 0) return true;
  if (static_cast<uint64_t>(start) + count > p->length) return false;
  uint64_t pos = start, end = static_cast<uint64_t>(start) + count;
  while (pos < end) {
    uint64_t bits = std::min<uint64_t>(32, end - pos);
    uint32_t want = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    if ((BitmapReadWord(p, static_cast<uint32_t>(pos)) & want) != want) return false;
    pos += bits;
  }
  return true;
}

// Builds a bitmap word from a list of used extents: it begins with the partition's valid blocks
// free and clears those the extents cover. For start 64, an extent over blocks 70 to 73 clears
// bits 6 to 9. The list must be sorted by block, since the walk ends at the first extent beyond
// the word.
uint32_t BuildFreeWord(const Partition* p, uint32_t start, const UDF_EXTENT_NODE* list,
                       uint32_t block_size) {
  uint32_t word = ValidMask(p, start);
  uint64_t word_end = static_cast<uint64_t>(start) + 32;
  for (const UDF_EXTENT_NODE* n = list; n; n = n->next) {
    uint64_t first = n->extent.block;
    uint64_t end = first + BlocksFor(n->extent.Length(), block_size);
    if (first >= word_end) break;
    if (end <= start) continue;
    for (uint64_t b = std::max<uint64_t>(first, start); b < std::min(end, word_end); ++b)
      word &= ~(1u << (b - start));
  }
  return word;
}

// ---- Allocation ----

namespace {

// State of one search pass. On return from FindRun, run_start and run describe the candidate, and
// run is 0 if there is none to use. The attempt pointer leads to AllocateRun's loop counter, so a
// search blocked by the format uses up an extra attempt.
struct Search {
  SpaceVolume* v;
  Partition* p;
  uint32_t need;
  bool partial_ok;  // an out-bytes argument: a shorter run is accepted
  bool whole_words;
  bool may_wait;
  uint32_t* attempt;
  uint64_t pos = 0;  // bit position of the word being examined
  bool stop = false;
  uint32_t run_start = 0;
  uint32_t run = 0;
  bool found = false;
};

// Holds the partition's lock for a scope. Unlock may be called early; it clears the pointer, so
// the destructor does not unlock a second time.
class PartitionLock {
 public:
  explicit PartitionLock(Partition* p) : p_(p) { p_->lock.Lock(); }
  ~PartitionLock() { Unlock(); }
  void Unlock() {
    if (p_) p_->lock.Unlock();
    p_ = nullptr;
  }
  PartitionLock(const PartitionLock&) = delete;
  PartitionLock& operator=(const PartitionLock&) = delete;

 private:
  Partition* p_;
};

// Learns the background format's progress up to the range start it reports: the defects of
// the newly formatted area become allocated bits and Non-Allocatable Space entries.
void LearnFormatProgress(SpaceVolume* v, Partition* p, FormatProgress* format,
                         uint32_t range_start) {
  PartitionLock hold(p);
  uint32_t block = v->formatted_up_to;
  uint32_t start = 0, mask = 0;
  // Defect positions and range_start are physical blocks, so the partition's start is subtracted
  // before the bitmap is touched. Defects outside the partition or with an empty mask are passed
  // over.
  while (block < range_start && format->NextDefect(block, &start, &mask) &&
         start < range_start) {
    if (start < block) break;  // a layer that does not move forward ends the walk
    if (start >= p->start && start - p->start < p->length && mask != 0) {
      uint32_t l = start - p->start;
      // Only the defective blocks become allocated; the word's other blocks keep their state.
      BitmapSetWord(p, l, BitmapReadWord(p, l) & ~mask);
      DiagPrintf(v->trace, " defect at %u of %u sectors.\n", l, BitCount(mask));
      if (v->add_non_allocatable) v->add_non_allocatable(l, BitCount(mask));
      v->bitmap_dirty = true;
    }
    // At the largest block number, start + 1 would wrap to 0 and begin the walk again.
    if (start == 0xFFFFFFFFu) break;
    block = start + 1;
  }
  v->formatted_up_to = range_start;
  v->bg_format_dirty = true;
}

// Makes sure the format has passed the end of the word at pos before FindRun reads it. Progress
// already made is learned first, so new defects are in the bitmap in time. If there is none, a
// caller that may wait yields to the format and the next round learns what it achieved; other
// callers stop the search.
void PrepareWord(Search* s) {
  SpaceVolume* v = s->v;
  Partition* p = s->p;
  uint64_t e = s->pos + 32;
  if (e >= p->length || !v->format) return;
  uint64_t d = p->start + e;
  if (v->media_blocks <= kFormatTailBlocks) return;
  uint64_t limit = v->media_blocks - kFormatTailBlocks;
  while (d > v->formatted_up_to && d <= limit && !s->stop) {
    uint32_t range_start = v->format->FormatRangeStart();
    if (range_start > v->formatted_up_to) {
      LearnFormatProgress(v, p, v->format, range_start);
    } else if (s->may_wait) {
      DiagPrintf(v->trace, " +YieldToBackgroundFormat(%llu)\n", static_cast<unsigned long long>(d));
      v->format->YieldToBackgroundFormat(static_cast<uint32_t>(d));
      DiagPrintf(v->trace, " -YieldToBackgroundFormat(%llu)\n", static_cast<unsigned long long>(d));
      // A format that did not move while we waited will not move on another wait either.
      if (v->format->FormatRangeStart() <= v->formatted_up_to) {
        s->stop = true;
        ++*s->attempt;
      }
    } else {
      s->stop = true;
      ++*s->attempt;
    }
  }
}

// A block in use (or the end of the partition) ends the current run.
void EndRun(Search* s) {
  // With no run open there is nothing to end. Otherwise a caller accepting partial results takes
  // the shorter run as found, while one needing the full length drops it and searches on.
  if (s->run == 0) return;
  if (s->partial_ok) {
    s->found = true;
    s->stop = true;
  } else {
    s->run = 0;
  }
}

void Advance(Search* s, uint64_t next, int* wraps) {
  SpaceVolume* v = s->v;
  Partition* p = s->p;
  s->pos = next;
  // Callers wanting whole words without waiting do not go past the formatted area. The cursor
  // keeps its earlier value on this exit.
  if (s->whole_words && !s->may_wait && s->pos < p->length &&
      p->start + s->pos >= v->formatted_up_to) {
    s->stop = true;
    return;
  }
  if (s->pos >= p->length) {
    // A run never continues across the wrap: the blocks after the end are not the ones at the
    // start of the partition.
    EndRun(s);
    s->pos = 0;
    // The first wrap sends the search from the end to block 0, the second ends it. The blocks
    // behind the starting point are thus scanned again, which lets a run that straddles the
    // starting point be seen whole.
    if (++*wraps >= 2) s->stop = true;
  }
  uint32_t packet_blocks = std::max<uint32_t>(1, v->packet_blocks);
  // The cursor counts packets, not blocks, and rounds down, so the next search may begin slightly
  // before this position.
  p->cursor = static_cast<uint32_t>(s->pos / packet_blocks);
}

// One pass of the search from the cursor. Every step moves the position forward by at least
// one word and the second wrap stops it, so the search always ends.
void FindRun(Search* s) {
  Partition* p = s->p;
  uint32_t packet_blocks = std::max<uint32_t>(1, s->v->packet_blocks);
  s->pos = static_cast<uint64_t>(p->cursor) * packet_blocks;
  if (s->pos >= p->length) {
    s->pos = 0;
    p->cursor = 0;
  }
  int wraps = 0;
  PrepareWord(s);
  while (!s->stop && !s->found) {
    // Groups without a free block are passed over whole.
    if (!p->bitmap.empty() && p->group_free[s->pos / kGroupBits] == 0) {
      EndRun(s);
      if (s->found) break;
      Advance(s, (s->pos / kGroupBits + 1) * kGroupBits, &wraps);
      if (!s->stop) PrepareWord(s);
      continue;
    }
    uint32_t w = BitmapReadWord(p, static_cast<uint32_t>(s->pos));
    if (s->whole_words) {
      // ValidMask clears bits past the end, so a last word with fewer than 32 blocks never matches
      // here. The run grows by 32 and can exceed the need; AllocateRun trims it.
      if (w == 0xFFFFFFFFu) {
        if (s->run == 0) s->run_start = static_cast<uint32_t>(s->pos);
        s->run += 32;
        if (s->run >= s->need) {
          s->found = true;
          break;
        }
      } else {
        EndRun(s);
        if (s->found) break;
      }
    } else if (w == 0) {
      EndRun(s);
      if (s->found) break;
    } else {
      // Runs are tracked bit by bit and carry over from one word to the next, so free blocks at
      // the end of one word join those at the start of the following one.
      for (uint32_t i = 0; i < 32; ++i) {
        if (w & (1u << i)) {
          if (s->run == 0) s->run_start = static_cast<uint32_t>(s->pos + i);
          if (++s->run == s->need) {
            s->found = true;
            break;
          }
        } else {
          EndRun(s);
          if (s->found) break;
        }
      }
      if (s->found) break;
    }
    Advance(s, s->pos + 32, &wraps);
    if (!s->stop) PrepareWord(s);
  }
  // A stopped search can leave an open run that is too short. It survives for callers accepting
  // partial results and is cleared for the others.
  if (!s->found && !(s->partial_ok && s->run > 0)) s->run = 0;
}

}  // namespace

// Finds and takes blocks for the given bytes. Passing out_bytes also permits a shorter run; with
// null the full length is required. The outputs are written on success alone, and a request that
// needs no blocks returns false.
bool AllocateRun(SpaceVolume* v, Partition* p, uint32_t bytes, uint32_t* out_block,
                 uint32_t* out_bytes, uint32_t kind, bool whole_words, bool may_wait) {
  uint32_t block_size = std::max<uint32_t>(1, v->block_size);
  uint32_t packet_blocks = std::max<uint32_t>(1, v->packet_blocks);
  uint32_t need = BlocksFor(bytes, block_size);
  uint32_t attempt = 0;
  uint32_t restarts = 0;
  // Normally there are two attempts, the second after a flush that may free space. If another
  // thread takes the run before it is verified, the count starts over, up to the restart limit.
  while (need > 0 && attempt < 2) {
    ++attempt;
    if (attempt == 2 && !whole_words && v->busy_count == 0 && v->flush) v->flush();
    // Pulls the cursor back when it lies beyond the highest used block. With 32-block packets,
    // cursor 50 is block 1600; if the highest used block is 1000, the cursor becomes 31.
    if (v->highest_used_block < static_cast<uint64_t>(p->cursor) * packet_blocks)
      p->cursor = v->highest_used_block / packet_blocks;
    if (!whole_words && GetFree(v, p, kind) < need) continue;
    Search s{v, p, need, out_bytes != nullptr, whole_words, may_wait, &attempt};
    FindRun(&s);
    if (s.run == 0 || (out_bytes == nullptr && s.run < need)) continue;
    // Whole words may find more than was asked for; only the blocks granted are taken.
    uint32_t take = std::min(s.run, need);
    PartitionLock hold(p);
    // FindRun read the bitmap without the lock, so the run is checked again here. Check and
    // clearing share one lock hold; otherwise two callers could be granted the same blocks.
    if (BitmapAllFree(p, s.run_start, take)) {
      *out_block = s.run_start;
      // The grant is capped at the bytes asked for: three 2048-byte blocks for a 5000-byte request
      // give 5000, while a shorter run of two gives 4096.
      uint64_t granted = std::min<uint64_t>(static_cast<uint64_t>(take) * block_size, bytes);
      if (out_bytes) *out_bytes = static_cast<uint32_t>(granted);
      ChangeBits(p, s.run_start, take, false);
      if (granted > 0) v->bitmap_dirty = true;
      if (kind == kKindReserved) {
        Partition* c = CounterPartition(v, p);
        uint32_t n = BlocksFor(static_cast<uint32_t>(granted), block_size);
        if (c->reserved < n) {
          c->consumed += n - c->reserved;
          c->reserved = 0;
        } else {
          c->consumed += n;
          c->reserved -= n;
        }
      }
      // The lock is released before the callback, so run_taken does not run under it.
      hold.Unlock();
      if (v->run_taken) v->run_taken(s.run_start, take);
      return true;
    }
    // Someone took part of the run meanwhile: search again, but not without end.
    if (++restarts < kMaxVerifyRestarts) attempt = 0;
  }
  // Callers that may not wait get false without a media-full report.
  if (may_wait) Report(v, kOpResultMediaFull);
  return false;
}

bool CheckFreeSpace(SpaceVolume* v, uint32_t blocks) {
  if (!v->writable) return false;
  if (!v->read_only) {
    if (blocks == 0) return true;
    Partition* zero = FindPartition(v, 0);
    uint64_t f = zero ? GetFree(v, zero, kKindUnreserved) : 0;
    // The comparison is strict: with 10 blocks asked, 10 free are not enough and 11 are. Pending
    // frees are added if the free count alone falls short, as their bits are not set yet.
    if (f > blocks) return true;
    if (v->pending_frees) {
      uint64_t pending = 0;
      for (UDF_EXTENT_NODE* n = v->pending_frees; n; n = n->next)
        pending += BlocksFor(n->extent.Length(), std::max<uint32_t>(1, v->block_size));
      if (pending + f > blocks) return true;
    }
  }
  Report(v, kOpResultMediaFull);
  return false;
}

bool AcceptsWrites(const SpaceVolume* v) { return v->writable && !v->read_only; }

// Catches up with the format outside a search, using from in place of the volume's own format when
// given. Returns true if the formatted limit moved. Without partition 0 the limit still advances,
// but no defects are recorded.
bool SyncFormatProgress(SpaceVolume* v, FormatProgress* from) {
  FormatProgress* format = from ? from : v->format;
  if (!format || v->formatted_up_to == kFullyFormatted) return false;
  uint32_t range_start = format->FormatRangeStart();
  // Past the format's end there is nothing left to learn.
  if (v->media_blocks > kFormatTailBlocks)
    range_start = std::min(range_start, v->media_blocks - kFormatTailBlocks);
  if (range_start <= v->formatted_up_to) return false;
  if (Partition* p = FindPartition(v, 0)) {
    LearnFormatProgress(v, p, format, range_start);
  } else {
    v->formatted_up_to = range_start;
    v->bg_format_dirty = true;
  }
  return true;
}

// Takes ownership of the list. Nodes that are unallocated or embedded are freed at once; the
// others keep their order and go in front of those already pending.
void AddPendingFrees(SpaceVolume* v, UDF_EXTENT_NODE* list) {
  UDF_EXTENT_NODE* keep = nullptr;
  UDF_EXTENT_NODE** tail = &keep;
  while (list) {
    UDF_EXTENT_NODE* node = list;
    list = list->next;
    // Unlinking the node first keeps ExtentChainFree from following it into the rest of the list.
    node->next = nullptr;
    if (node->extent.Type() == kExtentUnallocated || node->extent.IsEmbedded()) {
      ExtentChainFree(node);
      continue;
    }
    *tail = node;
    tail = &node->next;
  }
  *tail = v->pending_frees;
  v->pending_frees = keep;
}

// Returns how many blocks changed from free to in use, taken from the drop in the free total.
// Marking 10 blocks of which 4 were already in use returns 6. A range past the end is cut, and an
// unknown partition or a start outside it gives 0.
uint32_t MarkInUse(SpaceVolume* v, uint16_t partition, uint32_t block, uint32_t count) {
  Partition* p = FindPartition(v, partition);
  if (!p || block >= p->length || count == 0) return 0;
  PartitionLock hold(p);
  const uint32_t before = p->free;
  ChangeBits(p, block, count, false);
  if (p->free == before) return 0;
  v->bitmap_dirty = true;
  return before - p->free;
}

void ReturnPendingFrees(SpaceVolume* v) {
  uint32_t block_size = std::max<uint32_t>(1, v->block_size);
  for (UDF_EXTENT_NODE* n = v->pending_frees; n; n = n->next) {
    // Extents with a negative or unknown partition have no bitmap to update; they are skipped here
    // but still freed with the list below.
    if (n->extent.partition < 0) continue;
    Partition* p = FindPartition(v, static_cast<uint16_t>(n->extent.partition));
    if (!p) continue;
    PartitionLock hold(p);
    ChangeBits(p, n->extent.block, BlocksFor(n->extent.Length(), block_size), true);
    v->bitmap_dirty = true;
  }
  ExtentChainFree(v->pending_frees);
  // The destructor frees this list as well, so the pointer must not keep the released chain.
  v->pending_frees = nullptr;
}

}  // namespace udf::rewrite
