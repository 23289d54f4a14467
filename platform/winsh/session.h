// What winsh does between the machine's boot and its command.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::winsh {

// The machine's class driver stand-in sends no media-change polls, so no drive hears of the
// medium it holds before someone asks; a person at a running system finds the media in the
// drives mounted. Each drive of the booted machine gets the mount the host would queue on the
// first poll, and the command runs once every mount has finished. Only the drives whose letters
// `targets` holds are mounted (every drive when it is empty): one drive at a time carries a
// mounted volume.
void MountMachineDrives(std::string_view targets = {});

// After the command: each drive's volume is written back and unmounted, as the machine's
// shutdown would do, so that changes the medium did not take reach the person who made them.
// Answers the letters of the drives whose volume could not be written back, with the result of
// each unmount.
struct UnmountFailure {
  char letter;
  int32_t result;
};
std::vector<UnmountFailure> UnmountMachineDrives();

}  // namespace platform::winsh
