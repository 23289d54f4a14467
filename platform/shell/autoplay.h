// The shell's AutoPlay: when a new medium arrives in a drive, the shell looks up the handlers
// registered for its kind of content and asks the person which to use (a blank disc: "What do
// you want Windows to do?"); the chosen handler's class, served by a running program, gets the
// drive dropped on it as a file list of its root.
//
// Handlers live under HKEY_LOCAL_MACHINE kAutoplayHandlersKey:
//   Handlers\NAME               "Action" (the text shown), "Provider" (who does it),
//                               "CLSID" (the drop target's class, made as a local server)
//   EventHandlers\EVENT         one value per handler NAME that takes the event
// The blank disc's event is "HandleCDBurningOnArrival".
#pragma once

#include <string>

#include "platform/user/user.h"

namespace platform::shell {

inline constexpr const char* kAutoplayHandlersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers";
inline constexpr const char* kBlankDiscEvent = "HandleCDBurningOnArrival";
// The AutoPlay dialog's list of choices and the one that takes no action.
inline constexpr int kAutoPlayChoicesId = 1001;
inline constexpr const char* kTakeNoAction = "Take no action";

// A medium arrived in `letter` (the shell's hardware detection saw it; `blank`: it holds no
// data yet). Runs on the calling thread, the shell's: unless the foreground window cancels
// AutoPlay, asks the person and hands the drive to the chosen handler. The chosen handler's
// name, "" when none was chosen or none is registered.
std::string MediaArrived(char letter, bool blank);

}  // namespace platform::shell
