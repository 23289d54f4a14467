// The shell's AutoPlay: when a new medium arrives in a drive, the shell looks up the handlers
// registered for its kind of content and asks the person which to use (a blank disc: "What do
// you want Windows to do?"); the chosen handler's class, served by a running program, gets the
// drive dropped on it as a file list of its root.
//
// Handlers live under HKEY_LOCAL_MACHINE kAutoplayHandlersKey:
//   Handlers\NAME               "Action" (the text shown), "Provider" (who does it),
//                               "CLSID" (the drop target's class, made as a local server)
//   EventHandlers\EVENT         one value per handler NAME that takes the event
// The blank disc's event is "HandleCDBurningOnArrival"; Windows' own handler for it,
// "CDBurningOnArrival" (open the writable disc), hands the drive to the CD-burning drop target
// kCdBurningDropTarget. The shell writes that registration, as Windows installs it, when its
// hardware detection first starts on the machine.
//
// The hardware detection: from StartHardwareDetection to StopHardwareDetection a thread of the
// shell's own process ("explorer.exe") hears of every medium that arrives in a drive
// (MediumArrived, which the machine calls when a disc goes in) and runs AutoPlay for each in
// turn, as the session's shell does.
#pragma once

#include <string>

#include "platform/user/user.h"

namespace platform::shell {

inline constexpr const char* kAutoplayHandlersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers";
inline constexpr const char* kBlankDiscEvent = "HandleCDBurningOnArrival";
inline constexpr const char* kCdBurningHandler = "CDBurningOnArrival";
inline constexpr const char* kCdBurningDropTarget = "{33A5B01C-3021-402F-A6E5-447CB4BBC28C}";
// The AutoPlay dialog's list of choices and the one that takes no action.
inline constexpr int kAutoPlayChoicesId = 1001;
inline constexpr const char* kTakeNoAction = "Take no action";

// A medium arrived in `letter` (the shell's hardware detection saw it; `blank`: it holds no
// data yet). Runs on the calling thread, the shell's: unless the foreground window cancels
// AutoPlay, asks the person and hands the drive to the chosen handler. The chosen handler's
// name, "" when none was chosen or none is registered.
std::string MediaArrived(char letter, bool blank);

// The session's shell starts and stops hearing of new media. Stopping cancels an AutoPlay
// question still open and waits for the shell's thread to end.
void StartHardwareDetection();
void StopHardwareDetection();
// A medium arrived in drive `letter` (`blank`: it holds no data yet). Returns at once: while the
// hardware detection runs, AutoPlay runs for it on the shell's thread (MediaArrived); otherwise
// nobody hears it.
void MediumArrived(char letter, bool blank);

}  // namespace platform::shell
