// The drive factory: machine-file drive descriptions to SCSI targets.
#include "platform/storage/open_drive.h"

#include "platform/storage/optical_drive.h"
#include "platform/storage/sg_transport.h"
#include "platform/storage/tape_drive.h"

namespace platform::storage {
namespace {
constexpr uint64_t kDefaultTapeBlocks = 512 * 1024;  // 1 GiB in 2048-byte units
}  // namespace

void ArmFaults(const platform::DriveFaultPlan& plan, Faults* faults) {
  for (const auto& b : plan.write_errors) faults->FailWriteAt(b.first, b.always, b.count);
  for (const auto& b : plan.read_errors) faults->FailReadAt(b.first, b.always, b.count);
  if (plan.remove_at_write) faults->RemoveMediumAtWrite(plan.remove_block);
  if (plan.busy_ms) faults->BusyFor(plan.busy_ms);
  if (plan.not_ready_ms) faults->NotReadyFor(plan.not_ready_ms);
  if (plan.slow_command_ms || plan.slow_block_ms)
    faults->Slow(plan.slow_command_ms, plan.slow_block_ms);
  // The separate flag matters because a count of 0 has a meaning of its own: the drive's TakeCut
  // then cuts at the first recording.
  if (plan.cut) faults->CutAfter(plan.cut_after, plan.cut_torn);
}

// Ends with either a target, or a null target and an error that starts with the drive letter, as
// in "drive D: ". Device, tape and optical kinds are tried in that order, and the first match
// returns.
OpenedDrive OpenDrive(const platform::DriveConfig& drive_config, const DriveTiming& timing) {
  OpenedDrive r;
  std::string where = std::string("drive ") + drive_config.letter + ": ";
  // A device path wins over the kind, image and identity settings. It returns before ArmFaults, so
  // the configured faults do not reach a real drive.
  if (!drive_config.device.empty()) {
    std::string error;
    auto sg = SgTransport::Open(drive_config.device, &error);
    if (!sg) r.error = where + error;
    else r.target = std::move(sg);
    return r;
  }
  // Takes the model's default identity by value and replaces just the fields that the machine file
  // fills in.
  auto identity = [&drive_config](Identity id) {
    if (!drive_config.vendor.empty()) id.vendor = drive_config.vendor;
    if (!drive_config.product.empty()) id.product = drive_config.product;
    if (!drive_config.revision.empty()) id.revision = drive_config.revision;
    // Every emulated drive has a serial number of its own: drives of one make and model are
    // told apart by it, as real ones are.
    id.serial = !drive_config.serial.empty() ? drive_config.serial
                                             : std::string("QUILLON-") + drive_config.letter;
    return id;
  };
  if (drive_config.kind == "tape") {
    std::string error;
    auto drive = std::make_unique<TapeDrive>(identity(DefaultTapeIdentity()));
    // The count is in 2048-byte units and is turned into bytes below: the default gives 524288 x
    // 2048 = 1073741824.
    const uint64_t blocks = drive_config.blocks != 0 ? drive_config.blocks : kDefaultTapeBlocks;
    auto cartridge = TapeCartridge::Open(drive_config.image, drive->BlankCartridge(blocks * kBlockSize), &error);
    if (!cartridge) {
      r.error = where + error;
      return r;
    }
    drive->Insert(std::move(cartridge));
    r.target = std::move(drive);
    return r;
  }
  // Tape has to be handled before this, since the profile table covers optical kinds and gives
  // nullptr for it.
  const Profile* profile = FindProfile(drive_config.kind);
  if (profile == nullptr) {
    r.error = where + "unknown kind '" + drive_config.kind +
              "' (cdrom, cdr, cdrw, dvdr, dvdrw, dvdplusr, dvdplusrw, dvdram, cdmrw, dvdplusmrw, "
              "tape)";
    return r;
  }
  auto drive = std::make_unique<OpticalDrive>(identity(DefaultRecorderIdentity()), timing);
  // An empty drive is still a valid target; its image is not opened.
  if (!drive_config.empty) {
    std::string error;
    auto medium = Medium::Open(drive_config.image, *profile, drive_config.blocks, &error);
    if (!medium) {
      r.error = where + error;
      return r;
    }
    drive->Insert(std::move(medium));
  }
  ArmFaults(drive_config.faults, &drive->faults());
  r.target = std::move(drive);
  return r;
}

}  // namespace platform::storage
