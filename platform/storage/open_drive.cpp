// The drive factory: machine-file drive descriptions to SCSI targets.
#include "platform/storage/open_drive.h"

#include "platform/storage/optical_drive.h"
#include "platform/storage/sg_transport.h"
#include "platform/storage/tape_drive.h"

namespace platform::storage {

OpenedDrive OpenDrive(const platform::DriveSpec& spec, const DriveTiming& timing) {
  OpenedDrive r;
  std::string where = std::string("drive ") + spec.letter + ": ";
  if (!spec.device.empty()) {
    std::string error;
    auto sg = SgTransport::Open(spec.device, &error);
    if (!sg) r.error = where + error;
    else r.target = std::move(sg);
    return r;
  }
  auto identity = [&spec](Identity id) {
    if (!spec.vendor.empty()) id.vendor = spec.vendor;
    if (!spec.product.empty()) id.product = spec.product;
    if (!spec.revision.empty()) id.revision = spec.revision;
    return id;
  };
  if (spec.kind == "tape") {
    std::string error;
    auto cartridge = TapeCartridge::Open(spec.image, spec.blocks, &error);
    if (!cartridge) {
      r.error = where + error;
      return r;
    }
    auto drive = std::make_unique<TapeDrive>(identity(DefaultTapeIdentity()));
    drive->Insert(std::move(cartridge));
    r.target = std::move(drive);
    return r;
  }
  const Profile* profile = FindProfile(spec.kind);
  if (profile == nullptr) {
    r.error = where + "unknown kind '" + spec.kind +
              "' (cdrom, cdr, cdrw, dvdr, dvdrw, dvdplusr, dvdplusrw, dvdram, cdmrw, dvdplusmrw, "
              "tape)";
    return r;
  }
  std::string error;
  auto medium = Medium::Open(spec.image, *profile, spec.blocks, &error);
  if (!medium) {
    r.error = where + error;
    return r;
  }
  auto drive = std::make_unique<OpticalDrive>(identity(DefaultRecorderIdentity()), timing);
  drive->Insert(std::move(medium));
  r.target = std::move(drive);
  return r;
}

}  // namespace platform::storage
