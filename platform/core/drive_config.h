// One drive of the machine as its machine file describes it ([Drive X] sections). The machine
// reads these; the storage stand-in builds an emulated recorder (or a real-drive transport)
// from each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Faults a machine file arms on an emulated drive (for trying what the system does when a drive
// or medium fails). Times are milliseconds on the machine's clock from the drive's attachment.
struct DriveFaultPlan {
  struct Blocks {
    uint32_t first = 0;
    uint32_t count = 1;
    bool always = false;  // false: each block fails once
  };
  std::vector<Blocks> write_errors;  // WriteError=
  std::vector<Blocks> read_errors;   // ReadError=
  bool remove_at_write = false;      // RemoveAtWrite=
  uint32_t remove_block = 0;
  uint32_t busy_ms = 0;              // Busy=
  uint32_t not_ready_ms = 0;         // NotReady=
  uint32_t slow_command_ms = 0;      // Slow=
  uint32_t slow_block_ms = 0;
  bool cut = false;                  // CutAfterWrites=
  uint64_t cut_after = 0;
  bool cut_torn = false;

  bool Any() const {
    return !write_errors.empty() || !read_errors.empty() || remove_at_write || busy_ms ||
           not_ready_ms || slow_command_ms || slow_block_ms || cut;
  }
};

struct DriveConfig {
  char letter = 'X';      // upper-case drive letter of the section name
  std::string kind;       // cdrom, cdr, cdrw, dvdr, dvdrw, dvdplusr, dvdplusrw, dvdram, cdmrw,
                          // dvdplusmrw, tape
  std::string image;      // the medium's image file (absolute, or relative to the machine file)
  uint64_t blocks = 0;    // capacity of a new blank medium; 0 takes the kind's default
  std::string vendor;     // INQUIRY identity; empty takes the emulator's default
  std::string product;
  std::string revision;
  std::string serial;     // unit serial number; empty takes one made from the drive letter
  std::string device;     // a real drive (/dev/sg* or /dev/sr*) instead of an emulated one
  bool empty = false;     // no disc in the drive (it was ejected); `image` is then not opened
  DriveFaultPlan faults;  // emulated drives only
};

}  // namespace platform
