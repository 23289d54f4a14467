// Changing the disc in an emulated recorder of the machine, as a person does at the drive: the
// disc in it goes out, another goes in, and the shell hears that a medium arrived.
#pragma once

#include <cstdint>
#include <string>

#include "platform/storage/optical_drive.h"

namespace platform::machine {

// Takes the disc out of `recorder` (none in it is fine): refused while a program keeps it locked.
bool TakeDiscOut(storage::OpticalDrive* recorder, std::string* why);

// The disc in `recorder` goes out and the disc of `image` (a new blank one of `blocks` blocks,
// 0 for the kind's size, when the image does not exist) goes in; `blank` tells whether it holds
// no data yet.
bool SwapDisc(storage::OpticalDrive* recorder, const std::string& image, const storage::Profile& profile,
              uint64_t blocks, bool* blank, std::string* why);

// The drive's media-change report, as the CD-ROM class driver gives it after a disc change: the
// host hears that the disc of drive `letter` went and a new one came. The machine's drives have
// no such notification of their own (the host polls them), and a polled drive is not asked
// while its automatic mount is disabled, as a FORMAT dialog waiting for its disc has it.
void ReportMediaChange(char letter);

// SwapDisc into drive `letter`, the host hears of it (ReportMediaChange), then the shell hears of the new medium (its AutoPlay runs while
// its hardware detection does): what the running machine's insert command does to the drive.
bool InsertDisc(storage::OpticalDrive* recorder, char letter, const std::string& image,
                const storage::Profile& profile, uint64_t blocks, std::string* why);

}  // namespace platform::machine
