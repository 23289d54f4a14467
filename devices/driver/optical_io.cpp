// Optical reads and writes in packets, held completion of streamed writes, flush, session
// close, format, estimate and the stop of a background format.
#include <algorithm>

#include "devices/driver/driver.h"
#include "devices/driver/quirks.h"

namespace devices {

using namespace edm;

namespace {
// Only the code part of a status is compared, so a failure matches whatever the other parts say
// about where it came from or how severe it was.
bool Is(DevStatus st, StatusCode c) { return CodeOf(st) == c; }
constexpr DevStatus kNotReadyForIo = 0x0787;
}  // namespace

// The inner loop of every read and write. The blocks a failed command moved come from the
// drive's sense information, clamped to the command: a wrong answer can never move the buffer
// or the address past the request.
DevStatus Driver::Transfer(uint8_t command, uint8_t* buffer, uint32_t address, uint16_t count,
                           uint16_t* remaining, bool retry_flag) {
  // Each pass sends one command for at most ms_.max_blocks blocks and advances by what the drive
  // really moved. On failure *remaining holds what is still to do, so the caller can resume at
  // address + (count - *remaining).
  const uint32_t bs = ms_.block_size;
  *remaining = count;
  while (*remaining) {
    // A max_blocks of 0 counts as 1. Otherwise n would be 0 and the loop would never get any
    // further.
    uint16_t n = std::min<uint16_t>(*remaining, ms_.max_blocks ? ms_.max_blocks : 1);
    std::span<uint8_t> data(buffer, static_cast<size_t>(n) * bs);
    DevStatus st = command == QWRITE ? cmd_.Write(address, n, data) : cmd_.Read(address, n, retry_flag, data);
    // Nothing has moved yet, so the same address is tried again with half the size, for example 32
    // blocks, then 16. The smaller limit stays in ms_ and also applies to later transfers. A
    // single block can't be halved, so there the failure is returned.
    if (Is(st, kNoDmaBuffer) && n >= 2) {
      ms_.max_blocks = n / 2;
      continue;
    }
    uint32_t done;
    if (!cmd_.sense_info_valid()) {
      done = Failed(st) ? 0 : n;
    } else {
      // The sense information names a block, and u is the distance from it to the end of the
      // command. For a failed command at 100 with 16 blocks and information 105, u is 11 and done
      // is 5: blocks 100 to 104 moved. A value outside the command counts as nothing moved.
      const int64_t u = static_cast<int64_t>(address) + n - cmd_.sense_information();
      if (Failed(st)) {
        done = (u >= 1 && u <= n) ? static_cast<uint32_t>(n - u) : 0;
      } else {
        // Without a failure the named block itself has moved, so it is counted too. With the same
        // command and information 105, w is 10 and done is 6, and the loop goes on at 106. An
        // information value past the end of the command counts as all n blocks.
        const int64_t w = u > 0 ? u - 1 : u;
        done = (w >= 0 && w <= n) ? static_cast<uint32_t>(n - w) : n;
      }
    }
    *remaining = static_cast<uint16_t>(*remaining - done);
    address += done;
    buffer += static_cast<size_t>(done) * bs;
    // This test comes after the counters have moved, so blocks transferred before the error are
    // not lost to the caller.
    if (Failed(st)) return st;
  }
  return 0;
}

// Reads a span that may contain replaced blocks by splitting it into runs. A read of 100 to 107
// where 103 is replaced by 5000 becomes 100 to 102, then 5000, then 104 to 107, laid one after
// another in the buffer. Blocks are taken as 2048 bytes whatever ms_.block_size says.
DevStatus Driver::RemapRead(uint8_t* buffer, uint32_t address, uint16_t count, uint16_t* remaining) {
  const uint32_t bs = 2048;
  *remaining = count;
  uint32_t a = address;
  const uint32_t last = address + count - 1;
  // Each run moves the shared buffer pointer and lowers *remaining, so runs must be issued in the
  // order of the requested addresses. A run that ends short without a failure is turned into a bad
  // block error.
  auto read_run = [&](uint32_t from, uint32_t n) -> DevStatus {
    uint16_t left;
    DevStatus st = Transfer(QREAD, buffer, from, static_cast<uint16_t>(n), &left, false);
    const uint32_t done = n - left;
    buffer += static_cast<size_t>(done) * bs;
    *remaining = static_cast<uint16_t>(*remaining - done);
    if (!Failed(st) && left) st = MakeStatus(0x07, 1, kBadBlock);
    return st;
  };
  for (const auto& range : ms_.remap) {
    if (!((address >= range.start && address <= range.end) || (last >= range.start && last <= range.end)))
      continue;
    for (const auto& e : range.entries) {
      // The walk only goes forward: an entry behind a is skipped. Entries therefore have to come
      // in ascending order of the replaced address for all of them to be honoured.
      if (e.replaced < a || e.replaced > last) continue;
      if (e.replaced > a) {
        DevStatus st = read_run(a, e.replaced - a);
        if (Failed(st)) return st;
      }
      DevStatus st = read_run(e.replacement, 1);
      if (Failed(st)) return st;
      a = e.replaced + 1;
    }
  }
  // The blocks after the last replaced one, or the whole request when no entry applied. If the
  // last block itself was replaced, a is already past last and nothing is left to read.
  if (a <= last) return read_run(a, last - a + 1);
  return 0;
}

// Turns a logical address of a Mount Rainier disc into the drive's own. DVD adds a fixed offset.
// CD adds 1280 blocks and another 256 for each full 4352 before the address, so 4351 becomes 5631
// and 4352 becomes 5888, jumping over a 256-block gap.
uint32_t TranslateMrwAddress(uint32_t address, bool dvd) {
  if (dvd) return address + 0x1400;
  return address + static_cast<uint16_t>(address / 4352 + 5) * 256u;
}

uint32_t Driver::Translate(uint32_t address, bool dvd) { return TranslateMrwAddress(address, dvd); }

// Gives the start and end of the current track (selector 0xFFFFFFFF) or of the previous one
// (0xFFFFFFFE). ReadLayout runs first so that the bounds in ms_ are fresh. When the result is
// false, *st says why and *first and *end have not been written.
bool Driver::SessionBounds(uint32_t selector, uint32_t* first, uint32_t* end, DevStatus* st) {
  *st = ReadLayout();
  if (Failed(*st)) return false;
  if (selector == 0xFFFFFFFF) {
    *first = ms_.track_start;
    *end = ms_.track_end;
  } else if (selector == 0xFFFFFFFE) {
    *first = ms_.prev_start;
    *end = ms_.prev_end;
  } else {
    *st = 0x079A;
    return false;
  }
  return true;
}

// Stops the drive and starts it again between read or write retries. It does nothing while
// bg_state is 1 or 2, so a background format is not disturbed. The status of the stop is dropped;
// only the start decides the result.
DevStatus Driver::SpinRestart() {
  if (ms_.bg_state == 1 || ms_.bg_state == 2) return 0;
  cmd_.StartStop(false, false, false);
  return cmd_.StartStop(false, true, false);
}

// Resolves the seek mode to an address, gets the disc ready for a write, then transfers with
// retries that depend on the drive family and the sense codes. Whatever the transfer's outcome,
// the blocks not moved go into the request, and ms_.position and, for writes, ms_.nwa follow what
// really moved.
DevStatus Driver::ReadWriteEngine(Request* q) {
  if (!ms_.ready) return kNotReadyForIo;
  auto v = q->view();
  const uint8_t command = v.command();
  const uint8_t seek = v.seek_mode();
  uint16_t count = v.count();
  // The buffer must hold count blocks of the current block size. A count of 0 passes without a
  // buffer, since such a request only positions.
  if (count && (!q->data || static_cast<size_t>(count) * ms_.block_size > q->data_len))
    return MakeStatus(0x07, 1, kBadRequest);
  uint32_t a;
  switch (seek) {
    case 0: a = v.address(); break;
    case 1: {
      // The address is a signed distance from the current position here. The sum is made in 64
      // bits and stops at 0: position 5 with a distance of -10 gives 0, not a wrapped address.
      const int64_t r = static_cast<int32_t>(v.address()) + static_cast<int64_t>(ms_.position);
      a = r < 0 ? 0 : static_cast<uint32_t>(r);
      break;
    }
    case 3:
      a = ms_.nwa;
      // A read at the next writable address would find nothing recorded, so on an open disc it
      // steps back, by 7 blocks or by 16 with kEcc. With nwa 1000 the read starts at 993 or 984.
      if (command == QREAD && !ms_.closed && ms_.nwa != ms_.track_start && !(ms_.flags & mf::kPlusR)) {
        const uint32_t back = (ms_.flags & mf::kEcc) ? 16 : 7;
        a = ms_.nwa >= back ? ms_.nwa - back : 0;
      }
      // The resolved address is stored in the request, because HeldWriteCompletion later works out
      // from it which blocks of a held write were lost.
      v.set_address(a);
      break;
    case 4: a = 0; break;
    case 5: a = ms_.position; break;
    case 6: case 7: {
      uint32_t first, end;
      DevStatus st;
      if (!SessionBounds(v.address(), &first, &end, &st)) return st;
      a = seek == 6 ? first : end;
      break;
    }
    default: return 0x075A;
  }
  if (ms_.flags & (mf::kMrwTranslate | mf::kMrwDvd)) a = Translate(a, ms_.flags & mf::kMrwDvd);

  // Variable packets (write_type 1) may also be addressed 7 blocks below nwa, where the previous
  // packet's data ended before its link. Such a write is an ordinary append and must not blank
  // anything.
  if (command == QWRITE && a < ms_.nwa && ms_.write_type != 0 &&
      !(ms_.write_type == 1 && a + 7 == ms_.nwa)) {
    // A write below the next writable address rewrites the disc from there: the track's tail
    // is blanked (never the whole disc) and writing resumes at the new end.
    if (write_prepared_) Flush();
    // Recording can't resume directly behind existing data: the new start lies 7 blocks further
    // on, except at the very beginning of the disc.
    if (a != 0) a += 7;
    DevStatus st = cmd_.Blank(4, !cmd_.quirk_any(quirk::kNoImmediate), a);
    if (Failed(st)) return st;
    st = cmd_.WaitUnitReady(1000, 4000);
    if (Failed(st)) return st;
    ms_.nwa = a;
    // Only a rewrite from address 0 goes on to write its data. At any other address the request
    // ends here with nwa already at the new end, and none of its blocks written.
    if (count && a != 0) return 0x0705;
  }
  // Preparation is sent once for a run of writes. write_prepared_ stays set until something such
  // as Flush, a close or a format clears it, and the next write then prepares again.
  if (command == QWRITE && count && !write_prepared_) {
    if (subclass_ == 3 || subclass_ == 0) {
      DevStatus st = subclass_ == 3 ? WriteParameters(false, ms_.write_type) : 0;
      if (Failed(st)) return st;
    } else {
      DevStatus st = VendorWritePreparation();
      if (Failed(st)) return st;
    }
    write_prepared_ = true;
    if (ms_.write_type == 1) {
      if (a != ms_.nwa && a + 7 != ms_.nwa) return 0x075A;
      a = ms_.nwa;
    }
  } else if (command == QWRITE && ms_.write_type == 1 && count) {
    // A packet may be addressed at nwa or at the end of the data before the 7-block link, and is
    // written at nwa in both cases. With nwa 1007, a request for 1000 or 1007 lands at 1007; any
    // other address is refused.
    if (a != ms_.nwa && a + 7 != ms_.nwa) return 0x075A;
    a = ms_.nwa;
  }

  const uint32_t start = a;
  uint8_t* buffer = q->data;
  uint32_t pass = 1;
  int restarts = 0;
  DevStatus st = 0;
  uint16_t left = count;
  while (left) {
    // The flag is passed from the second try at the same place onwards, and only for drives with
    // the quirk; the first try is an ordinary read.
    const bool retry_flag = pass >= 2 && cmd_.quirk_any(quirk::kReadRetryFua);
    uint16_t rem;
    st = (command == QREAD && (ms_.flags & mf::kMrwTranslate) && !ms_.remap.empty())
             ? RemapRead(buffer, a, left, &rem)
             : Transfer(command == QWRITE ? QWRITE : QREAD, buffer, a, left, &rem, retry_flag);
    const uint16_t done = static_cast<uint16_t>(left - rem);
    a += done;
    buffer += static_cast<size_t>(done) * ms_.block_size;
    left = rem;
    if (!Failed(st)) break;
    const uint32_t prior = pass;
    // Progress resets the count, so the limits below apply to tries in a row that moved nothing.
    // prior is the number of the try that just failed: a test of prior < 4 allows three retries at
    // one place.
    pass = done ? 1 : pass + 1;
    const uint8_t asc = cmd_.last_asc(), ascq = cmd_.last_ascq();
    bool retry = false;
    if (command == QWRITE) {
      if ((asc == 0x08 || Is(st, kSeekError)) && !done && prior < 2) retry = true;
      else if (Is(st, kInvalidCommand) && asc == 0x21 && ms_.write_type == 0 && !done &&
               a + left <= ms_.capacity) {
        if (prior < 2) retry = true;
        else st = 0x0783;
      } else if (asc == 0x63) {
        if (a + left == ms_.capacity) {
          left = 0;
          st = 0;
          break;
        }
        // Before the second try the cache is flushed, the drive is stopped and started, and the
        // write parameters are sent again. This is done once for a given place, and only in
        // fixed-packet mode.
        if (ms_.write_type == 0 && prior < 2) {
          cmd_.SynchronizeCache(false);
          cmd_.StartStop(false, false, false);
          cmd_.StartStop(false, true, false);
          WriteParameters(false, ms_.write_type);
          retry = true;
        }
      } else if (asc == 0x0C && ascq == 0x09 && ms_.write_type == 0 && !done && prior < 2) {
        retry = true;
      }
    } else {
      // Such a drive gets up to three restarts of the whole request from its first block,
      // overwriting what was already read. A fourth retry is granted only if this pass moved
      // something, and it continues from where it stopped. restarts is not reset by progress, so
      // the total stays bounded.
      if (Is(st, kInvalidCommand) && cmd_.quirk_any(quirk::kReadRetryFua) && restarts < 4) {
        if (restarts < 3) {
          ++restarts;
          a = start;
          buffer = q->data;
          left = count;
          retry = true;
        } else if (done) {
          ++restarts;
          retry = true;
        }
      } else if (subclass_ == 1 && Is(st, kBadBlock) && prior < 10) {
        retry = true;
        SpinRestart();
      } else if (subclass_ == 1 && (Is(st, kBlankBlock) || Is(st, kDeletedBlock)) && prior < 2) {
        retry = true;
      } else if (subclass_ == 3 && (asc == 0x11 || asc == 0x10 || asc == 0x02 || asc == 0x90) && prior < 4) {
        retry = true;
      } else if (subclass_ == 3 && Is(st, kDiagError) && prior < 3) {
        retry = true;
      } else if (subclass_ == 3 && (asc == 0x15 || asc == 0x09) && prior < 3) {
        retry = true;
        // pass has already been advanced, so 2 means the first try at this block moved nothing.
        // The restart is not repeated for the next retry.
        if (pass == 2) SpinRestart();
      } else if (asc == 0x21 && prior < 2 && a < ms_.capacity && a + left > ms_.capacity) {
        // A read that crosses the end of the disc is cut to the part that exists: with capacity
        // 1000, address 990 and 32 blocks left, 10 are tried again.
        left = static_cast<uint16_t>(ms_.capacity - a);
        retry = left != 0;
      } else if (asc == 0x3E && ascq == 0x02 && prior < 3) {
        retry = true;
      }
    }
    // An abort is noticed between tries only; a command already sent to the drive is finished
    // first.
    if (!retry || abort_.load() != 0) break;
  }
  v.set_count_left(left);
  // The final failure is mapped to the status the caller expects, and the first match wins.
  // Outside fixed-packet mode a refused read depends on the place: below nwa it gives 0x0785, at
  // or above it 0x0784.
  if (Failed(st)) {
    const uint8_t asc = cmd_.last_asc();
    if (subclass_ == 1 && command == QREAD && Is(st, kDiagError) && asc == 0x44) st = 0x0744;
    else if (Is(st, kDeletedBlock) && command == QWRITE && subclass_ == 3 && ms_.write_type == 0) st = 0x07C3;
    else if (asc == 0x03) st = 0x07C3;
    else if (Is(st, kInvalidCommand) && ms_.write_type != 0)
      st = command == QWRITE ? 0x0745 : (a < ms_.nwa ? 0x0785 : 0x0784);
  }
  if (command == QWRITE) {
    ms_.nwa = std::max(ms_.nwa, a);
    if (Failed(st)) {
      // Flush sends commands of its own, which can replace the extended status. The write's value
      // is saved and put back, so that the caller sees the details of the error that stopped the
      // write.
      const uint32_t ext = cmd_.extended_status();
      DevStatus fs = Flush();
      // Here the flush error takes the place of the write's own, and the position goes to nwa
      // rather than to the address where the transfer stopped.
      if (Is(st, kDeletedBlock) && Failed(fs)) {
        st = fs;
        ms_.position = ms_.nwa;
        return st;
      }
      cmd_.set_extended_status(ext);
    }
  }
  ms_.position = a;
  return st;
}

// Resumes a suspended background format (state 1) before writing to a Mount Rainier capable disc.
// write_prepared_ is left unset on purpose of order: ReadWriteEngine still has to send the write
// parameters for the first write.
DevStatus Driver::WritePreparation4() {
  if (write_prepared_ || !(ms_.flags & mf::kMrwCapable)) return 0;
  DiscInfo di;
  DevStatus st = cmd_.ReadDiscInformation(&di);
  if (Failed(st)) return st;
  ms_.bg_state = di.bg_format_status;
  if (ms_.bg_state == 1) {
    st = cmd_.FormatUnit(3, ms_.capacity, ms_.block_size, true);
    if (Failed(st)) return st;
    st = cmd_.WaitUnitReady(1000, 4000);
  }
  return st;
}

// Brings a rewritable DVD into a state where it accepts writes, resuming its format if needed.
// write_prepared_ is set only at the end, so a failure on the way makes the next call start over.
// Other media are left alone with a status of 0.
DevStatus Driver::WritePreparation7() {
  if (!(ms_.flags & mf::kRewritableDvd) || write_prepared_) return 0;
  bool restart = false;
  DevStatus st = 0;
  if ((ms_.flags & 0x410) == 0x410 || (ms_.flags & mf::kDvdPlusRw)) {
    DiscInfo di;
    st = cmd_.ReadDiscInformation(&di);
    if (Failed(st)) return st;
    ms_.bg_state = di.bg_format_status;
    if (ms_.flags & mf::kDefectManaged) {
      restart = ms_.bg_state == 1;
    } else {
      DvdStructure ds;
      DevStatus ds_st = cmd_.ReadDvdStructure(&ds);
      // Without defect management, state 1 alone is not enough: the capacity in the DVD structure
      // must also equal the known one. If the structure can't be read, the format is resumed as
      // well.
      restart = Failed(ds_st) || (ms_.bg_state == 1 && ds.capacity == ms_.capacity);
    }
  }
  if (restart) {
    st = cmd_.FormatUnit((ms_.flags & mf::kDefectManaged) ? 5 : 2, ms_.capacity, ms_.block_size, true);
    if (Failed(st)) return st;
    st = cmd_.WaitUnitReady(1000, 4000);
    if (Failed(st)) return st;
  }
  if ((ms_.flags & mf::kEcc) && ms_.bg_state != 2 && ms_.bg_state_first == 1) {
    st = cmd_.FormatUnit(4, 0, 0, true);
    if (!Failed(st)) st = cmd_.WaitUnitReady(0, 4000);
    // A drive or medium that refuses this format is not an error. bg_state becomes 2 all the same,
    // so the request is not sent again for the next write.
    if (Is(st, kInvalidCommand) || Is(st, kInvalidMedia)) st = 0;
    if (Failed(st)) return st;
    ms_.bg_state = 2;
  }
  write_prepared_ = true;
  return 0;
}

// Writes through ReadWriteEngine and, on drives with a hold quirk in variable-packet mode, counts
// blocks against a budget. When it is used up, the request is either kept in held_ while the
// stream goes on, or the packet is flushed. IN_PROGRESS means that the request now belongs to
// held_ and is completed later.
DevStatus Driver::StreamingWrite(Request* q) {
  // A new budget starts only when no packet is open. While writes are being held it stays at 0, so
  // each further write has to decide again between holding and flushing.
  if (!write_prepared_) budget_ = cmd_.quirk_any(quirk::kBudget480) ? 480 : 256;
  DevStatus st = ReadWriteEngine(q);
  const bool hold = ms_.write_type == 1 &&
                    cmd_.quirk_any(quirk::kHoldSleep | quirk::kBudget480 | quirk::kHold);
  if (!hold) return st;
  if (!Failed(st)) {
    // Limiting the amount to what is left keeps the unsigned budget from wrapping. With 256 and
    // writes of 64 blocks, the fourth write brings it to 0.
    const uint16_t take = std::min<uint16_t>(q->view().count(), budget_);
    budget_ = static_cast<uint16_t>(budget_ - take);
    if (budget_ == 0) {
      bool flush = true;
      if (cmd_.quirk_any(quirk::kHoldSleep) && !FollowingRequest()) {
        cmd_.Sleep(28);
      }
      if (!cmd_.quirk_any(quirk::kBudget480) &&
          !(cmd_.quirk_any(quirk::kHoldSleep) && !FollowingRequest())) {
        // The write is held while another write follows within two seconds: the drive keeps
        // streaming and the packet stays open.
        Request* f = AwaitFollowingRequest(2000);
        if (f && f->view().command() == QWRITE && abort_.load() == 0) {
          std::lock_guard<std::mutex> l(queue_mu_);
          // At most two writes are held. A third completes the oldest with success first, before
          // anything has been flushed, so a later flush error can no longer be reported on it.
          if (held_.size() == 2) {
            Request* oldest = held_.front();
            held_.erase(held_.begin());
            ApplyStatus(oldest, 0, 0);
            Complete(oldest);
          }
          held_.push_back(q);
          held_flushed_ = false;
          return IN_PROGRESS;
        }
      }
      if (flush && write_prepared_) {
        DevStatus fs = Flush();
        // A successful flush does not give 0: the write that caused it ends with 0x0785, while a
        // failed flush ends it with the flush's own status.
        st = Failed(fs) ? fs : 0x0785;
      }
    }
  }
  return HeldWriteCompletion(st, ms_.nwa, q);
}

// Settles the held writes, oldest first, and returns the status for r, which is not completed
// here. w is the next writable address after the error and serves to find where the recorded data
// ended.
DevStatus Driver::HeldWriteCompletion(DevStatus s, uint32_t w, Request* r) {
  std::vector<Request*> held;
  {
    std::lock_guard<std::mutex> l(queue_mu_);
    // The list is taken over in one step under the lock, so no other holder of queue_mu_ can find
    // and complete the same requests.
    held.swap(held_);
  }
  bool cut = false;
  // A failed flush leaves the held writes' data uncommitted: they are reported as not written.
  const bool uncommitted = Failed(s) && !Is(s, kSeekError) && last_flush_failed_;
  auto judge = [&](Request* x) -> DevStatus {
    auto v = x->view();
    // Once one write has been cut short, those after it can't be on the disc either, so they are
    // reported with all their blocks left.
    if (cut || (uncommitted && x != r)) {
      v.set_count_left(v.count());
      return 0x0767;
    }
    const bool is_r = x == r;
    if (Is(s, kSeekError) && w >= 7 && v.address() + v.count() >= w - 7) {
      // Recorded data ends 7 blocks before w. With w 1007 and a write of 16 blocks at 990, the
      // blocks from 1000 on are lost: 1006 - 1000 gives 6 left. A write that starts beyond that
      // point has all its blocks left.
      const uint32_t from = std::max(v.address(), w - 7);
      v.set_count_left(static_cast<uint16_t>(std::min<uint32_t>(v.count(), v.address() + v.count() - from)));
      cut = true;
      return 0x07C5;
    }
    return is_r ? s : 0;
  };
  // The order matters because cut carries over from one request to the next; r is the newest and
  // is judged last.
  for (Request* h : held) {
    DevStatus hs = judge(h);
    std::lock_guard<std::mutex> l(queue_mu_);
    ApplyStatus(h, hs, 0);
    Complete(h);
  }
  return judge(r);
}

// Ends the open packet and finds the new next writable address. write_prepared_ is cleared even on
// failure, so the next write prepares again. last_flush_failed_ and held_flushed_ record the
// outcome, and HeldWriteCompletion uses the former to decide whether held data was lost.
DevStatus Driver::Flush() {
  DevStatus st;
  if (subclass_ == 2) {
    // This recorder flushes with its own command and leaves a 7-block link behind.
    st = cmd_.ExecCdb(cdb::VendorValue(0xF2, 0), {});
    if (!Failed(st)) {
      // The address is calculated here, as this branch does not ask the drive for it.
      ms_.nwa += 7;
      ms_.position = ms_.nwa;
    }
    write_prepared_ = false;
    last_flush_failed_ = Failed(st);
    std::lock_guard<std::mutex> l(queue_mu_);
    held_flushed_ = !Failed(st);
    return st;
  }
  // For these drives a write of zero blocks at nwa takes the place of the cache command.
  if (cmd_.quirk_any(quirk::kFlushByEmptyWrite)) {
    st = cmd_.Write(ms_.nwa, 0, {});
  } else {
    const bool immediate = ms_.flags & mf::kMrwCapable;
    st = cmd_.SynchronizeCache(immediate);
    // An immediate flush returns before the data is on the disc, so its result counts only once
    // the drive is ready again.
    if (immediate && !Failed(st)) st = cmd_.WaitUnitReady(0, 0);
  }
  if (cmd_.quirk_any(quirk::kFlushCheckDiscInfo) && (!Failed(st) || Is(st, kInvalidCommand))) {
    DiscInfo di;
    // The status of this command replaces that of the flush, so a drive that refuses the flush as
    // an invalid command can still end with success.
    st = cmd_.ReadDiscInformation(&di);
  }
  write_prepared_ = false;
  const uint32_t before = ms_.nwa;
  DevStatus reread = 0;
  if (subclass_ == 1 || subclass_ == 4) {
    reread = VendorNextWritable();
  } else if (ms_.write_type == 1 || (ms_.flags & mf::kPlusR)) {
    TrackInfo ti;
    // A last_track of 0 means that no track is known, and track 1 is asked for. nwa keeps its old
    // value if the drive doesn't mark its answer as valid.
    reread = cmd_.ReadTrackInformation(ms_.last_track ? ms_.last_track : 1, &ti);
    if (!Failed(reread) && ti.nwa_valid) ms_.nwa = ti.next_writable;
  }
  if (!(ms_.flags & mf::kRewritableDvd)) ms_.position = ms_.nwa;
  // A deleted block error from the flush is dropped in favour of the result of reading the address
  // again.
  if (!Failed(st) || Is(st, kDeletedBlock)) st = reread;
  // Closing a variable packet must move nwa by exactly the 7 link blocks, for example from 1000 to
  // 1007. Any other distance means the packet did not end as expected, and the flush counts as
  // failed.
  if (!Failed(st) && ms_.write_type == 1 && !(ms_.flags & mf::kEcc) && ms_.nwa != before + 7) st = 0x4B47;
  last_flush_failed_ = Failed(st);
  {
    std::lock_guard<std::mutex> l(queue_mu_);
    held_flushed_ = !Failed(st);
  }
  return st;
}

// Reads for a drive that takes its bounds from the table of contents instead of the track layout.
// Unlike ReadWriteEngine it does not retry, and it has no seek to the next writable address.
DevStatus Driver::CdromRead(Request* q) {
  if (!ms_.ready) return kNotReadyForIo;
  auto v = q->view();
  const uint16_t count = v.count();
  if (count && (!q->data || static_cast<size_t>(count) * ms_.block_size > q->data_len))
    return MakeStatus(0x07, 1, kBadRequest);
  uint32_t a;
  switch (v.seek_mode()) {
    case 0: a = v.address(); break;
    case 1: {
      const int64_t r = static_cast<int32_t>(v.address()) + static_cast<int64_t>(ms_.position);
      a = r < 0 ? 0 : static_cast<uint32_t>(r);
      break;
    }
    case 4: a = 0; break;
    case 5: a = ms_.position; break;
    case 6: case 7: {
      // Both selectors are accepted but give the same result, since only the last track and the
      // lead-out are looked up.
      if (v.address() != 0xFFFFFFFF && v.address() != 0xFFFFFFFE) return 0x079A;
      std::vector<uint8_t> toc(12);
      // Track 0xAA is the lead-out, whose address is the end for mode 7. The header of the same
      // answer carries the last track number in byte 3, which mode 6 uses to ask for the start of
      // that track.
      DevStatus st = cmd_.ExecCdb(cdb::ReadToc(0, 0xAA), toc);
      if (Failed(st)) return st;
      a = platform::GetBe32(toc.data(), 8);
      if (v.seek_mode() == 6) {
        st = cmd_.ExecCdb(cdb::ReadToc(0, toc[3]), toc);
        if (Failed(st)) return st;
        a = platform::GetBe32(toc.data(), 8);
      }
      break;
    }
    default: return 0x075A;
  }
  if (ms_.flags & (mf::kMrwTranslate | mf::kMrwDvd)) a = Translate(a, ms_.flags & mf::kMrwDvd);
  uint16_t left = count;
  DevStatus st;
  if ((ms_.flags & mf::kMrwTranslate) && !ms_.remap.empty()) {
    st = RemapRead(q->data, a, count, &left);
  } else {
    // The request is cut to end at the capacity; one that starts beyond it moves nothing.
    uint16_t n = a >= ms_.capacity ? 0 : static_cast<uint16_t>(std::min<uint32_t>(count, ms_.capacity - a));
    uint16_t rem = 0;
    st = n ? Transfer(QREAD, q->data, a, n, &rem, false) : 0;
    // Blocks cut off at the capacity count as left. With capacity 1000, address 990 and 32 blocks,
    // n is 10 and left becomes 22, which turns a successful read into the error below.
    left = static_cast<uint16_t>(count - (n - rem));
    if (!Failed(st) && left) st = MakeStatus(0x2A, 1, kDeletedBlock);
  }
  if (Is(st, kInvalidCommand) && cmd_.last_asc() == 0x21) st = 0x2A45;
  else if (Is(st, kInvalidCommand) && cmd_.last_asc() == 0x64) st = a >= ms_.nwa ? 0x2A44 : 0x2A85;
  v.set_count_left(left);
  ms_.position = a + (count - left);
  return st;
}

// Transfers on rewritable media by absolute address only. Each retry repeats the whole request
// from its first block, which is harmless because these blocks can be overwritten. Here pass
// therefore counts all tries, whether or not they moved anything.
DevStatus Driver::RewritableTransfer(Request* q) {
  auto v = q->view();
  const uint8_t command = v.command();
  uint16_t count = v.count();
  if (count && (!q->data || static_cast<size_t>(count) * ms_.block_size > q->data_len))
    return MakeStatus(0x07, 1, kBadRequest);
  uint32_t a = v.address();
  if (ms_.flags & mf::kMrwDvd) a = Translate(a, true);
  DevStatus st = 0;
  uint16_t rem = count;
  for (uint32_t pass = 1;; ++pass) {
    st = Transfer(command == QWRITE ? QWRITE : QREAD, q->data, a, count, &rem, false);
    if (!Failed(st)) break;
    const uint8_t asc = cmd_.last_asc();
    bool retry = false, spin = false;
    if (command == QWRITE) {
      if (asc == 0x44 && pass < 3) retry = true;
      else if (Is(st, kDiagError) && asc == 0x08 && pass < 3) retry = true;
      else if (Is(st, kInvalidCommand) && asc == 0x21 && pass < 2) retry = true;
      else if (asc == 0x90 && pass < 2) retry = spin = true;
    } else {
      if ((asc == 0x11 || asc == 0x10 || asc == 0x02 || asc == 0x15 || asc == 0x08 || asc == 0x90 ||
           asc == 0x09) && pass < 3) {
        retry = true;
        // The first retry of a read is immediate; the drive is stopped and started only before the
        // second.
        spin = pass == 2;
      } else if (asc == 0x21 && pass < 2 && ms_.end_user_area > a && ms_.end_user_area < a + count) {
        // A read that runs over the end of the user area is cut there and tried once more. If the
        // area ends 10 blocks after the start, count becomes 10.
        count = static_cast<uint16_t>(ms_.end_user_area - a);
        retry = true;
      }
    }
    if (!retry || abort_.load() != 0) break;
    if (spin) SpinRestart();
  }
  // The count of the request itself is used, so blocks cut off above are reported as left: 32
  // asked, 10 read, 22 left.
  v.set_count_left(static_cast<uint16_t>(v.count() - (count - rem)));
  ms_.position = a + count - rem;
  return st;
}

// Closes the session, or the whole disc when final_close is set. A session that is too short is
// refused, and *remaining then says how many blocks are missing. On success the cached state in
// ms_ is brought into line with the disc.
DevStatus Driver::CloseSession(bool final_close, uint16_t* remaining) {
  *remaining = 0;
  const uint32_t written = ms_.nwa > ms_.track_start ? ms_.nwa - ms_.track_start : 0;
  // The minimum is 307 blocks, or 300 with kEcc. With 100 blocks written and no kEcc, *remaining
  // is 207.
  const uint32_t minimum = (ms_.flags & mf::kEcc) ? 0x12C : 0x133;
  if (written < minimum) {
    *remaining = static_cast<uint16_t>(0x133 - std::min<uint32_t>(written, 0x133));
    return 0x2960;
  }
  DevStatus st = 0;
  if (subclass_ == 3) {
    // If at most 11709 blocks follow nwa, the close becomes final even when the caller did not ask
    // for it.
    if (ms_.capacity <= ms_.nwa + 0x2DBD) final_close = true;
    // A fixed-packet disc that can do Mount Rainier has no session to close here; finishing its
    // background format takes the place of it.
    if (ms_.write_type == 0 && (ms_.flags & mf::kMrwCapable)) return BackgroundFormatStop(true);
    st = WriteParameters(final_close, ms_.write_type);
    if (Failed(st)) return st;
    DiscInfo di;
    st = cmd_.ReadDiscInformation(&di);
    if (Failed(st)) return st;
    const bool immediate = !cmd_.quirk_any(quirk::kNoImmediate);
    uint8_t track = di.last_track_last_session;
    if (!(ms_.write_type == 2 && !(ms_.flags & mf::kEcc))) {
      st = cmd_.CloseTrackSession(immediate, 1, track);
      // The drive may refuse the reported last track, so the one before it is tried as well.
      if (Is(st, kInvalidCommand) && track > 1) st = cmd_.CloseTrackSession(immediate, 1, track - 1);
    }
    // A refused track close does not stop the session close. It is waited for, because the session
    // can be closed only when the drive is ready again.
    if (!Failed(st) || Is(st, kInvalidCommand)) {
      cmd_.WaitUnitReady(0, 4000);
      // Function 2 closes the session and 5 is used for a final close of a plus-R disc. The
      // dual-layer test comes last and so overrides both.
      uint8_t function = 2;
      if (final_close && (ms_.flags & mf::kPlusR)) function = 5;
      if (ms_.flags & mf::kPlusRDualLayer) function = 4;
      st = cmd_.CloseTrackSession(immediate, function, 0);
      if (Is(st, kInvalidMedia) || Is(st, kInvalidCommand)) {
        // A drive that refuses the chosen function gets plain function 2, after write parameters
        // that no longer leave the disc open.
        WriteParameters(true, ms_.write_type);
        st = cmd_.CloseTrackSession(immediate, 2, 0);
      }
      if (!Failed(st)) st = cmd_.WaitUnitReady(0, 4000);
    }
  } else if (subclass_ != 0) {
    st = VendorCloseSession(final_close);
  }
  if (Failed(st)) return st;
  ms_.closed = final_close;
  if (final_close) {
    // After a final close no link follows the data, so nwa goes back by 7 to the real end, but not
    // below 0.
    ms_.nwa = ms_.nwa >= 7 ? ms_.nwa - 7 : 0;
    ms_.write_type = 3;
  } else {
    // The disc stays open, so the layout is read again to pick up the track where the next session
    // starts.
    ReadLayout();
  }
  write_prepared_ = false;
  return 0;
}

// Stops a background format, or completes it when finish is set. Media without one of the needed
// flags are refused with 0x295A.
DevStatus Driver::BackgroundFormatStop(bool finish) {
  if (!(ms_.flags & 0x490)) return 0x295A;
  DevStatus st = 0;
  if ((ms_.flags & mf::kEcc) && !(ms_.flags & 0x410)) {
    // This branch acts only on finish; a mere stop is a success with no command sent.
    if (finish && (ms_.bg_state == 1 || ms_.bg_state == 2)) {
      st = cmd_.CloseTrackSession(true, 2, 1);
      if (!Failed(st)) {
        cmd_.WaitUnitReady(1000, 4000);
        ms_.bg_state = 1;
      }
      if (Is(st, kInvalidCommand)) st = 0;
    }
  } else if (ms_.flags & 0x410) {
    DiscInfo di;
    st = cmd_.ReadDiscInformation(&di);
    if (!Failed(st)) {
      ms_.bg_state = di.bg_format_status;
      // Only a format that is running (state 2) has to be stopped; in any other state the drive
      // gets no close command. Function 0 suspends it and 2 also finishes the session.
      if (ms_.bg_state == 2) {
        st = cmd_.CloseTrackSession(true, finish ? 2 : 0, 1);
        if (!Failed(st)) st = cmd_.WaitUnitReady(0, 4000);
      }
    }
  }
  // The next write has to run its preparation again, which is where a suspended format gets
  // resumed.
  write_prepared_ = false;
  return st;
}

// QFORMAT of a write-once drive. The format selector is the request's block address: 0xFFFE asks
// for a background (Mount Rainier) format, 0xFFFF for the drive's full format. A rewritable CD is
// formatted in the packet mode its open was asked for (else the one it is in): fixed packets
// by FORMAT UNIT, variable packets by blanking the whole disc.
DevStatus Driver::Format4(Request* q) {
  auto v = q->view();
  // The two special values are looked for in the address first; with any other address, the
  // request's value is the selector.
  const uint32_t sel = v.address() == 0xFFFE || v.address() == 0xFFFF ? v.address() : v.value();
  const bool background = sel == 0xFFFE;
  v.set_value(1);
  DriverConfigView c(config_);
  const bool immediate = !cmd_.quirk_any(quirk::kNoImmediate);
  DevStatus st = 0;
  if (ms_.erasable) {
    // A background format of a Mount Rainier capable disc formats it whatever its recording
    // mode was: a blank disc reports variable packets until it is formatted.
    const bool mrw_format = background && (ms_.flags & mf::kMrwCapable);
    const uint8_t target = ms_.asked_write_type >= 0 ? static_cast<uint8_t>(ms_.asked_write_type)
                                                     : ms_.write_type;
    // Up to API version 11 FORMAT UNIT is not used, and an erasable disc can only be blanked by
    // the branch further down.
    if ((target == 0 || mrw_format) && c.api_ver() > 11) {
      const std::string vendor = c.make_name(), product = c.model_name();
      if (sel == 0xFFFF && vendor == "HP" && !product.starts_with("CD-Writer+ 8200f") &&
          !product.starts_with("CD-Writer+ 8290") && !product.starts_with("CD-Writer cd-4f") &&
          !product.starts_with("CD-Writer cd4f")) {
        std::vector<uint8_t> m;
        st = cmd_.ModeSense10(0x2F, &m);
        if (Failed(st)) return 0x175A;
        // The page can be shorter than expected, so the byte is changed only if it exists; the
        // page is sent back either way.
        if (m.size() > 11) m[11] = 2;
        st = cmd_.ModeSelect10(m);
        if (Failed(st)) return st;
      }
      st = WriteParameters(true, ms_.write_type);
      if (Failed(st)) return st;
      // FORMAT UNIT is given an empty disc, so a written one gets the quick blank first. This one
      // is sent as immediate and then waited for.
      if (ms_.nwa != 0) {
        st = cmd_.Blank(1, true, 0);
        if (Failed(st)) return st;
        st = cmd_.WaitUnitReady(1000, 4000);
        if (Failed(st)) return st;
      }
      uint32_t capacity;
      if (!background) {
        st = WriteParameters(false, 2);
        if (Failed(st)) return st;
        TrackInfo ti;
        st = cmd_.ReadTrackInformation(0, &ti);
        if (Failed(st)) return st;
        capacity = ti.free_blocks;
        // Every fixed packet takes 39 blocks on the disc, 32 of data and 7 of link. With 359000
        // free blocks, 9205 whole packets fit and the capacity is 294560. Partial packets are
        // dropped.
        capacity = static_cast<uint16_t>(capacity / 39) * 32u;
      } else {
        if (!(ms_.flags & mf::kMrwCapable)) return 0x17DA;
        FormatCapacity fc;
        // For a background format the capacity comes from the drive's own list instead of being
        // worked out from the free blocks.
        st = cmd_.ReadFormatCapacities(2, &fc);
        if (Failed(st)) return st;
        capacity = fc.blocks;
      }
      st = WriteParameters(true, 0);
      if (Failed(st)) return st;
      st = cmd_.FormatUnit(background ? 3 : 1, capacity, 0, false);
      if (Failed(st)) return st;
      st = cmd_.WaitUnitReady(1000, 4000);
      if (Failed(st)) return st;
      if (!background) {
        ms_.capacity = capacity;
        ms_.write_type = 0;
      }
    } else if (ms_.nwa > 0 || (target == 1 && ms_.write_type == 0)) {
      // A fixed-packet format is undone by the same full blank that empties a written disc.
      st = cmd_.Blank(0, immediate, 0);
      if (Failed(st)) return st;
      st = cmd_.WaitUnitReady(1000, 4000);
      if (Failed(st)) return st;
      if (target == 1) ms_.write_type = 1;
    }
  }
  if (subclass_ == 4) {
    st = TrackDescriptorBlocks(q->data, q->data_len);
    if (Failed(st)) return st;
  }
  // The cached state now describes an empty, open disc, so the next write starts at address 0 and
  // prepares first.
  ms_.position = 0;
  ms_.nwa = 0;
  ms_.last_track = 1;
  ms_.track_start = 0;
  ms_.closed = false;
  if (background) ms_.flags |= mf::kDefectManaged;
  else ms_.flags &= ~mf::kDefectManaged;
  write_prepared_ = false;
  return 0;
}

// QFORMAT of a rewritable drive (DVD-RAM, DVD+RW, DVD-RW). The selector comes as in Format4; the
// drive's full format (0xFFFF) is the ordinary format here.
DevStatus Driver::Format7(Request* q) {
  auto v = q->view();
  const uint32_t sel = v.address() == 0xFFFE || v.address() == 0xFFFF ? v.address() : v.value();
  DriverConfigView c(config_);
  // Up to API version 10 the request succeeds without touching the disc.
  if (c.api_ver() <= 10) return 0;
  if (sel == 0xFFFE && !(ms_.flags & mf::kMrwCapable)) return 0x17DA;
  std::vector<uint8_t> keep;
  FeatureReply f2f, f2a, f28;
  uint16_t profile = 0;
  // The features decide the kind of format: 0x2F is DVD-R and DVD-RW writing, 0x2A is DVD+RW and
  // 0x28 is Mount Rainier. A failed query is no error; its feature just counts as absent.
  if (!Failed(cmd_.GetConfiguration(0x2F, &f2f, &keep))) {
    profile = f2f.current_profile;
    if (f2f.present && f2f.current) ms_.flags |= mf::kEcc;
  }
  cmd_.GetConfiguration(0x2A, &f2a, &keep);
  int kind = (ms_.flags & mf::kVendorFormatPage) ? 6 : 0;
  bool restart = false;
  if (ms_.flags & mf::kEcc) {
    kind = 4;
  } else if ((f2a.present && f2a.current) || profile == 0x1A) {
    if (ms_.flags & mf::kDvdPlusRw) kind = 2;
    if (sel == 0xFFFE) {
      ms_.flags |= mf::kBgFormatStarted | mf::kDefectManaged;
      // restart overrides the shortcut for an already formatted disc below, because a change of
      // format kind must reach the drive.
      restart = true;
      kind = 5;
      ms_.bg_state = 2;
    } else {
      cmd_.GetConfiguration(0x28, &f28, &keep);
      if ((ms_.flags & mf::kMrwDvd) || (f28.present && f28.current)) restart = true;
      // An ordinary format ends Mount Rainier addressing. If these flags stayed set, later
      // transfers would still go through Translate and land at shifted addresses.
      ms_.flags &= ~(mf::kDefectManaged | mf::kMrwTranslate | mf::kMrwDvd);
    }
  }
  FormatCapacity full, cur;
  DevStatus full_st = cmd_.ReadFormatCapacities(1, &full);
  DevStatus cur_st = cmd_.ReadFormatCapacities(0, &cur);
  (void)full_st;
  DevStatus refused = 0;
  // Up to three sizes are offered, the largest the drive lists, the current one and the one known
  // to the driver. Only an invalid command leads to the next; the first accepted size or any other
  // error ends the loop.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    uint32_t count, param;
    if (attempt == 1) {
      count = full.blocks;
      param = full.param;
      if (ms_.flags & mf::kEcc) {
        count = 0xA80000;
        param = 0x800;
        ms_.bg_state = 2;
      }
      if (!full.found && !(ms_.flags & mf::kEcc)) continue;
    } else if (attempt == 2) {
      count = cur.blocks;
      param = cur.param;
      if (ms_.flags & mf::kEcc) {
        // On the second try the kEcc form is given up for this disc, and the ordinary kind 0 is
        // used with the same size.
        ms_.flags &= ~mf::kEcc;
        kind = 0;
        ms_.bg_state = 0;
        count = 0xA80000;
        param = 0x800;
      }
      if (Failed(cur_st)) {
        if (Is(cur_st, kInvalidCommand)) continue;
        return cur_st;
      }
    } else {
      count = ms_.capacity;
      param = ms_.block_size;
    }
    // A disc whose format was already complete when bg_state_first was taken is not formatted
    // again, unless the kind of format changes.
    if (ms_.bg_state_first == 3 && !restart) return 0;
    DevStatus st = cmd_.FormatUnit(kind, count, param, false);
    if (!Failed(st)) return cmd_.WaitUnitReady(1000, 4000);
    if (!Is(st, kInvalidCommand)) return st;
    refused = st;
  }
  // A drive that refuses every form of its format leaves a formatted medium usable as it is;
  // a medium it reports unformatted is still unusable, and the refusal is the result (the
  // caller may then ask for another kind of format, such as the Mount Rainier one).
  if (refused && !Failed(cur_st) && cur.found && cur.descriptor_type == 1) return refused;
  return 0;
}

// Fills the estimate with a rate and with times for format and verify. Blocks hold 2 KB, so blocks
// * 2 / rate gives seconds when the rate is in KB per second. Drives outside subclass_ 3 get fixed
// values without being asked.
DevStatus Driver::Estimate4(uint16_t options, uint8_t* info) {
  std::fill_n(info, kEstimateInfoSize, 0);
  if (subclass_ != 3) {
    platform::Put16(info, est::kRate, 0x161);
    platform::Put16(info, est::kFormat, 20);
    return 0;
  }
  Capabilities caps;
  DevStatus st = cmd_.Capabilities(&caps);
  if (Failed(st)) return st;
  uint32_t rate;
  if (cmd_.quirk_any(quirk::kEstimateFixedRate)) {
    rate = 0x161;
  } else {
    // The margin is subtracted only when the speed is larger than it, so the unsigned result can't
    // wrap and the rate stays at least 1 for the divisions below.
    rate = caps.current_write_speed > 0x2B ? caps.current_write_speed - 0x2B : 1;
  }
  if (ms_.flags & mf::kEcc) {
    uint16_t speed = 0;
    if (Failed(cmd_.GetPerformanceSpeed(&speed)) || speed == 0) speed = 0x569;
    rate = speed;
  }
  if (rate == 0) rate = 1;
  auto q16 = [](uint64_t v) { return static_cast<uint16_t>(v); };
  const uint32_t blank = ms_.closed ? q16(24000 / rate) : 0;
  const uint32_t lead = q16(40000 / rate);
  uint32_t blocks = (cmd_.quirk_any(quirk::kEstimateByNwa) && ms_.write_type != 0) ? ms_.nwa : ms_.capacity;
  blocks = std::max<uint32_t>(blocks, 337500);
  // At least 337500 blocks are assumed. At a rate of 353 that gives 675000 / 353, or 1912.
  const uint32_t write = q16(static_cast<uint64_t>(blocks) * 2 / rate);
  uint32_t format;
  // With option 0x2000 on a Mount Rainier capable disc only the lead time counts, since the rest
  // is formatted in the background. It counts twice when the disc is not empty and has to be
  // blanked first.
  if ((ms_.flags & mf::kMrwCapable) && (options & 0x2000)) format = lead * (ms_.nwa == 0 ? 1 : 2);
  else format = blank + write + lead;
  platform::Put16(info, est::kRate, q16(rate));
  platform::Put16(info, est::kFormat, q16(format));
  DriverConfigView c(config_);
  if (c.api_ver() > 12) {
    uint32_t verify;
    if (options & 0x2000) verify = 1;
    else verify = caps.current_read_speed ? q16(static_cast<uint64_t>(ms_.capacity) * 2 / caps.current_read_speed) : 150;
    platform::Put16(info, est::kVerify, q16(2 * verify));
  }
  return 0;
}

// The estimate for rewritable drives. DVD-RAM style media are charged for the whole surface, while
// DVD+RW and DVD-RW get a short time that depends little on capacity.
DevStatus Driver::Estimate7(uint8_t* info) {
  std::fill_n(info, kEstimateInfoSize, 0);
  std::vector<uint8_t> keep;
  FeatureReply f2f;
  DevStatus st = cmd_.GetConfiguration(0x2F, &f2f, &keep);
  if (Failed(st) && !Is(st, kInvalidCommand)) return st;
  const bool dvdr_write = f2f.present;
  uint16_t rate = 0;
  if (Failed(cmd_.GetPerformanceSpeed(&rate)) || rate == 0) {
    Capabilities caps;
    st = cmd_.Capabilities(&caps);
    if (Failed(st) && !Is(st, kInvalidCommand)) return st;
    // The rate is a divisor below, so a missing speed falls back first to the drive's capabilities
    // and then to a constant, and never stays 0.
    rate = caps.current_write_speed ? caps.current_write_speed : 0x569;
  }
  auto q16 = [](uint64_t v) { return static_cast<uint16_t>(v); };
  uint32_t verify = 60;
  uint32_t format = q16(static_cast<uint64_t>(ms_.capacity) * 2 / rate);
  const bool plusrw = ms_.flags & mf::kDvdPlusRw;
  if (!plusrw && !dvdr_write) {
    if (format == 0) format = 3600;
    if (ms_.flags & mf::kDefectManaged) {
      // With defect management the time has a lower limit: 2280 for a known capacity below 2048000
      // blocks, and 4440 for a larger or unknown one.
      const uint32_t floor = (ms_.capacity != 0 && ms_.capacity < 0x1F4000) ? 0x8E8 : 0x1158;
      format = std::max(format, floor);
    } else {
      verify = format;
    }
  } else {
    if (!(ms_.flags & mf::kMrwCapable) && ms_.bg_state_first == 3)
      verify = q16(static_cast<uint64_t>(ms_.capacity) * 2 / rate);
    // At a rate of 1385 this gives 108 for DVD+RW and 7 + 20 = 27 for the others.
    format = plusrw ? q16(0x24A00 / rate) : q16(0x2A00 / rate + 20);
  }
  platform::Put16(info, est::kRate, rate);
  platform::Put16(info, est::kFormat, q16(format));
  platform::Put16(info, est::kVerify, q16(verify));
  return 0;
}

}  // namespace devices
