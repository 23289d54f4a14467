// The emulated tape drive: the sequential-access (SSC) command set over a TapeCartridge, in the
// flavours of the drive families the device driver serves. The drive's INQUIRY identity picks
// its model (see TapeModel):
//
// - DDS drives: records of any length, filemarks and setmarks, fixed and variable block modes,
//   two partitions made by the medium partition page, READ POSITION and LOCATE with logical
//   object numbers and with the drive's own block addresses, the tape capacity log page (in
//   kilobytes, as DDS drives report it) and TapeAlert.
// - QIC SCSI drives: fixed blocks only, the cartridge's QIC density code, positions only as the
//   drive's physical block addresses (a reference area before block 0 and, on the 1024-byte
//   formats, two error-correction blocks after every 14 data blocks), partitions by the vendor
//   partition command (0x0D), or positions only by the vendor commands 0x02 and 0x0C.
// - ATAPI drives of the floppy-interface QIC formats: the capabilities page 0x2A and the tape
//   geometry page 0x2B, cartridges formatted in tracks of segments of sectors that are written in
//   place, formatting and erasing track by track, and a write buffer whose fill READ POSITION
//   reports.
//
// Positions count objects (records, filemarks and setmarks) from the start of the partition.
// Every long motion takes time on platform::CurrentClock(): with the immediate bit the drive
// answers at once and is NOT READY until the time has passed; without it the command itself
// takes that long (a test on a VirtualClock advances it while the command waits).
//
// Locking: one mutex guards the drive and its cartridge; every command takes it, and a command's
// motion is waited out after it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/faults.h"
#include "platform/storage/optical_drive.h"
#include "platform/storage/scsi.h"
#include "platform/storage/tape_cartridge.h"

namespace platform::storage {

// A DDS drive that the device driver knows.
Identity DefaultTapeIdentity();

// What one family of drives can do.
struct TapeModel {
  std::string_view vendor, product;  // identity prefixes that select the model; "" matches all
  uint8_t density = 0;        // of a new cartridge
  uint32_t block_length = 0;  // at power-on; 0 is variable-block mode
  bool variable_blocks = true;       // block length 0 may be selected
  uint32_t max_fixed_block = 0x40000;
  uint8_t ansi_version = 2;
  // How positions are reported and located.
  bool logical_positions = true;     // READ POSITION and LOCATE with logical object numbers
  bool device_positions = true;      // ... and with the drive's block addresses (BT)
  bool vendor_positions = false;     // read block address (0x02) and seek block (0x0C)
  // How partitions are made.
  bool partition_page = true;        // the medium partition page 0x11
  bool partition_command = false;    // the vendor partition command 0x0D
  bool capacity_page = true;         // log page 0x31, in kilobytes
  bool capacity_in_sense = false;    // REQUEST SENSE bytes 23-24, in units of 256 KB
  bool tape_alert = true;            // log page 0x2E
  // ATAPI drives of the floppy-interface formats: the format of a new cartridge.
  bool geometry = false;
  TapeCartridge::Geometry format{};
  uint32_t buffer_sectors = 0;       // write buffer
};

// The model an identity selects (the DDS model when no other matches).
const TapeModel& TapeModelFor(const Identity& identity);

// How long the drive's motions take on the clock.
struct TapeTiming {
  Millis retension_ms = 60000;
  Millis erase_long_ms = 30000;
  Millis format_track_ms = 1000;   // formatting or erasing one track of a formatted cartridge
  uint32_t drain_sectors_per_ms = 1;  // the write buffer drains at this rate
};

class TapeDrive final : public ScsiTarget {
 public:
  explicit TapeDrive(Identity identity, TapeTiming timing = {});
  ~TapeDrive() override;

  // Loads a cartridge; the next command sees UNIT ATTENTION.
  void Insert(std::unique_ptr<TapeCartridge> cartridge);
  // The eject button; refused while removal is prevented.
  bool PressEject();
  std::unique_ptr<TapeCartridge> TakeOut();
  // Sets a TapeAlert flag (1 to 64); reading the TapeAlert log page clears them all.
  void RaiseTapeAlert(int flag);

  const TapeModel& model() const { return model_; }
  // How a new cartridge for this drive is made.
  TapeCartridge::Blank BlankCartridge(uint64_t bytes) const;
  Faults& faults() { return faults_; }
  std::string Describe() const override;

  static constexpr uint32_t kMaxBlock = 0x40000;  // READ BLOCK LIMITS maximum

 protected:
  Outcome Run(std::span<const uint8_t> cdb, DataDirection direction, std::span<uint8_t> data,
              uint32_t timeout_seconds) override;

 private:
  Outcome Dispatch(std::span<const uint8_t> cdb, DataDirection direction,
                   std::span<uint8_t> data);
  Outcome Inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data) const;
  Outcome RequestSense(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome LogSense(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome Read(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome Write(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome WriteMarks(std::span<const uint8_t> cdb);
  Outcome Space(std::span<const uint8_t> cdb);
  Outcome Locate(std::span<const uint8_t> cdb);
  Outcome ReadPosition(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome VendorPartition(std::span<const uint8_t> cdb);
  Outcome Erase(std::span<const uint8_t> cdb);
  Outcome ModeSense(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome ModeSelect(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome SelectPage(const uint8_t* page, size_t length, size_t* partitions, uint64_t* sizes,
                     bool* format);
  Outcome LoadUnload(std::span<const uint8_t> cdb);
  std::vector<uint8_t> Page(uint8_t code) const;

  // Sequential layout.
  std::vector<TapeCartridge::Object>& Objects();
  size_t PartitionIndex() const;  // the cartridge partition the drive is in
  uint64_t PartitionCapacity() const;
  uint64_t PartitionUsed() const;
  bool PastEarlyWarning() const;
  // The drive's block address of an object position, and the position of a block address.
  uint32_t DeviceAddress(size_t position) const;
  size_t PositionOf(uint32_t address) const;
  // Formatted cartridges.
  Outcome ReadSectors(uint32_t count, std::span<uint8_t> data);
  Outcome WriteSectors(uint32_t count, std::span<uint8_t> data);
  uint32_t SectorsPerTrack() const;
  void DrainBuffer();

  void Unload();
  void SaveCartridge();
  // Starts a motion of `ms`: NOT READY until it is over when `immediate`, else the command waits.
  void Motion(Millis ms, bool immediate);

  Identity identity_;
  const TapeModel& model_;
  TapeTiming timing_;
  mutable std::mutex mu_;
  std::unique_ptr<TapeCartridge> cart_;
  std::unique_ptr<TapeCartridge> out_;  // ejected, not yet taken
  bool prevent_ = false;
  bool unit_attention_ = false;
  size_t partition_ = 0;      // the partition in use
  bool one_partition_view_ = false;  // the partition command hid partition 1
  size_t position_ = 0;       // object index in the partition, or sector on a formatted tape
  uint32_t block_length_ = 0;
  uint8_t buffered_mode_ = 1;
  uint8_t speed_ = 0;
  bool compression_ = true;
  bool report_setmarks_ = false;
  uint64_t tape_alerts_ = 0;  // bit n - 1 for flag n
  // Formatted cartridges: the geometry page's selections and the write buffer.
  TapeCartridge::Geometry selected_{};
  uint8_t geometry_modes_ = 0;  // geometry page byte 15
  uint32_t in_buffer_ = 0;
  Millis buffer_time_ = 0;
  // An immediate motion in progress ends at this time.
  Millis busy_until_ = 0;
  Millis motion_wait_ = 0;  // the current command's motion, waited out after the lock
  bool unsaved_ = false;    // records written since the state file was last saved
  Faults faults_;
};

}  // namespace platform::storage
