// Device identification: the QuirkWord of a drive found by vendor, product and revision, its
// DriveSubclass, and the named tests (DVD-RAM drive, CD mode, tape families, tape rates).
#pragma once

#include <cstdint>
#include <string_view>

namespace devices {

// QuirkWord bits.
namespace quirk {
inline constexpr uint32_t kHoldSleep = 0x00000001;
inline constexpr uint32_t kHold = 0x00000002;
inline constexpr uint32_t kSpeedAndReadBlock0 = 0x00000004;
inline constexpr uint32_t kNoImmediate = 0x00000008;
inline constexpr uint32_t kTape10 = 0x00000010;
inline constexpr uint32_t kWrite12 = 0x00000020;
inline constexpr uint32_t kFlushByEmptyWrite = 0x00000040;
inline constexpr uint32_t kModeSenseBlockDescriptor = 0x00000080;
inline constexpr uint32_t kWrite10ControlBit7 = 0x00000100;
inline constexpr uint32_t kBlankByte1Is7 = 0x00000200;
inline constexpr uint32_t kFlushCheckDiscInfo = 0x00001000;
inline constexpr uint32_t kPage8Via10Byte = 0x00002000;
inline constexpr uint32_t kEstimateByNwa = 0x00004000;
inline constexpr uint32_t kNoSessions = 0x00008000;
inline constexpr uint32_t kSubclass4SkipDiscInfo = 0x00020000;
inline constexpr uint32_t kSubclass4 = 0x00040000;
inline constexpr uint32_t kSubclass1 = 0x00080000;
inline constexpr uint32_t kSubclass2 = 0x00100000;
inline constexpr uint32_t kSubclass3 = 0x00200000;
inline constexpr uint32_t kBudget480 = 0x00400000;
inline constexpr uint32_t kRereadSingleTrack = 0x00800000;
inline constexpr uint32_t kReadRetryFua = 0x01000000;
inline constexpr uint32_t kEstimateFixedRate = 0x02000000;
inline constexpr uint32_t kSeekErrorIsNotReady = 0x04000000;
inline constexpr uint32_t kUltraSpeedWritable = 0x08000000;
// A class-4 drive runs the feature probe only with a bit outside this mask.
inline constexpr uint32_t kNoProbeMask = 0x0DA05002;
}  // namespace quirk

struct Identity {
  std::string_view vendor, product, revision;
};

// The QuirkWord of a drive: the tape table first (no revision), then the device table, whose
// last row matches every drive.
uint32_t LookupQuirkWord(const Identity& id);
// DriveSubclass of a QuirkWord: 1, 2, 4 or 3 by its sub-class bits, else 0.
int SubclassOf(uint32_t quirk_word);

bool IsDvdRamDrive(std::string_view vendor, std::string_view product);
bool IsCdMode(const Identity& id, uint8_t drive_class);

// Tape family tests.
bool TapeNoReset(std::string_view vendor, std::string_view product);
bool TapeSafe(std::string_view vendor, std::string_view product);
int TapeAccessFamily(std::string_view vendor, std::string_view product);
int ExabyteHalfInchModel(std::string_view vendor, std::string_view product);
int Exabyte8mmModel(std::string_view vendor, std::string_view product);
bool IsViper(std::string_view vendor, std::string_view product);

struct TapeRates {
  uint16_t rates = 0;
  uint16_t max_rate = 0;
};
TapeRates LookupTapeRates(std::string_view vendor, std::string_view product);
// Speed-code byte for the rate bit 0x1000, 0x2000, 0x4000 or 0x8000; 0 when none.
uint8_t TapeSpeedCode(std::string_view vendor, std::string_view product, uint16_t rate_bit);

// Tape density tables, by the density code of the tape's mode header. `variant` is set for
// Exabyte 8 mm drives.
struct DensityRecord {
  uint16_t block_size = 0;       // default block size
  uint16_t data_blocks = 0;      // data blocks per group
  uint16_t skipped_blocks = 0;   // skipped blocks per group
  uint16_t leading_blocks = 0;
  uint32_t fixed = 0;
  bool translates() const { return data_blocks != 0; }
  bool second_capability() const { return data_blocks == 0 || skipped_blocks != 0; }
};
DensityRecord LookupDensity(uint8_t code, bool variant);
uint32_t DensityCapacityMb(uint8_t code, bool variant);

// Logical block to the drive's block address, and back.
struct TapeDriveAddress {
  uint32_t address = 0;
  bool odd = false;
};
TapeDriveAddress TapeBlockToDrive(uint32_t block, uint8_t density, uint32_t block_size, bool variant);
struct TapeLogicalBlock {
  uint32_t block = 0;
  uint32_t remainder = 0;
};
TapeLogicalBlock TapeDriveToBlock(uint32_t address, bool odd, uint8_t density, uint32_t block_size, bool variant);

}  // namespace devices
