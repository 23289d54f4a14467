// vynwctrl, the background controller: one process per user session with a hidden window of
// class "OUM_SYSTEM_CONTROL". It enables the drives at logon, turns the host's user
// notifications into dialogs and commands, serves the AutoPlay drop target, follows device,
// power and session events and takes the drives down when the session or the system ends.
#pragma once

#include <cstdint>
#include <string>

#include "platform/user/user.h"

namespace vynwctrl {

namespace u = platform::user;

inline constexpr const char* kControlClass = "OUM_SYSTEM_CONTROL";
inline constexpr const char* kProgramName = "VYNWCTRL.EXE";
inline constexpr const char* kControllerMutex = "Global\\OumCtrlMutex";
inline constexpr const char* kFormatBusyBlock = "Global\\OUMCtrl";

// The private messages of the controller's window.
inline constexpr uint32_t WM_CTRL_RESCAN = u::WM_USER + 1;
inline constexpr uint32_t WM_CTRL_TRAYNOTIFY = u::WM_USER + 2;
inline constexpr uint32_t WM_CTRL_FORMATBUSY = u::WM_USER + 3;
inline constexpr uint32_t WM_NOTIFYWND_REFRESH = u::WM_USER + 20;
inline constexpr uint32_t WM_CTRL_ADDNOTIFYWND = u::WM_USER + 21;
inline constexpr uint32_t WM_CTRL_REMOVENOTIFYWND = u::WM_USER + 22;
inline constexpr size_t kNotifyWindowSlots = 255;

// The program's entry: the whole command line (the program word first) and the folder.
uint32_t ControllerMain(const std::string& command_line, const std::string& folder);
// Registers the program with the machine as "VYNWCTRL.EXE".
void RegisterControllerProgram();

}  // namespace vynwctrl
