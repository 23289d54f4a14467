// The emulated optical recorder: a multi-format CD/DVD recorder (MMC command set) that holds one
// Medium. It answers the commands a device driver sends to a recorder with fixed-format sense,
// correct residual lengths, UNIT ATTENTION after a medium change, NOT READY while becoming ready
// or while a format, blank or session close runs (with progress), and the recording rules of
// write-once media.
//
// Locking: one mutex guards the whole drive (medium, tray, pages, pending conditions, faults);
// every command and every tray operation takes it. A slow drive waits on the clock before it
// takes the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/storage/faults.h"
#include "platform/storage/medium.h"
#include "platform/storage/scsi.h"

namespace platform::storage {

struct Identity {
  std::string vendor;
  std::string product;
  std::string revision;
  std::string serial;  // the unit serial number (vital product data page 0x80)
};

// A recorder that the device driver knows as a capable MMC drive.
Identity DefaultRecorderIdentity();

// How long the drive's long operations take on the clock. With the immediate bit the drive
// answers at once and reports NOT READY with progress until the time has passed.
struct DriveTiming {
  Millis format_ms = 3000;
  Millis blank_ms = 1500;
  Millis close_ms = 500;
  Millis background_format_ms = 60000;  // a whole background format
  Millis ready_ms = 0;                  // becoming ready after a medium is loaded
};

class OpticalDrive final : public ScsiTarget {
 public:
  OpticalDrive(Identity identity, DriveTiming timing);
  ~OpticalDrive() override;

  // Loads a medium into the drive (closing the tray); the next command sees UNIT ATTENTION and the
  // media event reports new media. A medium already in the drive or tray is saved and dropped.
  void Insert(std::unique_ptr<Medium> medium);
  // The eject button: refused (an eject request event is posted) while removal is prevented.
  // Otherwise the medium's state is saved and the tray opens with the medium in it.
  bool PressEject();
  // Takes the medium out of an open tray (nullptr when there is none).
  std::unique_ptr<Medium> TakeOut();
  bool HasMedium() const;
  // Whether the disc went out because it was ejected (START STOP UNIT, or the eject button) and
  // no disc has been loaded since; a disc that left any other way (a fault) does not count.
  bool Ejected() const;

  // Faults for tests; arm them between commands.
  Faults& faults() { return faults_; }
  const Identity& identity() const { return identity_; }

  std::string Describe() const override;

 protected:
  Outcome Run(std::span<const uint8_t> cdb, DataDirection direction, std::span<uint8_t> data,
              uint32_t timeout_seconds) override;

 private:
  enum class LongOp : uint8_t { kNone, kFormat, kBlank, kClose };
  enum class MediaEvent : uint8_t { kNone = 0, kEjectRequest = 1, kNewMedia = 2, kRemoval = 3 };

  Outcome Dispatch(std::span<const uint8_t> cdb, DataDirection direction,
                   std::span<uint8_t> data);
  // The condition that keeps a medium command from running (no medium, becoming ready, an
  // operation in progress), or false with `sense` untouched.
  bool NotReadySense(Sense* sense);
  void UpdateBackground();
  void StopBackground();
  void StartLongOp(LongOp op, Millis ms);
  void SaveMedium();
  void EjectLocked(bool flush);
  // Counts a recording command; true when the power fails at it.
  bool TakeCut();
  // The power fails: the medium keeps what was recorded and leaves the drive; `on_cut` runs.
  void PowerCutLocked();
  // Reads and writes go to the Mount Rainier general application area (mode page 3).
  bool InGaa() const;
  void LoadLocked();

  Outcome RequestSense(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome Inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome ModeSense(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome ModeSelect(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome StartStop(std::span<const uint8_t> cdb);
  Outcome ReadCapacity(std::span<uint8_t> data);
  Outcome ReadFormatCapacities(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome Read(std::span<const uint8_t> cdb, std::span<uint8_t> data, bool verify);
  Outcome Write(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome Synchronize();
  Outcome ReadToc(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome GetConfiguration(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome GetEventStatus(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome ReadDiscInformation(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome ReadTrackInformation(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome ReadDvdStructure(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome FormatUnit(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome Blank(std::span<const uint8_t> cdb);
  Outcome CloseTrackSession(std::span<const uint8_t> cdb);
  Outcome GetPerformance(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome MechanismStatus(std::span<const uint8_t> cdb, std::span<uint8_t> data);

  uint16_t CurrentProfile() const;
  std::vector<uint8_t> Page(uint8_t code, uint8_t control) const;

  Identity identity_;
  DriveTiming timing_;
  mutable std::mutex mu_;
  std::unique_ptr<Medium> medium_;  // loaded and spinning
  std::unique_ptr<Medium> tray_;    // in the open tray
  bool tray_open_ = false;
  bool ejected_ = false;
  bool prevent_ = false;
  bool unit_attention_ = false;
  MediaEvent event_ = MediaEvent::kNone;
  Millis ready_at_ = 0;
  LongOp long_op_ = LongOp::kNone;
  Millis op_start_ = 0, op_end_ = 0;
  Millis bg_started_ = 0;  // clock time the running background format (re)started
  std::map<uint8_t, std::vector<uint8_t>> pages_;
  Faults faults_;
};

}  // namespace platform::storage
