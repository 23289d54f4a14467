// What winsh does between the machine's boot and its command.
#pragma once

#include <string_view>

namespace platform::winsh {

// The machine's class driver stand-in sends no media-change polls, so no drive hears of the
// medium it holds before someone asks; a person at a running system finds the media in the
// drives mounted. Each drive of the booted machine gets the mount the host would queue on the
// first poll, and the command runs once every mount has finished. Only the drives whose letters
// `targets` holds are mounted (every drive when it is empty): one drive at a time carries a
// mounted volume.
void MountMachineDrives(std::string_view targets = {});

}  // namespace platform::winsh
