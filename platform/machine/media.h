// The machine's media file: the discs in its drives where they differ from the machine file.
// "media.ini" in the machine's folder has a section per such drive:
//
//   [Drive X]
//   InsteadOf=/abs/disc-x.img   ; the machine file's Image= when the section was written
//   Image=                      ; empty: the drive holds no disc (it was ejected)
//   [Drive R]
//   InsteadOf=/abs/disc-r.img
//   Image=/abs/other.img        ; this disc was inserted instead of the machine file's
//   Kind=cdr                    ; and it is a disc of this kind
//
// quillon-machine insert and eject write it; the machine writes it at shutdown for a disc that
// a program ejected; every boot applies it. A drive without a section holds the machine file's
// Image=, and so does a drive whose machine-file Image= has changed since its section was
// written (the machine file names another disc now). Errors name the file and the line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine_file.h"

namespace platform::machine {

struct DriveMedium {
  char letter = 0;
  bool empty = false;   // no disc
  std::string image;    // absolute; the inserted disc
  std::string kind;     // its kind (a machine-file Kind= value)
  std::string instead_of;  // the machine file's Image= that this entry stands in for
};

// "<folder>/media.ini".
std::string MediaFilePath(const std::string& folder);
// The file's entries (none when it does not exist).
bool ReadMedia(const std::string& folder, std::vector<DriveMedium>* media, std::string* error);
// Writes the entries (removes the file when there are none).
bool WriteMedia(const std::string& folder, const std::vector<DriveMedium>& media, std::string* error);
// Sets the entry of its letter, replacing an earlier one; `nullopt` takes the drive back to the
// machine file's disc.
void SetMedium(std::vector<DriveMedium>* media, char letter, const std::optional<DriveMedium>& medium);
// The drives of `config` (as its machine file gives them) with the discs the entries name.
void ApplyMedia(const std::vector<DriveMedium>& media, MachineConfig* config);

}  // namespace platform::machine
