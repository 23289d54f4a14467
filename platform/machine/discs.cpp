/*
 * Changes discs in layers: TakeDiscOut empties the drive, SwapDisc builds on it to load an image,
 * and InsertDisc adds the notices to the host and then the shell. A refused or failed step puts
 * its reason in `why` and stops the later ones, so no notice goes out for a failed swap.
 */
#include "platform/machine/discs.h"

#include <memory>

#include "host/drive.h"
#include "host/rt.h"
#include "platform/shell/autoplay.h"
#include "platform/storage/medium.h"

namespace platform::machine {

bool TakeDiscOut(storage::OpticalDrive* recorder, std::string* why) {
  if (recorder->HasMedium() && !recorder->PressEject()) {
    *why = "the drive holds its disc: a program keeps it locked";
    return false;
  }
  recorder->TakeOut();  // from the open tray
  return true;
}

bool SwapDisc(storage::OpticalDrive* recorder, const std::string& image, const storage::Profile& profile,
              uint64_t blocks, bool* blank, std::string* why) {
  // The disc in the drive goes out first: it may be the same image.
  if (!TakeDiscOut(recorder, why)) return false;
  // When this fails the drive stays empty, as the old disc is already out.
  auto medium = storage::Medium::Open(image, profile, blocks, why);
  if (!medium) return false;
  *blank = medium->Status() == storage::DiscStatus::kEmpty;
  // The move leaves `medium` null, so its status has to be read before this.
  recorder->Insert(std::move(medium));
  return true;
}

void ReportMediaChange(char letter) {
  host::rt::SystemContext context;
  host::DriveRecord* record = host::FindDriveRecord(static_cast<uint32_t>(letter));
  if (!record) return;
  // Keeps the record referenced across the three calls.
  host::ReferenceDrive(record);
  record->media_sink->OnMediaGone(record);
  record->media_sink->OnMediaPresent(record);
  record->media_sink->OnMediaMounted(record);
  host::DereferenceDrive(record);
}

bool InsertDisc(storage::OpticalDrive* recorder, char letter, const std::string& image,
                const storage::Profile& profile, uint64_t blocks, std::string* why) {
  bool blank = false;
  if (!SwapDisc(recorder, image, profile, blocks, &blank, why)) return false;
  ReportMediaChange(letter);
  shell::MediumArrived(letter, blank);
  return true;
}

}  // namespace platform::machine
