// The machine file: which personality the machine has, where its folder is and which drives
// it carries. The environment variable QUILLON_MACHINE names the file; without it the default
// machine is used.
//
//   [Machine]
//   Personality=NT5        ; NT5 or NT4 (WIN9X is recognised but cannot boot yet)
//   Folder=./machine       ; the machine's Windows folder: registry file, INI files, logs
//   System=Installed       ; Installed: the system is installed when the machine first starts;
//                          ; None: an empty Windows, set up by running the installer
//   [Drive X]
//   Kind=cdrw              ; cdrom cdr cdrw dvdr dvdrw dvdplusr dvdplusrw dvdram cdmrw
//                          ; dvdplusmrw tape
//   Image=./disc-x.img     ; the medium's image file, created blank when missing
//   Blocks=333000          ; capacity of a new blank medium (default: the kind's own)
//   Vendor=, Product=, Revision=   ; INQUIRY identity (at most 8, 16 and 4 characters)
//   Serial=QUILLON-X       ; unit serial number (at most 20 characters; default from the letter)
//   Device=/dev/sg1        ; a real drive instead of an emulated one (no Image then)
//   ; Faults of an emulated optical drive (docs/faults.md):
//   WriteError=120, 4000-4099 always   ; blocks (or runs) whose writes fail, once or always
//   ReadError=300                      ; the same for reads
//   RemoveAtWrite=5000     ; the medium leaves the drive when a write reaches this block
//   Busy=2000, NotReady=2000           ; the drive answers BUSY / NOT READY for a while (ms)
//   Slow=20, 1             ; every command takes 20 ms, plus 1 ms per block
//   CutAfterWrites=37 torn ; the power fails at the 38th recording command (torn: half of it
//                          ; is recorded); the program stops there
//
// Section and key names compare without regard to case; ';' starts a comment; relative paths
// are relative to the machine file's folder. Defaults: Personality NT5, Folder "machine",
// Kind cdrw, Image "disc-<letter>.img". Unknown sections or keys, a key given twice, a drive
// letter given twice and malformed values are errors that name the line. docs/machine-file.md
// describes the format for users.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/drive_config.h"

namespace platform::machine {

enum class Personality { kNt5, kNt4, kWin9x };

// "NT5", "NT4", "WIN9X".
const char* PersonalityName(Personality p);

// Whether `kind` is a Kind= value (lower case), and the list of them ("cdrom, cdr, ...").
bool KnownDriveKind(std::string_view kind);
std::string DriveKinds();

struct MachineConfig {
  Personality personality = Personality::kNt5;
  bool system_installed = true;      // System=: installed at the machine's first start
  std::string folder;                // absolute
  std::vector<platform::DriveConfig> drives;  // in the file's order
  std::string source;                // the machine file, or "" for the default machine
};

// Parses the text of a machine file whose folder is `base_dir` (absolute).
bool ParseMachineFile(std::string_view text, const std::string& base_dir, MachineConfig* config,
                      std::string* error);
// The default machine under `base_dir`/quillon-machine/: personality NT5 and one emulated
// recorder X: (kind cdrw) with the image disc-x.img.
MachineConfig DefaultMachine(const std::string& base_dir);
// Reads the machine file that QUILLON_MACHINE names, or gives the default machine under the
// current directory when the variable is unset or empty.
bool LoadMachineConfig(MachineConfig* config, std::string* error);

}  // namespace platform::machine
