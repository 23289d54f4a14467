// The shell stand-in (shell32 and Explorer's side of it) for the desktop programs:
// ShellExecute (programs of the machine by name; documents and URLs through a handler tests
// and the desktop install), SHChangeNotify with the windows registered for change events, and
// AutoPlay's question to the foreground window ("QueryCancelAutoPlay").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/user/user.h"

namespace platform::shell {

using user::Hwnd;

// More than 32 means done. "open" (or no verb) of a program runs it with the parameters;
// anything else goes to the document handler (without one: 31, no association).
inline constexpr uintptr_t SE_ERR_NOASSOC = 31;
inline constexpr uintptr_t SE_ERR_FNF = 2;
uintptr_t ShellExecuteA(Hwnd owner, const char* verb, const char* file, const char* parameters,
                        const char* folder, int show);
// What opens documents, URLs and help files: answers whether it did.
using DocumentHandler = std::function<bool(const std::string& verb, const std::string& file,
                                           const std::string& parameters)>;
void SetDocumentHandler(DocumentHandler handler);

// Change events.
inline constexpr uint32_t SHCNE_RENAMEITEM = 0x1, SHCNE_CREATE = 0x2, SHCNE_DELETE = 0x4,
                          SHCNE_MKDIR = 0x8, SHCNE_RMDIR = 0x10, SHCNE_MEDIAINSERTED = 0x20,
                          SHCNE_MEDIAREMOVED = 0x40, SHCNE_DRIVEREMOVED = 0x80, SHCNE_DRIVEADD = 0x100,
                          SHCNE_UPDATEDIR = 0x1000, SHCNE_UPDATEITEM = 0x2000, SHCNE_ASSOCCHANGED = 0x8000000,
                          SHCNE_ALLEVENTS = 0x7FFFFFFF;
inline constexpr uint32_t SHCNF_PATHA = 0x1, SHCNF_FLUSH = 0x1000;
struct ChangeEvent {
  uint32_t event = 0;
  std::string path1, path2;
};
// Posts `message` with the event to a window for every change event in `events` (wparam: the
// event's index in ChangeEvents(), lparam: the event bits). Returns a registration id, 0 on
// failure.
uint32_t SHChangeNotifyRegister(Hwnd window, uint32_t events, uint32_t message);
bool SHChangeNotifyDeregister(uint32_t id);
void SHChangeNotify(uint32_t event, uint32_t flags, const char* path1, const char* path2);
// Every event announced so far, oldest first.
std::vector<ChangeEvent> ChangeEvents();

// AutoPlay asks the foreground window whether to go on: true when that window answered 1 to
// the registered message "QueryCancelAutoPlay" (AutoPlay is cancelled).
bool AutoPlayCancelledByForegroundWindow();

}  // namespace platform::shell

namespace platform::shell {
// Registers "Wtsapi32.dll" (the session notifications of platform/user/session.h) with the
// module loader, once.
void RegisterSessionLibrary();

// The icons a file carries (shell32's ExtractIconA): with index 0xFFFFFFFF their number,
// otherwise the index-th icon (0 when there is none). The icons of a program or library file are
// those of the resource module registered under its file name; a file that does not exist, and
// any other file, has none.
uintptr_t ExtractIconA(user::HInstance instance, const char* file, uint32_t index);

// The logon's start of the programs registered to run at every logon: each value of
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Run", first under HKEY_LOCAL_MACHINE, then under
// HKEY_CURRENT_USER, is a command line, started and not waited for. Answers the lines that
// started.
std::vector<std::string> RunRegisteredPrograms();
}  // namespace platform::shell
