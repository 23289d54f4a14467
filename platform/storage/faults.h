// Fault injection for the emulated drives, for tests. Arm faults between commands; the drive
// reads them under its own lock. "For a while" and "slow" are counted on platform::CurrentClock(),
// so a test with a VirtualClock decides when they end; nothing here sleeps.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/core/clock.h"

namespace platform::storage {

struct Faults {
  struct BlockFault {
    uint32_t block = 0;
    bool always = false;  // false: fires once, then is forgotten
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

  void FailCommand(const CommandFault& fault) { command_faults.push_back(fault); }
  // The armed fault that matches the command block, or null.
  const CommandFault* CommandFaultFor(const uint8_t* cdb, size_t length) const {
    for (const CommandFault& f : command_faults) {
      if (length > f.byte && cdb[0] == f.opcode && (cdb[f.byte] & f.mask) == f.value) return &f;
    }
    return nullptr;
  }
  void FailWriteAt(uint32_t block, bool always) { write_errors.push_back({block, always}); }
  void FailReadAt(uint32_t block, bool always) { read_errors.push_back({block, always}); }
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

  // The first armed block fault in [lba, lba + count), or count when none; a one-shot fault that
  // is found is disarmed.
  static uint32_t TakeFirst(std::vector<BlockFault>& list, uint32_t lba, uint32_t count) {
    uint32_t best = count;
    size_t which = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].block >= lba && list[i].block - lba < best) {
        best = list[i].block - lba;
        which = i;
      }
    }
    if (which < list.size() && !list[which].always) list.erase(list.begin() + which);
    return best;
  }
};

}  // namespace platform::storage
