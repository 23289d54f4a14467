// The tape handlers that move data and the tape: transfers with the write-behind queue of the
// drives that report the tape geometry page, positioning, filemarks, positions, partitions, the
// remaining capacity, the close of the medium and the TapeAlert post-processing.
#include <algorithm>

#include "devices/driver/driver.h"
#include "devices/driver/quirks.h"
#include "platform/core/bytes.h"
#include "platform/core/clock.h"

namespace devices {

using namespace edm;

namespace {

// Compares through CodeOf, so a handler can ask for one kind of failure without knowing the
// complete 16-bit status.
bool Is(DevStatus st, StatusCode c) { return CodeOf(st) == c; }

// The kinds of positioning: the request's seek modes.
constexpr uint8_t kSeekAbsolute = static_cast<uint8_t>(SeekMode::ABS);
// Block and filemark moves read the request's 32-bit value as a signed count: 0xFFFFFFFF means one
// back.
constexpr uint8_t kSeekBlocks = static_cast<uint8_t>(SeekMode::RLBK);
constexpr uint8_t kSeekFilemarks = static_cast<uint8_t>(SeekMode::RLFM);
constexpr uint8_t kSeekEndOfData = static_cast<uint8_t>(SeekMode::EOD);
constexpr uint8_t kSeekBeginning = static_cast<uint8_t>(SeekMode::BOT);

// Severity of the 64 TapeAlert flags: 3 critical, 2 warning, 1 information.
constexpr uint8_t kAlertSeverity[64] = {
    2, 2, 2, 3, 3, 3, 2, 2, 3, 1, 1, 1, 3, 3, 2, 3,  // 1-16
    2, 2, 1, 3, 2, 3, 3, 2, 2, 2, 2, 2, 2, 3, 3, 2,  // 17-32
    3, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 33-48
    2, 2, 2, 3, 3, 3, 3, 3, 3, 2, 2, 2, 1, 1, 1, 1,  // 49-64
};

// Mask bits of `n` blocks from block `from` of a request's 32-bit skip mask.
uint32_t MaskBits(uint32_t from, uint32_t n) {
  // Blocks 3 and 4, from = 3 and n = 2, give 0x18. Blocks from 32 on have no bit; stopping there
  // also keeps the shift within the width of the type.
  uint32_t m = 0;
  for (uint32_t i = from; i < from + n && i < 32; ++i) m |= 1u << i;
  return m;
}

}  // namespace

// The view wants a mutable pointer, so this const method casts the constness away, but it does
// nothing except read the name.
bool Driver::TapeVendorIs(std::string_view vendor) const {
  return DriverConfigView(const_cast<uint8_t*>(config_)).make_name() == vendor;
}

bool Driver::TapeProductIs(std::string_view product) const {
  return DriverConfigView(const_cast<uint8_t*>(config_)).model_name() == product;
}

// ---- Dispatch of the tape commands -----------------------------------------------------------

DevStatus Driver::TapeDispatch(Request* q) {
  auto v = q->view();
  const uint8_t command = v.command();
  // Copied before any command goes out, so the command layer works with the driver's present
  // setting.
  cmd_.tape.early_warning = early_warning_;
  switch (command) {
    case QOPENMEDIA: return TapeOpen(q);
    case QREOPENMEDIA: return TapeReopen(q);
    case QREAD: case QVERIFY: case QWRITE: return TapeTransfer(q);
    case QBULKERASE: return TapeBulkErase();
    case QPREFORMAT: {
      // The first argument is the mask of mode bits to keep and the second the bits to set. 0xE5
      // clears 0x1A, and 0x04 is then set for the preformat.
      DevStatus st = TapeGeometryModes(0xE5, 0x04);
      if (Failed(st)) return st;
      st = cmd_.Erase(false, true);
      return Failed(st) ? st : TapeWait();
    }
    case QFORMAT: {
      const uint32_t arg = v.value();
      // The low byte is the first track and the upper half the count: 0x00020003 formats tracks 3
      // and 4. Zero stands for the whole tape. The field is read here because set_value(1) below
      // overwrites it.
      uint32_t first = arg & 0xFF, count = arg >> 16;
      if (arg == 0) count = tape_.tracks;
      v.set_value(1);
      DevStatus st = TapeGeometryModes(0xE3, 0x02);
      return Failed(st) ? st : TapeEraseTracks(first, count, q);
    }
    case QRETENSION: return TapeRetension();
    case QESTIMATE:
      // TapeEstimate clears and fills kEstimateInfoSize bytes without checking, so a missing or
      // short buffer has to be refused here.
      return q->data && q->data_len >= kEstimateInfoSize ? TapeEstimate(q->data)
                                                         : MakeStatus(0x07, 1, kBadRequest);
    case QPARTITION: return TapeMakePartitions(static_cast<uint8_t>(v.address()));
    case QSELPARTITION: return TapeSelectPartition(static_cast<uint8_t>(v.address()));
    case QWRITEFILEMARK: return TapeWriteFilemarks(q);
    case QREMAININGCAP: {
      uint32_t maximum = 0, remaining = 0;
      DevStatus st = TapeRemainingCapacity(&maximum, &remaining);
      // Stored on failure as well; both values are then 0xFFFFFFFF.
      v.set_address(maximum);
      v.set_value(remaining);
      return st;
    }
    case QREADPOS: {
      uint32_t position = 0;
      uint8_t flags = 0;
      DevStatus st = TapeReadPosition(&position, &flags);
      // TapeReadPosition leaves its outputs alone when it fails, so the request then gets position
      // 0 and flags 0.
      v.set_address(position);
      v.set_seek_mode(flags);
      return st;
    }
    default:
      // The refused command code goes into the extended status, where the caller can find out what
      // was not handled.
      cmd_.set_extended_status(command);
      return 0x065A;
  }
}

// ---- Transfers -------------------------------------------------------------------------------

DevStatus Driver::TapeTransfer(Request* q) {
  auto v = q->view();
  const uint8_t command = v.command();
  // 0 is a read, 1 a write and 2 a verify; last_kind uses the same numbers.
  const uint8_t kind = command == QREAD ? 0 : command == QWRITE ? 1 : 2;
  const bool mark_bad = v.options() & MARK_BLOCK_BAD;
  if (tape_.geometry) {
    // Verification is a mode of the drive: switched on for a verify after other transfers and
    // off again for the next read or write.
    if ((kind == 2) != (tape_.last_kind == 2)) {
      // 0xBF keeps all bits but 0x40, the verify bit, which is then set or left clear.
      DevStatus st = TapeGeometryModes(0xBF, kind == 2 ? 0x40 : 0);
      if (Failed(st)) return st;
    }
    // Recorded after the switch succeeded. If the switch fails, the early return leaves the old
    // kind in place and the next transfer tries again.
    tape_.last_kind = kind;
    if (mark_bad) {
      DevStatus st = TapeGeometryModes(0xFF, 0x80);
      if (Failed(st)) return st;
    }
  }
  tape_.last_kind = kind;
  DevStatus st = TapeMove(q);
  if (tape_.geometry && mark_bad) {
    // Bit 0x80 is taken back even after a failed transfer, otherwise later requests would run with
    // it. A failure to do so is reported just when the transfer itself went well.
    DevStatus s = TapeGeometryModes(0x7F, 0);
    if (!Failed(st)) st = s;
  }
  if (kind == 1 && !Failed(st) && !tape_.geometry && write_space_ != 0) {
    // Counts the blocks that really moved, in kilobytes. The product is formed in 64 bits before
    // the division: 64 blocks of 32768 bytes add 2048.
    const uint32_t blocks = static_cast<uint32_t>(v.count() - v.count_left());
    tape_.written_kb += static_cast<uint32_t>(uint64_t{blocks} * tape_.block_size / 1024);
    // Passing the limit turns the result into 0x0762 although the blocks of this request were
    // moved. Clearing the counter starts a new allowance.
    if (tape_.written_kb > write_space_) {
      tape_.written_kb = 0;
      st = 0x0762;
    }
  }
  if (Failed(st)) {
    // After an error the place of the tape is in doubt, and with kUnknown a later seek cannot be
    // skipped as already done. A wrong block size in fixed-block mode additionally asks for a new
    // probe.
    tape_.position = TapeState::kUnknown;
    if (Is(st, kWrongBlockSize) && tape_.block_size != 0) tape_.probe = true;
  }
  // Failed writes go this way too, since earlier writes may still be held and have to be settled
  // with the right status.
  if (kind == 1 && tape_.geometry) return TapeWriteBehind(q, st);
  return st;
}

// The core of QREAD, QVERIFY and QWRITE: position, then move the blocks in pieces.
DevStatus Driver::TapeMove(Request* q) {
  auto v = q->view();
  const uint8_t command = v.command();
  const bool write = command == QWRITE;
  const bool mark_bad = v.options() & MARK_BLOCK_BAD;
  if (!write && !tape_.readable) return 0x0753;
  uint32_t start = v.address();
  // For these drives the request's address counts groups of `sectors` blocks while the tape is
  // positioned in blocks: address 10 with 32 sectors is block 320.
  if (tape_.geometry) start *= std::max<uint16_t>(tape_.sectors, 1);
  DevStatus st = TapeSeek(v.seek_mode(), start);
  if (Failed(st)) return st;

  const uint32_t bs = tape_.block_size;
  const uint16_t total = v.count();
  // Checked in 64 bits before any data command, because the pieces below are cut from this buffer
  // without further tests. In variable-block mode bs is 0 and the count is in bytes, so the factor
  // becomes 1.
  if (total != 0 && (!q->data || q->data_len < uint64_t{total} * std::max<uint32_t>(bs, 1)))
    return MakeStatus(0x07, 1, kBadRequest);
  // Variable-block mode: the request is one record of `count` bytes.
  if (bs == 0) {
    if (total == 0) return 0;
    std::span<uint8_t> data(q->data, std::min<uint32_t>(q->data_len, total));
    st = cmd_.ExecCdb(write ? cdb::Write6(false, total, 0) : cdb::Read6(false, total, 0), data);
    // The drive reports requested minus actual length. As a signed number it is positive for a
    // shorter record and negative for a longer one.
    const int32_t info = cmd_.sense_info_valid() ? static_cast<int32_t>(cmd_.sense_information()) : 0;
    // Asking for 1000 bytes of a 600-byte record gives 400: count_left becomes 400 and the read
    // succeeds. A longer record has a negative value and remains an error.
    if (!write && Is(st, kWrongBlockSize) && info > 0) {
      // A shorter record: its length is what was asked for less what is left.
      v.set_count_left(static_cast<uint16_t>(info));
      st = 0;
    } else if (Failed(st) && !Is(st, kNearEndOfMedia)) {
      // Capped at the request's size, as count_left may not exceed what was asked for. Without a
      // usable value the whole record counts as not moved.
      v.set_count_left(info > 0 ? static_cast<uint16_t>(std::min<int32_t>(info, total)) : total);
    } else {
      v.set_count_left(0);
    }
    // The near-end warning is dropped for reads, and for writes when early_warning_ is set; the
    // record did reach its destination.
    if (Is(st, kNearEndOfMedia) && (!write || early_warning_)) st = 0;
    if (!write && Is(st, kInvalidCommand)) st = 0x0753;
    if (!write && Is(st, kEndOfMedia)) st = 0x0784;
    // A record advances the position by one whatever its length. A failure advances it just when
    // part of the record moved.
    if (tape_.position != TapeState::kUnknown && (!Failed(st) || v.count_left() != total)) ++tape_.position;
    return st;
  }

  const uint32_t skipped = v.value();  // the caller's own marks
  // Starts from the caller's marks and gains the blocks that fail in this request, so that the
  // caller gets both back in one mask.
  uint32_t mask = skipped;
  uint32_t next = 0;   // the request's next block
  uint32_t bad = 0;    // blocks that failed with BAD_BLOCK
  DevStatus bad_status = 0;
  const bool exb2501 = TapeProductIs("EXB-2501");
  while (next < total) {
    // Splits the request into runs between marks. With total 5 and mask 0x04 the loop moves blocks
    // 0 and 1, steps over 2, then moves 3 and 4. Blocks from 32 on cannot be marked and count as
    // wanted.
    if (tape_.geometry) {
      // Marked blocks are not moved.
      while (next < total && next < 32 && (mask >> next) & 1) ++next;
      if (next >= total) break;
    }
    uint32_t piece = total - next;
    if (tape_.geometry) {
      uint32_t end = next + 1;
      while (end < total && !(end < 32 && (mask >> end) & 1)) ++end;
      piece = end - next;
    }
    piece = std::min<uint32_t>(piece, tape_.max_blocks);
    // A skipped mark or a bad block leaves the tape somewhere other than at the next block. While
    // runs follow each other directly the positions agree and no seek is issued.
    if (tape_.geometry && tape_.position != start + next) {
      st = TapeSeek(0, start + next);
      if (Failed(st)) break;
    }
    std::span<uint8_t> data(q->data + uint64_t{next} * bs, uint64_t{piece} * bs);
    const uint16_t n = static_cast<uint16_t>(piece);
    st = cmd_.ExecCdb(write ? cdb::Write6(true, n, bs) : cdb::Read6(true, n, bs), data);
    uint32_t not_moved = 0;
    // On failure the sense information gives the blocks left over. It is limited to the piece so
    // that `moved` cannot wrap; without valid information nothing is taken as moved.
    if (Failed(st)) not_moved = cmd_.sense_info_valid() ? std::min(cmd_.sense_information(), piece) : piece;
    // Halves the piece size and repeats the same blocks: a piece of 64 is retried as 32, then 16.
    // The smaller limit is kept in tape_ for later requests. At one block there is nothing left to
    // halve and the error stands.
    if (Is(st, kNoDmaBuffer) && piece > 1) {
      tape_.max_blocks = static_cast<uint16_t>(std::max<uint32_t>(tape_.max_blocks == 0xFFFF ? piece / 2 : tape_.max_blocks / 2, 1));
      continue;
    }
    // Writing zero filemarks makes the drive empty its buffer, so an error in the marked blocks
    // appears within this request.
    if (!Failed(st) && mark_bad) st = cmd_.WriteFilemarks(false, 0);
    if (Is(st, kNearEndOfMedia)) {
      // The residual count of this model is not used at the near-end warning; the piece is taken
      // as completely moved.
      if (exb2501) not_moved = 0;
      if (!write || early_warning_) st = 0;
    }
    const uint32_t moved = piece - not_moved;
    next += moved;
    v.set_count_left(static_cast<uint16_t>(total - next));
    if (tape_.position != TapeState::kUnknown) tape_.position += moved;
    // An odd number of blocks changes which half of a physical block comes next; an even number
    // leaves it as it was.
    if (moved & 1) tape_.parity = !tape_.parity;
    // A bad block need not end the request. A read marks it in the mask, and the scan at the top
    // of the loop passes it; a write that marks blocks bad steps over it by hand. A plain write
    // drops through and stops with the error.
    if (Is(st, kBadBlock) && tape_.geometry) {
      ++bad;
      bad_status = st;
      if (!write) mask |= MaskBits(next, 1);
      if (!write || mark_bad) {
        if (write) ++next;
        v.set_count_left(static_cast<uint16_t>(total - std::min<uint32_t>(next, total)));
        // Forces the seek before the next run, since the head's place after a bad block is not
        // known.
        tape_.position = TapeState::kUnknown;
        st = 0;
        continue;
      }
    }
    if (!write && Is(st, kInvalidCommand)) st = 0x0753;
    if (!write && Is(st, kEndOfMedia)) st = 0x0784;
    if (Failed(st)) break;
  }
  v.set_value(mask);
  if (!Failed(st) && bad != 0) {
    // Reached when no other error ended the loop. The bad-block status then stands unless the
    // retries bring the number of failures down to what the request tolerates.
    st = bad_status;
    if (command == QREAD && tape_.sectors > 1 && bad > v.rw_arg())
      st = TapeRetryBadBlocks(q, st, start, mask & ~skipped);
  }
  return st;
}

// Retries, one block at a time, the blocks of a segment read that failed in this request, until
// no more than the request tolerates are left.
DevStatus Driver::TapeRetryBadBlocks(Request* q, DevStatus st, uint32_t start, uint32_t failing) {
  auto v = q->view();
  // Set in the request itself, so the option is still there when the caller gets it back.
  v.set_options(v.options() | PERFORM_RETRYS);
  uint32_t mask = v.value();
  uint32_t failed = 0;
  const uint32_t limit = std::min<uint32_t>(v.count(), 32);
  for (uint32_t i = 0; i < limit; ++i) failed += (failing >> i) & 1;
  const uint32_t bs = tape_.block_size;
  // Stops as soon as enough blocks are recovered: with five failures and a tolerance of three, two
  // successful reads suffice and the rest stay marked.
  for (uint32_t i = 0; i < limit && failed > v.rw_arg(); ++i) {
    if (!((failing >> i) & 1)) continue;
    // The 1 bit lets the locate return before the tape has arrived, which is why TapeWait comes
    // before the read.
    DevStatus s = cmd_.Locate(4 | 1, start + i, 0);
    if (!Failed(s)) s = TapeWait();
    if (!Failed(s)) s = cmd_.ExecCdb(cdb::Read6(true, 1, bs), std::span<uint8_t>(q->data + uint64_t{i} * bs, bs));
    tape_.position = TapeState::kUnknown;
    if (!Failed(s)) {
      // A recovered block loses its mark, its data now being in its own slot of the caller's
      // buffer.
      mask &= ~(1u << i);
      --failed;
    } else if (!Is(s, kBadBlock)) {
      // Another kind of error ends the retries. The mask is stored first so that blocks recovered
      // so far are not reported as bad.
      v.set_value(mask);
      return s;
    }
  }
  v.set_value(mask);
  return failed <= v.rw_arg() ? 0 : st;
}

// The write-behind of the drives with the geometry page: a write followed by another write is
// held (IN_PROGRESS) until the drive's buffer has taken its blocks; otherwise the drive's buffer
// is drained and every held write is settled.
DevStatus Driver::TapeWriteBehind(Request* q, DevStatus st) {
  auto v = q->view();
  // `pending` counts the blocks sent to the drive by writes that have not been settled, this one
  // included.
  tape_.pending += static_cast<uint32_t>(v.count() - v.count_left());
  // Completes held writes, oldest first, while `ready(count)` says their blocks are taken.
  auto complete_held = [&](auto ready) {
    // held_ is shared and guarded by queue_mu_. The loop stops at the first write that is not
    // ready, so completions keep the order in which the writes were issued.
    std::lock_guard<std::mutex> l(queue_mu_);
    while (!held_.empty() && ready(held_.front()->view().count())) {
      Request* h = held_.front();
      held_.erase(held_.begin());
      // Limited to what is pending, as the unsigned counter would otherwise wrap.
      tape_.pending -= std::min<uint32_t>(tape_.pending, h->view().count());
      h->view().set_count_left(0);
      ApplyStatus(h, 0, 0);
      Complete(h);
    }
  };
  auto hold_if_followed = [&]() {
    Request* f = FollowingRequest();
    if (!f || f->view().command() != QWRITE || abort_.load() != 0) return false;
    // The oldest write completes once the pending blocks exceed its own by the drive's limit: with
    // a limit of 64 and a write of 32 blocks that is at 96.
    complete_held([&](uint32_t count) { return tape_.pending >= tape_.limit + count; });
    // Taken after complete_held has released it; the mutex is not recursive, so holding it across
    // that call would deadlock.
    std::lock_guard<std::mutex> l(queue_mu_);
    held_.push_back(q);
    return true;
  };
  if (!Failed(st)) {
    // The request now belongs to held_ and must not be completed by the caller. A later write or a
    // drain does that.
    if (hold_if_followed()) return IN_PROGRESS;
    // Drain: poll the drive's buffer until it is empty.
    int polls_with_blocks = 0;
    for (;;) {
      TapePosition pos;
      DevStatus s = cmd_.ReadPosition(true, &pos);
      if (Failed(s)) {
        st = s;
        break;
      }
      // What is pending but no longer in the drive's buffer is on tape. With 96 pending and 32
      // buffered, two held writes of 32 complete: 96 - 32 covers the first, and 64 - 32 then
      // covers the second.
      complete_held([&](uint32_t count) {
        return tape_.pending >= pos.in_buffer && tape_.pending - pos.in_buffer >= count;
      });
      if (pos.in_buffer == 0) return TapeSettle(q, st, tape_.pending);
      // Blocks that remain at the second poll may be waiting for more data, so zero filemarks push
      // them out. The exact comparison sends this once per drain.
      if (++polls_with_blocks == 2) {
        s = cmd_.WriteFilemarks(true, 0);
        if (Failed(s)) {
          st = s;
          break;
        }
      }
      cmd_.Sleep(100);
      // A write may have been queued during the sleep. In that case the drain ends and this
      // request is held after all.
      if (hold_if_followed()) return IN_PROGRESS;
    }
  }
  // After an error the drive is asked how much is still buffered; the difference is what reached
  // the tape. If that query fails as well, nothing is assumed written.
  TapePosition pos;
  uint32_t written = 0;
  if (!Failed(cmd_.ReadPosition(true, &pos)) && tape_.pending > pos.in_buffer)
    written = tape_.pending - pos.in_buffer;
  return TapeSettle(q, st, written);
}

// Settles the held writes and this one after a drain: the written blocks go to the oldest
// first; the first write they do not cover takes the status, every later one ERROR_PENDING.
// Returns this request's answer.
DevStatus Driver::TapeSettle(Request* q, DevStatus st, uint32_t written) {
  std::vector<Request*> all;
  {
    // The list is taken over in one swap, so the lock is not held while the loop below sends
    // commands to the drive.
    std::lock_guard<std::mutex> l(queue_mu_);
    all.swap(held_);
  }
  // This request is the newest and goes last, which makes the loop hand out written blocks in the
  // order they were sent.
  all.push_back(q);
  const uint32_t sectors = std::max<uint16_t>(tape_.sectors, 1);
  bool failed = false;
  DevStatus answer = st;
  for (Request* x : all) {
    auto xv = x->view();
    DevStatus xs = 0;
    // After the first uncovered write nothing later can be on tape, so all of these get 0x0767 and
    // have their first `sectors` blocks marked.
    if (failed) {
      xs = 0x0767;
      xv.set_count_left(0);
      xv.set_value(xv.value() | MaskBits(0, sectors));
    } else if (xv.count() <= written) {
      // The write is covered: its blocks are taken off the budget. This request keeps the status
      // it came with, a held one succeeds.
      written -= xv.count();
      xv.set_count_left(0);
      xs = x == q ? st : 0;
    } else {
      // The first unwritten block: the written blocks counted over the blocks not skipped.
      uint32_t mask = xv.value(), block = 0, left = written;
      // With mask 0x02 and two written blocks, blocks 0 and 2 use up the budget and block 1 is
      // stepped over, so the first unwritten block is 3.
      while (block < 32 && (left > 0 || ((mask >> block) & 1))) {
        if (!((mask >> block) & 1)) --left;
        ++block;
      }
      // Progress is told through the mask here, not through count_left: the bits from the first
      // unwritten block on are set.
      xv.set_count_left(0);
      xv.set_value(mask | MaskBits(block, sectors));
      xs = Failed(st) ? st : MakeStatus(0x07, 0, kErrorPending);
      // With one sector per group a bad block can be passed: the tape moves to 80 beyond the
      // request's address, and success is reported as 0x0745 with one block left. If the move
      // fails, the original error stays.
      if (Is(st, kBadBlock) && sectors == 1) {
        DevStatus s = cmd_.Locate(0, xv.address() + 80, 0);
        if (!Failed(s)) s = TapeWait();
        if (!Failed(s)) {
          xv.set_count_left(1);
          xs = 0x0745;
        }
      }
      written = 0;
      // Sends the remaining requests into the first branch.
      failed = true;
    }
    // Held writes are completed here under the queue lock. This request is not: its status is
    // returned, and completing it is up to the caller.
    if (x != q) {
      std::lock_guard<std::mutex> l(queue_mu_);
      ApplyStatus(x, xs, 0);
      Complete(x);
    } else {
      answer = xs;
    }
  }
  tape_.pending = 0;
  // The drive may have stopped short of the blocks sent, so the next access has to seek.
  tape_.position = TapeState::kUnknown;
  return answer;
}

// ---- Positioning -----------------------------------------------------------------------------

DevStatus Driver::TapeReadDensity() {
  std::vector<uint8_t> m;
  DevStatus st;
  // Decides what an absolute seek can rely on. With the position page, bit 0x80 in its byte 2
  // switches to logical positions. Otherwise the density is taken from the block descriptor for
  // later address translation. m[3] is the descriptor's length, so the page starts at 4 + m[3].
  if (tape_.position_page) {
    st = cmd_.ModeSense6(0x0F, &m);
    if (!Failed(st) && m.size() > 4u + m[3] + 2 && (m[4 + m[3] + 2] & 0x80))
      tape_.position_mode = TapeState::kReadPosition;
    return st;
  }
  st = cmd_.ModeSense6(0x00, &m);
  if (!Failed(st) && m.size() >= 12 && m[3] >= 8) tape_.density = m[4];
  return st;
}

// Moves the tape and keeps `position` and `parity` in step with it, falling back to kUnknown
// whenever the resulting place cannot be known. An absolute seek tries the locate forms in turn
// and remembers in position_mode which ones the drive refused.
DevStatus Driver::TapeSeek(uint8_t kind, uint32_t value) {
  DevStatus st = 0;
  const bool onstream = TapeVendorIs("OnStream");
  auto space_blocks = [&](int32_t n) {
    DevStatus s = cmd_.Space(0, n);
    // The parity test also works for negative counts: -3 & 1 is 1.
    if (n & 1) tape_.parity = !tape_.parity;
    if (tape_.position != TapeState::kUnknown && !Failed(s)) tape_.position += n;
    else tape_.position = TapeState::kUnknown;
    return s;
  };
  switch (kind) {
    case kSeekAbsolute: {
      // Sequential transfers on these drives come through here with the tape already in place, so
      // no command is needed.
      if (tape_.geometry && tape_.position == value) return 0;
      // Forgotten before the first command goes out; an early return then cannot leave the old
      // position behind.
      tape_.position = TapeState::kUnknown;
      st = TapeReadDensity();
      if (Failed(st)) return st;
      if (tape_.position_mode == TapeState::kReadPosition) {
        st = cmd_.Locate(onstream ? 4 : 0, value, 0);
        // A refused command moves on to the next form within this same call, and since the mode is
        // stored, later seeks start there.
        if (Is(st, kInvalidCommand)) {
          tape_.position_mode = TapeState::kDeviceAddress;
        } else {
          if (onstream && !Failed(st)) st = TapeWait();
          if (!Failed(st)) {
            tape_.position = value;
            tape_.parity = false;
          }
          break;
        }
      }
      uint32_t address = value;
      bool odd = false;
      // The drive's own address can cover two of the request's blocks. `odd` says that the wanted
      // one is the second.
      if (tape_.translate) {
        const TapeDriveAddress a = TapeBlockToDrive(value, tape_.density, tape_.block_size, tape_.variant);
        address = a.address;
        odd = a.odd;
      }
      if (tape_.position_mode == TapeState::kDeviceAddress) {
        st = cmd_.Locate(4, address, 0);
        if (Is(st, kInvalidCommand)) tape_.position_mode = TapeState::kVendor;
      }
      // Tested right after the device-address form, so a drive that has just refused it gets the
      // vendor command at once.
      if (tape_.position_mode == TapeState::kVendor) st = cmd_.ExecCdb(cdb::TapeSeekBlock(address), {});
      if (tape_.position_mode == TapeState::kNoPosition) return MakeStatus(0x0C, 1, kBadRequest);
      if (Failed(st)) break;
      // For an odd block 101 the locate lands on 100, and the single-block space then brings the
      // position to 101 and sets the parity.
      tape_.position = value - (odd ? 1 : 0);
      tape_.parity = false;
      if (odd) st = space_blocks(1);
      break;
    }
    case kSeekBlocks: {
      const int32_t n = static_cast<int32_t>(value);
      // A drive with logical positions gets any other relative move as an absolute one: at block
      // 500, -20 becomes a seek to 480. A single step forward is cheaper as a space command.
      if (tape_.position_mode != TapeState::kReadPosition || n == 1) {
        st = space_blocks(n);
        break;
      }
      uint32_t here = 0;
      uint8_t flags = 0;
      st = TapeReadPosition(&here, &flags);
      if (Failed(st)) return st;
      // Negated in 64 bits, because the lowest 32-bit value has no positive counterpart. A move to
      // before block 0 is refused without touching the tape.
      if (n < 0 && static_cast<uint32_t>(-static_cast<int64_t>(n)) > here) return 0x0C5A;
      return TapeSeek(kSeekAbsolute, here + static_cast<uint32_t>(n));
    }
    case kSeekFilemarks:
      st = cmd_.Space(1, static_cast<int32_t>(value));
      // How many blocks were passed on the way to the filemark is not reported, so the position is
      // lost.
      tape_.position = TapeState::kUnknown;
      tape_.parity = false;  // a filemark fills the rest of its physical block
      break;
    case kSeekEndOfData:
      st = cmd_.Space(3, 0);
      tape_.position = TapeState::kUnknown;
      if (Is(st, kInvalidCommand)) {
        // Drives without the end-of-data form: step over the blocks and filemarks until the
        // move fails at the blank tape.
        do st = cmd_.Space(0, 1);
        while (!Failed(st) || Is(st, kFilemarkEncountered));
        // Blank tape is where the data ends, so this error is the goal of the search.
        if (Is(st, kBlankBlock)) st = 0;
      }
      break;
    case kSeekBeginning:
      st = cmd_.Rewind(false);
      if (!Failed(st)) {
        tape_.position = 0;
        tape_.parity = false;
      }
      break;
    default: break;
  }
  // The near-end warning matters to transfers; a move that reached its target counts as done.
  if (Is(st, kNearEndOfMedia)) st = 0;
  return st;
}

// Asks for the position in the form position_mode names and steps down one form whenever the drive
// refuses it; the last resort is the driver's own count. The flags are 8 for logical positions and
// 9 for the other forms.
DevStatus Driver::TapeReadPosition(uint32_t* position, uint8_t* flags) {
  if (!tape_.geometry) {
    DevStatus st = TapeReadDensity();
    if (Failed(st)) return st;
  }
  DriverConfigView c(config_);
  // This model goes straight to the driver's own count.
  if (Exabyte8mmModel(c.make_name(), c.model_name()) == 8200) tape_.position_mode = TapeState::kNoPosition;
  uint32_t raw = tape_.position;
  bool physical = false;
  // Inside the switch, `continue` restarts this loop with the newly chosen mode, while `break`
  // just leaves the switch with `done` set.
  for (bool done = false; !done;) {
    DevStatus st = 0;
    switch (tape_.position_mode) {
      case TapeState::kReadPosition: {
        TapePosition p;
        st = cmd_.ReadPosition(true, &p);
        // In partition 1 the unknown position can be cured: a locate far beyond the data runs into
        // blank tape, after which the second query is worth making.
        if (!Failed(st) && p.position == kPositionUnknown && p.partition == 1 && TapeVendorIs("TANDBERG") &&
            Is(cmd_.Locate(0, 0xFFFFFF, 0), kBlankBlock))
          st = cmd_.ReadPosition(true, &p);
        // The device-address form is tried when the command is refused or the answer is unknown.
        // Drives with the position page keep their mode and return what they gave.
        if ((Is(st, kInvalidCommand) || (!Failed(st) && p.position == kPositionUnknown)) && !tape_.position_page) {
          tape_.position_mode = TapeState::kDeviceAddress;
          continue;
        }
        if (Failed(st)) return st;
        raw = p.position;
        done = true;
        break;
      }
      case TapeState::kDeviceAddress: {
        TapePosition p;
        st = cmd_.ReadPosition(false, &p);
        // Drives that know neither form have the vendor's block address command.
        if (Is(st, kInvalidCommand)) {
          tape_.position_mode = TapeState::kVendor;
          continue;
        }
        if (Failed(st)) return st;
        raw = p.position;
        // Marks the number as a drive address, which the translation below turns into a block
        // number.
        physical = true;
        done = true;
        break;
      }
      case TapeState::kVendor:
        st = cmd_.ReadBlockAddress(&raw);
        if (Is(st, kInvalidCommand)) {
          tape_.position_mode = TapeState::kNoPosition;
          // The vendor command may have left something in `raw`, so the tracked position is put
          // back before the last pass.
          raw = tape_.position;
          continue;
        }
        if (Failed(st)) return st;
        physical = true;
        done = true;
        break;
      default:
        raw = tape_.position;
        done = true;
        break;
    }
  }
  // An address of a two-block unit is ambiguous; the tracked parity tells which of the two blocks
  // is meant.
  if (physical && tape_.translate && raw != kPositionUnknown)
    raw = TapeDriveToBlock(raw, tape_.parity, tape_.density, tape_.block_size, tape_.variant).block;
  // The internal position stays in blocks and the caller gets groups: 320 with 32 sectors is
  // returned as 10. The unknown marker is not divided, as that would make it look like a real
  // place.
  tape_.position = raw;
  if (tape_.geometry && raw != kPositionUnknown) raw /= std::max<uint16_t>(tape_.sectors, 1);
  *position = raw;
  *flags = tape_.position_mode == TapeState::kReadPosition ? 8 : 9;
  return 0;
}

// ---- Filemarks, partitions, capacity ---------------------------------------------------------

DevStatus Driver::TapeWriteFilemarks(Request* q) {
  auto v = q->view();
  uint16_t count = v.count();
  // Drives before SCSI-3 write one filemark whatever the count.
  if ((DriverConfigView(config_).drive_mode() & 7) < 3 && count > 1) count = 1;
  DevStatus st = cmd_.WriteFilemarks(false, count);
  // The filemarks not written, capped at the count. Without valid information zero is reported.
  const uint32_t left = Failed(st) && cmd_.sense_info_valid() ? std::min<uint32_t>(cmd_.sense_information(), count) : 0;
  v.set_count_left(static_cast<uint16_t>(left));
  // Filemarks take up positions like blocks do.
  if (tape_.position != TapeState::kUnknown) tape_.position += count - left;
  tape_.parity = false;
  if (Is(st, kFilemarkEncountered)) st = 0x2E62;
  if (Is(st, kNearEndOfMedia) && early_warning_) st = 0;
  return st;
}

DevStatus Driver::TapeSelectPartition(uint8_t p) {
  // Comes before the comparison with the current partition, so a success leaves the tape at a
  // beginning even if no switch is needed.
  DevStatus st = cmd_.Rewind(false);
  if (Failed(st)) return st;
  tape_.position = 0;
  tape_.parity = false;
  if (p == tape_.partition) return 0;
  switch (tape_.partition_mode) {
    case TapeState::kPartitionCommand:
      if (tape_.partitions > 1) st = cmd_.ExecCdb(cdb::TapePartition(p == 1 ? 6 : 10), {});
      break;
    case TapeState::kPartitionPage: {
      bool refused = true;
      // Where logical positions work, a locate can change the partition by itself. An empty
      // partition answers with blank tape, which still means the switch took place.
      if (tape_.position_mode == TapeState::kReadPosition && (!cmd_.quirk_any(quirk::kTape10) || tape_.atapi)) {
        st = cmd_.Locate(2, 0, p);
        if (Is(st, kBlankBlock)) st = 0;
        refused = Failed(st);
      }
      if (refused) {
        std::vector<uint8_t> m;
        st = cmd_.ModeSense6(0x10, &m);
        if (Failed(st)) return st;
        const size_t page = 4 + m[3];
        if (m.size() < page + 4) return MakeStatus(0x25, 1, kInvalidCommand);
        // Bit 0x40 of byte 2 asks for the change and byte 3 names the partition; the other bytes
        // of the page go back as they were read.
        m[page + 2] |= 0x40;
        m[page + 3] = p;
        st = cmd_.ModeSelect6(m);
      }
      break;
    }
    default: return 0x255A;
  }
  // Recorded after success, so a failed switch leaves the old number for the next comparison.
  if (!Failed(st)) tape_.partition = p;
  return st;
}

DevStatus Driver::TapeMakePartitions(uint8_t n) {
  DevStatus st = cmd_.Rewind(false);
  if (Failed(st)) return st;
  tape_.position = 0;
  switch (tape_.partition_mode) {
    case TapeState::kPartitionCommand: st = cmd_.ExecCdb(cdb::TapePartition(n > 1 ? 10 : 2), {}); break;
    case TapeState::kPartitionPage: st = TapePartitionPage(n); break;
    default: return 0x245A;
  }
  if (Failed(st)) return st;
  tape_.partitions = n;
  // New partitions always leave the tape in the first one.
  tape_.partition = 0;
  if (tape_.capacity_method == TapeState::kCapacityInSense) {
    uint32_t maximum = 0, remaining = 0;
    // A failure to read the capacity is ignored: the partitions exist by now, and the old figure
    // is kept.
    if (!Failed(TapeRemainingCapacity(&maximum, &remaining))) tape_.capacity_mb = maximum;
  }
  return 0;
}

DevStatus Driver::TapePartitionPage(uint8_t n) {
  std::vector<uint8_t> m;
  DevStatus st = cmd_.ModeSense6(0x11, &m);
  if (Failed(st)) return st;
  const size_t page = 4 + m[3];
  // The page stores the partitions beyond the first, so n = 2 becomes 1. n = 0 would wrap to 255
  // and is refused together with a page that is too short.
  if (m.size() < page + 8 || n == 0) return MakeStatus(0x24, 1, kInvalidCommand);
  const uint8_t wanted = static_cast<uint8_t>(n - 1);
  // The tape is already divided as requested, and no mode select is sent.
  if (m[page + 3] == wanted) return 0;
  const uint8_t flags = m[page + 4];
  // The page's own length may promise more than the reply contains, so the end is limited to the
  // bytes received.
  const size_t page_end = std::min<size_t>(m.size(), page + 2 + m[page + 1]);
  // SDP: the drive sizes the partitions itself.
  std::vector<uint8_t> sdp = m;
  sdp[page + 3] = wanted;
  sdp[page + 4] = static_cast<uint8_t>((flags & 0x1F) | 0x40);
  std::fill(sdp.begin() + static_cast<ptrdiff_t>(page + 8), sdp.begin() + static_cast<ptrdiff_t>(page_end), 0);
  st = cmd_.ModeSelect6(sdp);
  DriverConfigView c(config_);
  const bool exabyte = Exabyte8mmModel(c.make_name(), c.model_name()) != 0 ||
                       ExabyteHalfInchModel(c.make_name(), c.model_name()) != 0;
  // These drives may refuse the page because of the density in the block descriptor. A second try
  // uses 140, or 39 for a page of 134 bytes or more; if that fails too, the previous density is
  // sent back.
  if (exabyte && (Is(st, kInvalidMedia) || Is(st, kInvalidCommand))) {
    const uint8_t density = sdp[4];
    sdp[4] = m[page + 1] < 134 ? 140 : 39;
    st = cmd_.ModeSelect6(sdp);
    if (Failed(st)) {
      sdp[4] = density;
      cmd_.ModeSelect6(sdp);
    }
  }
  bool changed = false;
  if (!Failed(st)) {
    std::vector<uint8_t> after;
    // An accepted mode select is no proof that the drive acted on it, so the page is read again
    // and its count compared. Without a match the next method is tried.
    changed = !Failed(cmd_.ModeSense6(0x11, &after)) && after.size() > page + 3 && after[page + 3] == wanted;
  }
  if (changed) return 0;
  // IDP: sizes in megabytes, a partition 1 of 32 MB.
  std::vector<uint8_t> idp = m;
  idp[page + 3] = wanted;
  idp[page + 4] = static_cast<uint8_t>((flags & 0x07) | 0x30);
  // Offset 8 holds the size of partition 0 and offset 10 that of partition 1; the page must reach
  // that far before the size is written.
  if (n > 1 && page_end >= page + 12) platform::PutBe16(idp.data(), page + 10, 32);
  st = cmd_.ModeSelect6(idp);
  if (!Failed(st)) return st;
  // FDP: the drive's fixed partitions.
  std::vector<uint8_t> fdp = m;
  // Starts from the page as first read, like the two attempts before it, so that none of their
  // flags or sizes carry over.
  fdp[page + 3] = wanted;
  fdp[page + 4] = static_cast<uint8_t>(n > 1 ? flags | 0x80 : flags);
  if (TapeVendorIs("TANDBERG")) fdp[4] = 0;
  return cmd_.ModeSelect6(fdp);
}

DevStatus Driver::TapeRemainingCapacity(uint32_t* maximum, uint32_t* remaining) {
  DevStatus st = 0;
  uint32_t max = 0, rem = 0;
  switch (tape_.capacity_method) {
    case TapeState::kCapacityPage: {
      // The tape capacity log page counts kilobytes.
      std::vector<uint8_t> r;
      st = cmd_.LogSense(0x31, &r);
      if (!Failed(st) && r.size() >= 28) {
        // Kilobytes to megabytes: 4096000 becomes 4000. A reply below 28 bytes leaves both values
        // at 0.
        max = platform::GetBe32(r.data(), 24) / 1024;
        rem = platform::GetBe32(r.data(), 8) / 1024;
      }
      break;
    }
    case TapeState::kCapacityInSense: {
      // The sense data count units of 256 KB.
      std::vector<uint8_t> s;
      st = cmd_.RequestSense(&s);
      max = tape_.capacity_mb;
      // Four units of 256 KB make a megabyte, so 400 units are 100. This method reports no
      // maximum, which is why the stored capacity is used above.
      if (!Failed(st)) rem = platform::GetBe16(s.data(), 23) / 4u;
      break;
    }
    default: st = 0x001A; break;
  }
  if (Failed(st)) {
    *maximum = *remaining = 0xFFFFFFFF;
    return st;
  }
  DriverConfigView c(config_);
  if (Exabyte8mmModel(c.make_name(), c.model_name()) == 8900) rem *= 16;
  if (TapeVendorIs("HP") && (TapeProductIs("HP35470A") || TapeProductIs("HP35480A") ||
                             TapeProductIs("C1537A") || TapeProductIs("C1533A"))) {
    // Scales by 1.22 in whole numbers, multiplying before dividing: 1000 becomes 1220.
    max = max * 122 / 100;
    rem = rem * 122 / 100;
  }
  // Keeps the maximum from falling below the remaining capacity when the two come from different
  // sources.
  max = std::max(max, rem);
  // Away from the end of data the remaining capacity is only an estimate: it is negated.
  if (!eod_flag_) rem = static_cast<uint32_t>(-static_cast<int32_t>(rem));
  *maximum = max;
  *remaining = rem;
  return 0;
}

// ---- Close and post-processing ---------------------------------------------------------------

DevStatus Driver::TapeCloseMedia(uint16_t options) {
  const bool async = options & ASYNC_CLOSEMEDIA;
  const bool eject = options & EJECT_MEDIA;
  // An earlier asynchronous close has done the work; just an eject still needs commands.
  if (tape_.async_closed && !eject) return 0;
  DevStatus st = cmd_.TestUnitReady();
  if (Failed(st)) return st;
  // The medium is left in partition 0, so the next open does not begin in another one.
  if (tape_.partition != 0) {
    st = TapeSelectPartition(0);
    if (Failed(st)) return st;
  }
  cmd_.PreventAllow(0);
  DriverConfigView c(config_);
  // For these drives the load command stands in for the rewind, and the TapeAlert step below is
  // not run.
  if (IsViper(c.make_name(), c.model_name())) {
    tape_.async_closed = async;
    return cmd_.LoadUnload(async, false, false);
  }
  const bool immediate = async && !cmd_.quirk_any(quirk::kNoImmediate);
  st = cmd_.Rewind(immediate);
  tape_.position = 0;
  // Has to come before the eject, while the drive can still report on this medium.
  st = TapeAfter(QCLOSEMEDIA, st);
  cmd_.PreventAllow(0);
  if (eject) {
    DevStatus s = cmd_.LoadUnload(tape_.geometry, false, false);
    // An eject error is returned just when the rewind succeeded; the earlier failure tells more.
    if (!Failed(st)) st = s;
  }
  tape_.async_closed = async && !Failed(st);
  return st;
}

DevStatus Driver::TapeAfter(uint8_t command, DevStatus st) {
  const bool page34 = command == QOPENMEDIA && tape_.page34;
  // Without either log page there is nothing to read and the status passes through unchanged.
  if (!tape_.tape_alert && !page34) return st;
  uint8_t first = 0, second = 0;
  DevStatus alert = 0;
  auto add = [&](uint8_t flag) {
    if (!first) first = flag;
    else if (!second) second = flag;
  };
  if (tape_.tape_alert) {
    std::vector<uint8_t> r;
    if (!Failed(cmd_.LogSense(0x2E, &r)) && r.size() >= 4) {
      // The page length excludes the 4-byte header. It is cut to the reply so that the walk stays
      // inside the buffer.
      const size_t end = std::min<size_t>(r.size(), 4u + platform::GetBe16(r.data(), 2));
      int first_severity = 0, second_severity = 0;
      // A parameter is a 4-byte header with its value length in the last byte, followed by the
      // value; at + 5 makes sure that the first value byte exists.
      for (size_t at = 4; at + 5 <= end; at += 4u + r[at + 3]) {
        const uint16_t flag = platform::GetBe16(r.data(), at);
        // Skips numbers outside 1 to 64, parameters without a value and flags that are not raised.
        // The range check also protects the table index below.
        if (flag < 1 || flag > 64 || r[at + 3] < 1 || !(r[at + 4] & 1)) continue;
        if (flag == 11) alert = 0x0153;
        if (flag == 13 || flag == 14) alert = 0x0158;
        const int severity = kAlertSeverity[flag - 1];
        // Keeps the two gravest flags, with the earlier one winning a tie for first place. Flags
        // 1, 4 and 20 have severities 2, 3 and 3: 4 displaces 1, then 20 replaces it in second
        // place, giving an extended status of 0x10414.
        if (severity > first_severity) {
          second = first;
          second_severity = first_severity;
          first = static_cast<uint8_t>(flag);
          first_severity = severity;
        } else if (severity > second_severity) {
          second = static_cast<uint8_t>(flag);
          second_severity = severity;
        }
      }
    }
  }
  if (page34) {
    std::vector<uint8_t> r;
    // These values begin at 128 and cannot be confused with the 64 flags. `add` uses a free slot
    // and drops the value if both are taken.
    if (!Failed(cmd_.LogSense(0x34, &r)) && r.size() > 5)
      add(r[5] == 1 ? 128 : r[5] == 2 ? 135 : r[5] == 3 ? 132 : 136);
  }
  if (first) cmd_.set_extended_status(0x10000u | first << 8 | second);
  // The command's own failure takes precedence; the alert status can just replace a success.
  return Failed(st) ? st : alert;
}

// ---- Media operations of the geometry drives -------------------------------------------------

DevStatus Driver::TapeGeometryModes(uint8_t keep, uint8_t set) {
  // Changes byte 15 of page 0x2B by reading the page, computing (old & keep) | set, and writing
  // everything back. The other geometry values therefore survive a mode change.
  std::vector<uint8_t> m;
  DevStatus st = cmd_.ModeSense6(0x2B, &m);
  if (Failed(st)) return st;
  const size_t page = 4 + m[3];
  if (m.size() < page + 16) return MakeStatus(0x2B, 1, kInvalidCommand);
  m[page + 15] = static_cast<uint8_t>((m[page + 15] & keep) | set);
  return cmd_.ModeSelect6(m);
}

DevStatus Driver::TapeWait() { return cmd_.WaitUnitReady(0, 0); }

DevStatus Driver::TapeEraseTracks(uint32_t first, uint32_t count, Request* q) {
  const uint32_t per_track = uint32_t{tape_.segments} * std::max<uint16_t>(tape_.sectors, 1);
  for (uint32_t track = first; track < first + count; ++track) {
    // Progress is visible in the request as a segment number, while the seek wants blocks. With 20
    // segments of 32 sectors, track 2 is segment 40 and block 1280. Callers that have no request
    // pass null.
    if (q) q->view().set_address(track * tape_.segments);
    DevStatus st = TapeSeek(kSeekAbsolute, track * per_track);
    if (!Failed(st)) st = cmd_.Erase(false, true);
    if (!Failed(st)) st = TapeWait();
    // Cleared before the status is examined, so an error return does not leave a stale position.
    tape_.position = TapeState::kUnknown;
    if (Failed(st)) return st;
  }
  return 0;
}

DevStatus Driver::TapeBulkErase() {
  if (tape_.geometry) {
    DevStatus st = TapeGeometryModes(0xE9, 0x08);
    // A drive without this mode is no error here; reading the page back below settles whether bit
    // 0x08 took effect.
    if (Is(st, kInvalidCommand)) st = 0;
    if (Failed(st)) return st;
    std::vector<uint8_t> m;
    st = cmd_.ModeSense6(0x2B, &m);
    if (Failed(st)) return st;
    const size_t page = 4 + m[3];
    // The tracks are erased when the bit is really set. Otherwise the request ends successfully
    // without an erase.
    if (m.size() >= page + 16 && (m[page + 15] & 0x08)) return TapeEraseTracks(0, tape_.tracks, nullptr);
    return 0;
  }
  DevStatus st = TapeRetension();
  // A bad-request answer from the retension does not keep the tape from being erased.
  if (Failed(st) && !Is(st, kBadRequest)) return st;
  if (tape_.partitions > 1) {
    // One partition is restored first, so that the erase is not confined to a part of the tape.
    st = TapeMakePartitions(1);
    if (Failed(st)) return st;
  }
  st = cmd_.Erase(false, false);
  // Drives that refuse the first form get the command again with its first argument set.
  if (Is(st, kInvalidCommand)) st = cmd_.Erase(true, false);
  tape_.position = Failed(st) ? TapeState::kUnknown : 0;
  return st;
}

DevStatus Driver::TapeRetension() {
  auto& clock = platform::CurrentClock();
  const platform::Millis start = clock.Now();
  // The work is done from partition 0, and the caller's partition 1 is selected again at the end,
  // even after a failure.
  const bool second = tape_.partition == 1;
  DevStatus st = 0;
  if (second) st = TapeSelectPartition(0);
  if (!tape_.geometry) cmd_.Rewind(false);
  if (!Failed(st)) st = cmd_.LoadUnload(tape_.geometry, true, true);
  if (!Failed(st)) {
    st = cmd_.LoadUnload(tape_.geometry, true, false);
    if (Is(st, kNoMedia) || !Failed(st)) {
      st = cmd_.TestUnitReady();
      // A second test is made when the first reports no medium, so one such answer after the
      // reload is not final.
      if (Is(st, kNoMedia)) st = cmd_.TestUnitReady();
    }
    tape_.new_medium = false;
    tape_.position = 0;
    tape_.parity = false;
    // The medium was unloaded and loaded, so the geometry the driver had in use is packed into a
    // media description and selected again.
    if (tape_.geometry && !Failed(st) && tape_.sectors != 1) {
      uint8_t info[kMediaInfoSize] = {};
      MediaInfoView mi(info);
      mi.set_sectors(tape_.sectors);
      mi.set_segments(tape_.segments);
      mi.set_tracks(static_cast<uint8_t>(tape_.tracks));
      info[mi::kSectorsPerTrack] = tape_.head_sectors;
      info[mi::kCylinders] = tape_.cylinders;
      info[mi::kHeads] = tape_.heads;
      st = TapeSelectGeometry(info);
    }
  }
  if (second) TapeSelectPartition(1);
  if (Failed(st)) return st;
  // A retension that ends this soon did not run the tape end to end.
  if (clock.Now() - start < 10000) return 0x325A;
  return 0;
}

DevStatus Driver::TapeEstimate(uint8_t* info) {
  // Cleared first, so the early returns with status 0 hand back zeros and not old buffer contents.
  std::fill_n(info, kEstimateInfoSize, 0);
  if (DriverConfigView(config_).setting_flags() & CFG_SAFE) return 0;
  std::vector<uint8_t> m;
  DevStatus st = cmd_.ModeSense6(0x2A, &m);
  if (Is(st, kInvalidCommand)) return 0;
  if (Failed(st)) return st;
  size_t page = 4 + m[3];
  // The rate is stored before the geometry check, which makes it the one estimate other drives can
  // deliver.
  if (m.size() >= page + 10) platform::Put16(info, est::kRate, platform::GetBe16(m.data(), page + 8));
  if (!tape_.geometry) return 0;
  st = cmd_.ModeSense6(0x2B, &m);
  if (Failed(st)) return st;
  page = 4 + m[3];
  if (m.size() < page + 10) return 0;
  const uint32_t s = platform::GetBe16(m.data(), page + 6), t = platform::GetBe16(m.data(), page + 8);
  uint32_t l = 0;
  // Converts s into a length with a factor chosen by the code in byte 2. An unlisted code leaves
  // the length, and every time derived from it, at 0.
  switch (m[page + 2]) {
    case 15: l = s * 205 / 100; break;
    case 22: l = s * 295 / 215; break;
    case 44: l = s * 295 / 422; break;
    case 64: l = s * 1200 / 19239; break;
    case 67: l = s * 400 / 899; break;
    default: break;
  }
  const uint32_t h = m[page + 2] == 64 ? 55 : 90;
  // The result fields hold 16 bits; longer times are capped at 65535 instead of wrapping.
  const auto sec = [](uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); };
  platform::Put16(info, est::kPreformat, 600);
  // The length times 12 over h is the time of one pass, truncated before it is multiplied by t.
  // Code 15 with s = 100 gives l = 205 and 2460 / 90 = 27; with t = 28 that makes 756.
  platform::Put16(info, est::kBulkErase, sec(l * 12 / h * t));
  platform::Put16(info, est::kFormat, sec(l * 12 / h * t));
  platform::Put16(info, est::kVerify, sec(l * 12 / h * t));
  // A retension is two passes, there and back, whatever t is: 54 in the same example.
  platform::Put16(info, est::kRetension, sec(l * 12 / h * 2));
  return 0;
}

}  // namespace devices
