// Fault injection for the emulated drives, for tests and for faults a machine file scripts.
// Arm faults between commands; the drive reads them under its own lock. "For a while" and
// "slow" are counted on platform::CurrentClock(), so a test with a VirtualClock decides when
// they end; nothing here sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "platform/core/clock.h"

namespace platform::storage {

struct Faults {
  struct BlockFault {
    uint32_t block = 0;
    uint32_t count = 1;   // a run of bad blocks from `block`
    bool always = false;  // false: each block fails once, then is forgotten
  };
  // A write that reaches one of these blocks writes the blocks before it and fails there with
  // MEDIUM ERROR, write error (3/0C/00), the block in the sense information.
  std::vector<BlockFault> write_errors;
  // The same for reads: MEDIUM ERROR, unrecovered read error (3/11/00).
  std::vector<BlockFault> read_errors;
  // A write that reaches this block writes the blocks before it, then the medium leaves the drive
  // (the tray opens): NOT READY, medium not present (2/3A/00).
  bool remove_at_write = false;
  uint32_t remove_block = 0;
  // A command the drive answers with CHECK CONDITION and the given sense: one whose opcode is
  // `opcode` and whose byte `byte` masked with `mask` equals `value` (mask 0: every such
  // command), for instance a READ TOC of one format.
  struct CommandFault {
    uint8_t opcode = 0;
    uint8_t byte = 0;
    uint8_t mask = 0;
    uint8_t value = 0;
    uint8_t key = 0, asc = 0, ascq = 0;
  };
  std::vector<CommandFault> command_faults;
  // Until these times (CurrentClock().Now()) the drive answers BUSY, or NOT READY becoming ready.
  Millis busy_until = 0;
  Millis not_ready_until = 0;
  // A slow drive: every command takes this long, plus this much per block moved.
  Millis slow_per_command = 0;
  Millis slow_per_block = 0;

  // A power cut. Recording commands (WRITE, and CLOSE TRACK/SESSION) are counted; the one after
  // the first `cut_after` is cut: it records nothing (or, torn, the first half of its blocks),
  // the medium keeps exactly what was recorded before it, and the drive goes dark: the medium is
  // no longer in it and every command that needs one answers NOT READY, medium not present.
  // Then `on_cut` runs (a program stops there as if its power had failed). Inserting a medium
  // powers the drive up again.
  static constexpr uint64_t kNoCut = std::numeric_limits<uint64_t>::max();
  uint64_t cut_after = kNoCut;
  bool cut_torn = false;
  uint64_t recordings = 0;  // recording commands counted so far
  std::function<void()> on_cut;

  void FailCommand(const CommandFault& fault) { command_faults.push_back(fault); }
  // The armed fault that matches the command block, or null.
  const CommandFault* CommandFaultFor(const uint8_t* cdb, size_t length) const {
    for (const CommandFault& f : command_faults) {
      if (length > f.byte && cdb[0] == f.opcode && (cdb[f.byte] & f.mask) == f.value) return &f;
    }
    return nullptr;
  }
  void FailWriteAt(uint32_t block, bool always, uint32_t count = 1) {
    write_errors.push_back({block, count, always});
  }
  void FailReadAt(uint32_t block, bool always, uint32_t count = 1) {
    read_errors.push_back({block, count, always});
  }
  void RemoveMediumAtWrite(uint32_t block) {
    remove_at_write = true;
    remove_block = block;
  }
  void BusyFor(Millis ms) { busy_until = CurrentClock().Now() + ms; }
  void NotReadyFor(Millis ms) { not_ready_until = CurrentClock().Now() + ms; }
  void Slow(Millis per_command, Millis per_block) {
    slow_per_command = per_command;
    slow_per_block = per_block;
  }
  // The power fails at the recording command after the next `writes` ones.
  void CutAfter(uint64_t writes, bool torn) {
    cut_after = recordings + writes;
    cut_torn = torn;
  }

  // The first armed block fault in [lba, lba + count), or count when none; a one-shot fault that
  // is found forgets that block.
  static uint32_t TakeFirst(std::vector<BlockFault>& list, uint32_t lba, uint32_t count) {
    uint32_t best = count;
    size_t which = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      const BlockFault& f = list[i];
      if (uint64_t{f.block} + f.count <= lba) continue;
      uint32_t first = f.block > lba ? f.block : lba;
      if (first - lba < best) {
        best = first - lba;
        which = i;
      }
    }
    if (which == list.size() || list[which].always) return best;
    BlockFault& f = list[which];
    const uint32_t hit = lba + best;
    if (f.count == 1) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(which));
    } else if (hit == f.block) {
      ++f.block;
      --f.count;
    } else if (hit == f.block + f.count - 1) {
      --f.count;
    } else {
      BlockFault rest{hit + 1, f.block + f.count - hit - 1, false};
      f.count = hit - f.block;
      list.push_back(rest);
    }
    return best;
  }
};

}  // namespace platform::storage
