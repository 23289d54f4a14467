// One drive of the machine as its machine file describes it ([Drive X] sections). The machine
// reads these; the storage stand-in builds an emulated recorder (or a real-drive transport)
// from each.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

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
};

}  // namespace platform
